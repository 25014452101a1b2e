// Serving a directory of static files (the dashboard).
#ifndef TALLOWMARCH_PLATFORM_HTTP_STATIC_FILES_H_
#define TALLOWMARCH_PLATFORM_HTTP_STATIC_FILES_H_

#include <string>

#include "platform/http/http.h"

namespace tallowmarch::http {

// A handler that serves the tree below dir (a relative dir is taken from the working
// directory at the time of the call; it need not exist: a missing dir answers 404 to
// everything). The request path, rooted and cleaned of "." and "..", names the entry; no
// request reaches outside dir.
//  - a path ending in "/index.html" is redirected (301) to "./"; a directory asked for
//    without a trailing slash to "<name>/", a file asked for with one to "../<name>"; these
//    relative locations keep the query;
//  - a directory is served by its index.html, or else by a generated listing sorted by name
//    in byte order (Last-Modified, If-Modified-Since);
//  - a file is streamed from disk with a type from its extension or sniffed from its first
//    512 bytes, Last-Modified, conditional requests (304 / 412), byte ranges (206, several
//    as multipart/byteranges, 416 with "Content-Range: bytes */size") and
//    "Accept-Ranges: bytes"; HEAD gets the headers alone;
//  - failures: 404 "404 page not found" for a missing entry, 403 "403 Forbidden" for one that
//    may not be read (or is no regular file or directory), 500 "500 Internal Server Error" for
//    other open failures, 500 "Error reading directory" when a listing fails.
// The handler blocks on the file system; it runs on the pool like every plain handler.
Handler StaticFiles(std::string dir);

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_STATIC_FILES_H_
