// A small synchronous HTTP/1.1 client over a real socket, for tests. Every operation gives
// up after the connection's time limit, so a test never hangs on a silent server.
#ifndef TALLOWMARCH_PLATFORM_HTTP_TESTING_CLIENT_H_
#define TALLOWMARCH_PLATFORM_HTTP_TESTING_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace tallowmarch::http::testing {

struct Reply {
  int status = 0;
  std::vector<Header> headers;  // in arrival order
  std::string body;

  // The first value of the named header (ASCII case ignored), or nullopt.
  std::optional<std::string> HeaderValue(std::string_view name) const;
  // Whether the server said it would close the connection after this reply.
  bool closes = false;
};

// One kept-alive connection. Not thread-safe.
class Connection {
 public:
  // Connects to host:port; host is an address literal ("127.0.0.1", "::1"). When from is
  // not empty, the connection comes from that local address (any of 127.0.0.0/8 on
  // loopback), so that tests can play several clients.
  static Result<std::unique_ptr<Connection>> Open(
      uint16_t port, std::string host = "127.0.0.1",
      std::chrono::milliseconds timeout = std::chrono::seconds(10), std::string from = "");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one request and reads its reply. Host is added unless given; Content-Length is
  // set from body unless a Content-Length or Transfer-Encoding header is given (so a test
  // can announce a length it does not send). A HEAD request's reply is read without body.
  Result<Reply> Do(std::string_view method, std::string_view target,
                   const std::vector<Header>& headers = {}, std::string_view body = {});
  // Sends bytes as they are (a hand-made request).
  Status Send(std::string_view bytes);
  // Reads one reply; head: the reply to a HEAD request, which has no body.
  Result<Reply> Read(bool head = false);
  // Reads and drops whatever arrives until the server closes the connection; true when it
  // did within the time limit.
  bool WaitClosed();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection to 127.0.0.1:port.
Result<Reply> Fetch(uint16_t port, std::string_view method, std::string_view target,
                    const std::vector<Header>& headers = {}, std::string_view body = {});

}  // namespace tallowmarch::http::testing

#endif  // TALLOWMARCH_PLATFORM_HTTP_TESTING_CLIENT_H_
