// A small blocking HTTP/1.1 client for the benchmark tools: one keep-alive connection,
// bodies framed by Content-Length or chunked, a time-out per request. Not thread-safe.
#ifndef TALLOWMARCH_BENCH_HTTP_CLIENT_H_
#define TALLOWMARCH_BENCH_HTTP_CLIENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmarch::bench {

struct HTTPResult {
  int status = 0;  // 0: no answer (connection refused, closed or timed out)
  std::string body;
  std::string error;
};

class HTTPClient {
 public:
  HTTPClient(std::string host, uint16_t port, int timeoutMs = 10000)
      : host_(std::move(host)), port_(port), timeoutMs_(timeoutMs) {}
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;
  ~HTTPClient();

  // Sends one request (reconnecting first when the last connection was closed) and reads
  // the whole reply. extraHeaders is zero or more "Name: value\r\n" lines.
  HTTPResult Do(std::string_view method, std::string_view target, std::string_view body = {},
                std::string_view extraHeaders = {});
  void Close();

 private:
  bool connect(std::string* err);
  bool readMore(std::string* err);
  bool readUntil(std::string_view marker, size_t* at, std::string* err);
  bool readBytes(size_t n, std::string* err);

  std::string host_;
  uint16_t port_;
  int timeoutMs_;
  int fd_ = -1;
  std::string in_;  // received, not yet consumed
};

}  // namespace tallowmarch::bench

#endif  // TALLOWMARCH_BENCH_HTTP_CLIENT_H_
