// A small HTTP/1.1 receiver on 127.0.0.1 for the delivery tests: it records every request
// (method, target, headers, body) and answers each with the reply set last, or closes the
// connection without answering.
#ifndef TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_HTTP_RECEIVER_H_
#define TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_HTTP_RECEIVER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"

namespace tallowmarch::delivery::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The value of the first header named name (without regard to case), or "" when none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;                  // close the connection without answering
  std::chrono::milliseconds delay{0};  // wait this long (bounded by Stop) before answering
};

// Thread-safe. One connection at a time; every reply carries "Connection: close".
class HTTPReceiver {
 public:
  // Listens on a free port of 127.0.0.1.
  static Result<std::unique_ptr<HTTPReceiver>> Start();
  ~HTTPReceiver();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path) const;

  // The reply to every request from now on (200 with an empty body at first).
  void SetReply(Reply reply);
  // Every request recorded so far, oldest first.
  std::vector<ReceivedRequest> Requests() const;
  // Waits until n requests are recorded or timeout passes; whether they are.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  HTTPReceiver(int fd, uint16_t port);
  void run();
  void serve(int conn);

  // Constant after construction.
  const int fd_;
  const uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable Mutex mu_;
  mutable CondVar cv_;
  Reply reply_ TM_GUARDED_BY(mu_);
  std::vector<ReceivedRequest> requests_ TM_GUARDED_BY(mu_);
};

}  // namespace tallowmarch::delivery::testing

#endif  // TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_HTTP_RECEIVER_H_
