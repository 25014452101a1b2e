// Helpers shared by the server, the mux and the static file handler. Not part of the
// module's interface; tests may use them.
#ifndef TALLOWMARCH_PLATFORM_HTTP_HTTP_INTERNAL_H_
#define TALLOWMARCH_PLATFORM_HTTP_HTTP_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/text.h"

namespace tallowmarch::http::internal {

// True when a and b are equal without regard to ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }

// The rooted, lexically cleaned form of a slash-separated path: "//" collapsed, "." removed,
// ".." resolved (never above the root). A trailing slash is kept; "" becomes "/".
std::string CleanPath(std::string_view path);

// The same cleaning without keeping a trailing slash ("/a/b/" -> "/a/b", "/" stays "/").
std::string CleanName(std::string_view path);

// Escapes a decoded path for use in a URL: letters, digits, "-_.~" and "$&+,/:;=@" stay,
// every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// A relative reference to the decoded path `rel` (a file or directory name, perhaps with a
// trailing "/"): EscapePath, with "./" put in front when a ":" comes before any "/", so the
// name is never read as a URL scheme.
std::string RelativeRef(std::string_view rel);

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string HTMLEscape(std::string_view s);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(int64_t unixSeconds);
// Parses the three date forms of HTTP/1.1 (IMF-fixdate, RFC 850, asctime); nullopt otherwise.
std::optional<int64_t> ParseHTTPDate(std::string_view s);

// Splits a request target into its decoded path and its raw query. Accepts the origin form
// ("/p?q"), also with characters a strict URL parser refuses ("|", "{", '"' ...), and the
// absolute form ("http://host/p?q"). Returns false for a target that names no path or
// whose path holds an invalid percent-escape.
bool ParseTarget(std::string_view target, std::string* path, std::string* rawQuery);

// Where the request head at the start of buf ends: the offset just past the blank line
// ("\r\n\r\n") that closes it, or 0 while it is incomplete. `from` is how many bytes of buf
// an earlier call already searched, so that a head arriving in pieces is scanned once.
size_t HeadEnd(std::string_view buf, size_t from = 0);

// What a request head says about its body, once the head has been checked.
struct HeadFraming {
  // Why the head is answered 400, or empty when it may be served.
  std::string_view refusal;
  bool http11 = false;             // HTTP/1.1 or a later 1.x
  bool chunked = false;            // the body is chunked
  std::optional<uint64_t> length;  // the declared Content-Length
};

// Checks a whole request head (from the request line through the blank line) for the
// framing faults that a proxy and this server could read differently, which the parser
// itself lets through: a folded header line, a missing or repeated Host on HTTP/1.1, a
// Transfer-Encoding on HTTP/1.0 or one whose last coding is not a single "chunked", both
// Content-Length and Transfer-Encoding, and Content-Length values that are no number or
// disagree. Anything else wrong with the head is left to the parser.
HeadFraming CheckHead(std::string_view head);

}  // namespace tallowmarch::http::internal

#endif  // TALLOWMARCH_PLATFORM_HTTP_HTTP_INTERNAL_H_
