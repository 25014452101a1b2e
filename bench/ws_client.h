// A small WebSocket client for dashboards played by the benchmark: it opens the connection,
// performs the opening handshake, then reads server frames from a non-blocking socket that
// the caller polls. Unmasked server frames, fragmented messages, pings (answered with a
// masked pong) and close frames are handled; compression is never offered.
#ifndef TALLOWMARCH_BENCH_WS_CLIENT_H_
#define TALLOWMARCH_BENCH_WS_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmarch::bench {

// Not thread-safe: one thread reads a connection at a time.
class WSConn {
 public:
  WSConn() = default;
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;
  ~WSConn();

  // Connects to host:port, sends the upgrade request for path and waits (up to timeoutMs)
  // for "101 Switching Protocols". Leaves the socket non-blocking. Returns an error text.
  std::optional<std::string> Connect(const std::string& host, uint16_t port,
                                     const std::string& path, int timeoutMs);

  int fd() const { return fd_; }
  bool closed() const { return closed_; }

  // Reads what the socket holds and calls onText for each complete text message.
  // Returns false once the peer has closed the connection or an error occurred.
  bool ReadAvailable(const std::function<void(std::string_view)>& onText);

 private:
  void parseFrames(const std::function<void(std::string_view)>& onText);
  // Room for at least `need` more bytes after inEnd_.
  void reserve(size_t need);
  void sendControl(uint8_t opcode, std::string_view payload);

  int fd_ = -1;
  bool closed_ = false;
  // Bytes received: [inStart_, inEnd_) are not parsed yet. Never zero-filled, since a
  // dashboard reads tens of thousands of frames a second.
  std::unique_ptr<char[]> in_;
  size_t inCap_ = 0;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  std::string fragments_;  // a message that arrives in several frames
  bool inFragments_ = false;
};

}  // namespace tallowmarch::bench

#endif  // TALLOWMARCH_BENCH_WS_CLIENT_H_
