// multipart/form-data bodies (RFC 7578 over the MIME multipart syntax of RFC 2046).
//
// The whole request body is already in memory (the server bounds it), so parsing copies
// no content: every part's data is a view into the body, valid as long as the body is.
// Parsing is a pure function of its arguments and safe from any thread.
#ifndef TALLOWMARCH_PLATFORM_HTTP_MULTIPART_H_
#define TALLOWMARCH_PLATFORM_HTTP_MULTIPART_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace tallowmarch::http {

// Bounds that keep a hostile body from costing more than its own size in bookkeeping.
inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

struct MultipartPart {
  std::vector<Header> headers;  // the part's own headers, in arrival order
  std::string name;             // the "name" parameter of Content-Disposition: form-data
  std::string filename;         // the "filename" parameter; empty when absent
  std::string contentType;      // the part's Content-Type exactly as sent; empty when absent
  std::string_view data;        // the content, a view into the parsed body

  // A file part is one whose Content-Disposition names a (non-empty) file name; the other
  // parts are plain form values.
  bool IsFile() const { return !filename.empty(); }
};

struct MultipartForm {
  std::vector<MultipartPart> parts;  // in body order; parts without a form-data name skipped

  // The first file part with this name, or nullptr. Plain values of that name are ignored.
  const MultipartPart* FirstFile(std::string_view name) const;
};

// The boundary of a Content-Type header value whose media type is multipart/form-data
// (compared without regard to ASCII case). Fails when the type is another one, or the
// boundary parameter is missing, empty, longer than 70 characters or malformed.
Result<std::string> MultipartBoundary(std::string_view contentType);

// Parses body by the boundary. Text before the first boundary (the preamble) and after
// the closing one is ignored; lines may end in CRLF or, as some clients send, a bare LF.
// Fails on a body without the opening or closing delimiter, a part whose header section
// is unterminated or longer than kMaxPartHeaderBytes, or more than kMaxMultipartParts
// parts. On failure nothing is returned: a half-parsed form is never handed out.
Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary);

// MultipartBoundary of contentType, then ParseMultipart of body.
Result<MultipartForm> ParseMultipartForm(std::string_view contentType, std::string_view body);

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_MULTIPART_H_
