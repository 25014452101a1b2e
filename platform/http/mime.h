// Media types: by file name extension, and detected from content.
#ifndef TALLOWMARCH_PLATFORM_HTTP_MIME_H_
#define TALLOWMARCH_PLATFORM_HTTP_MIME_H_

#include <string>
#include <string_view>

namespace tallowmarch::http {

// The media type for a file name extension with its leading dot (".css"), compared without
// regard to letter case: a built-in table of the common web types, completed from the
// system's /etc/mime.types when it exists (read once). Text types carry
// "; charset=utf-8" unless they name a charset. "" when the extension is unknown.
std::string TypeByExtension(std::string_view ext);

// The media type of content judged from its first 512 bytes, following the content
// sniffing rules browsers use for an unknown type: HTML, XML, PDF, PostScript, images,
// audio and video, archives, fonts, WebAssembly; "text/plain; charset=utf-8" for text
// without binary bytes and "application/octet-stream" for everything else. Thread-safe.
std::string DetectContentType(std::string_view data);

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_MIME_H_
