// Content codings: reading comma-separated header lists (Accept, Accept-Encoding), choosing
// the compression a request accepts, and gzip. Shared by the server's JSON replies and the
// /metrics scrape.
#ifndef TALLOWMARCH_PLATFORM_HTTP_ENCODING_H_
#define TALLOWMARCH_PLATFORM_HTTP_ENCODING_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace tallowmarch::http {

// One entry of a comma-separated header list such as Accept or Accept-Encoding: its
// leading token, lower-cased, its parameters (names lower-cased, values unquoted) and its
// quality ("q", 1 when absent).
struct ListEntry {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  double q = 1;
};

// Parses a header list; entries that are empty, have a parameter without "=" or a
// malformed quality are dropped.
std::vector<ListEntry> ParseHeaderList(std::string_view header);
// The value of the entry's parameter of that (lower-case) name, or nullptr.
const std::string* ListParam(const ListEntry& e, std::string_view name);
// Every value of the named header joined as one list, as HTTP allows repeated list headers.
std::string HeaderList(const Request& req, std::string_view name);

enum class Compression { kIdentity, kGzip };

// Chooses the compression from an Accept-Encoding header value (empty when none). The
// offers "identity" then "gzip" are matched against each entry ("*" matches any); an offer
// is taken only when its entry's weight is strictly higher than the best so far, so the
// uncompressed form wins ties. A best weight of 0 means uncompressed.
Compression NegotiateCompression(std::string_view acceptEncoding);

// The gzip form (RFC 1952) of data.
Result<std::string> Gzip(std::string_view data);

// The gzip form of a body given piece by piece, byte for byte what Gzip gives for the
// whole: for bodies too large to hold at once. Not thread-safe.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // False when the compressor could not be set up (out of memory); nothing may be written.
  bool ok() const { return state_ != nullptr; }
  // Compresses the next piece, appending what is ready to *out.
  Status Write(std::string_view data, std::string* out);
  // Ends the body, appending the rest and the trailer to *out. Nothing may follow.
  Status Finish(std::string* out);

 private:
  struct State;
  Status run(std::string_view data, bool finish, std::string* out);
  std::unique_ptr<State> state_;
};

// JSON bodies shorter than this go out as they are: compressing them gains next to nothing.
inline constexpr size_t kMinCompressedBytes = 1024;

// Compresses an in-memory "application/json" reply of at least kMinCompressedBytes with
// gzip when the request's Accept-Encoding chooses gzip, adding "Content-Encoding: gzip"
// and "Vary: Accept-Encoding". Every other reply, and every reply to a request without
// Accept-Encoding or not accepting gzip, is left byte for byte as it was (no Vary either).
void CompressJSON(const Request& req, Response* resp);

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_ENCODING_H_
