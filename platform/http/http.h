// Plain request and response values for handlers. Handlers are synchronous functions that
// run on the blocking pool; they never see a socket. No Boost types here.
#ifndef TALLOWMARCH_PLATFORM_HTTP_HTTP_H_
#define TALLOWMARCH_PLATFORM_HTTP_HTTP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;           // exactly as sent; compared with letter case significant
  std::string target;           // the raw request target
  std::string path;             // the decoded path (percent-escapes resolved)
  std::string rawQuery;         // the query text after '?', undecoded; empty when none
  std::vector<Header> headers;  // in arrival order
  std::string body;
  std::string remoteAddr;  // the client's IP address as text; empty when unknown

  // The first value of the named header (name compared without regard to ASCII case),
  // or nullopt when the request has none.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // The first value of a query parameter decoded by the form rules ("+" is a blank,
  // percent-escapes resolved), or nullopt when the parameter is absent.
  std::optional<std::string> QueryValue(std::string_view key) const;
};

// An open file descriptor, closed when the last holder lets go of it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A byte range of an open file, streamed by the server instead of an in-memory body. The
// server reads the descriptor the handler opened (on the blocking pool, in chunks), so the
// body always comes from the file whose size and dates the handler put in the headers,
// even when the name is replaced in the meantime, and a large file is never held in memory
// whole. Should the file turn out shorter than announced (truncated in place), the
// connection is closed rather than sending a body that disagrees with its length.
struct FileBody {
  std::shared_ptr<const OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;

  // When not empty, the body is these pieces in order instead of [offset, offset + length):
  // each piece is its literal text followed by that byte range of the file (the parts of a
  // multipart/byteranges reply).
  struct Piece {
    std::string text;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<Piece> pieces;

  // The number of body bytes this describes.
  uint64_t Size() const {
    if (pieces.empty()) return length;
    uint64_t n = 0;
    for (const Piece& p : pieces) n += p.text.size() + p.length;
    return n;
  }
};

struct Response;

// Runs a task on an executor other than the blocking pool; it must run every task it is
// given, exactly once.
using Poster = std::function<void(std::function<void()>)>;

// Work that a handler hands on instead of doing it on the pool, so that slow work of one
// kind waits in a queue of its own rather than holding pool threads that other requests
// need: the server gives `work` to `post`, waits without holding a thread, and sends what
// `work` returns (which may itself be deferred again). The request stays alive, unchanged,
// until that reply is sent, so work may refer to it.
struct Deferred {
  Poster post;
  std::function<Response()> work;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body in place of `body`: a text the handler keeps (a cached reply of
  // megabytes, say), sent without a copy.
  std::shared_ptr<const std::string> shared;
  std::optional<FileBody> file;  // when set, sent as the body in place of `body`
  // When set, `body` is only the beginning of a body made while it is sent, for replies too
  // large to hold whole. The server calls `more` again and again, one call at a time, on the
  // pool that ran the handler, and sends what each call appends to its argument; it returns
  // false once that call has appended the last piece. An HTTP/1.1 reply then goes out
  // chunked, an HTTP/1.0 one ends with the connection; the reply to HEAD is made in full to
  // learn its length and sent with Content-Length. Should a call throw, or the client go
  // away, the body ends there with the connection. `more` is dropped once done with.
  std::function<bool(std::string*)> more;
  bool headOnly = false;  // send the headers (with Content-Length) but no body
  // When set, the reply is what deferred->work gives; everything else here is ignored.
  std::shared_ptr<const Deferred> deferred;

  // The in-memory body: `shared` when set, else `body`.
  std::string_view Body() const { return shared ? std::string_view(*shared) : body; }

  // Replaces any header of that name (compared without regard to ASCII case).
  void SetHeader(std::string_view name, std::string_view value);
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;

// 200, Content-Type "application/json", json followed by one newline.
Response JSONReply(std::string_view json);
// 200, Content-Type "application/json", the body text as it stands (its newline included),
// shared rather than copied: for a text that several replies send.
Response JSONReply(std::shared_ptr<const std::string> text);
// status, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// message followed by one newline.
Response ErrorReply(int status, std::string_view message);
// 204 with an empty body.
Response NoContent();

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_HTTP_H_
