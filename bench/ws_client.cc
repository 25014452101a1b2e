/*
 * Opens a TCP connection, performs the WebSocket opening handshake and then decodes server frames
 * out of one growing receive buffer. Connect comes first: it leaves in that buffer whatever
 * arrived behind the reply head, and ReadAvailable appends to it and runs parseFrames after each
 * successful read. parseFrames hands text to the callback and answers pings and close frames
 * through sendControl. An unfragmented message is passed as a view into the buffer, so the
 * callback must copy what it wants to keep.
 */
#include "bench/ws_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "bench/common.h"

namespace tallowmarch::bench {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Turns each three bytes into four characters and pads a short last group with '='. The 16-byte
// handshake key gives five full groups and one byte over, so 24 characters ending in "==".
std::string base64(const unsigned char* data, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // would end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Reached once Connect has made the socket non-blocking. The poll result is not needed,
        // since the next send reports any error itself.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

WSConn::~WSConn() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> WSConn::Connect(const std::string& host, uint16_t port,
                                           const std::string& path, int timeoutMs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return std::string("resolve ") + host + ": " + gai_strerror(rc);
  }
  fd_ = ::socket(res->ai_family, SOCK_STREAM, 0);
  if (fd_ < 0 || ::connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
    // The text is built before freeaddrinfo, which may change errno. The socket stays in fd_ for
    // the destructor to close.
    std::string err = std::string("connect: ") + std::strerror(errno);
    ::freeaddrinfo(res);
    return err;
  }
  ::freeaddrinfo(res);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  unsigned char key[16];
  std::random_device rd;
  for (auto& b : key) b = static_cast<unsigned char>(rd());
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    base64(key, sizeof key) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!writeAll(fd_, req.data(), req.size())) return "send handshake failed";

  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, too large for a 32-bit int.
  int64_t deadline = NowNs() + int64_t{timeoutMs} * 1'000'000;
  std::string head;
  char buf[4096];
  for (;;) {
    // Searches everything received so far, because the blank line may be split between two reads.
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      if (head.rfind("HTTP/1.1 101", 0) != 0) {
        return "handshake refused: " + head.substr(0, head.find("\r\n"));
      }
      // Frames that came right behind the reply head.
      size_t extra = head.size() - (end + 4);
      reserve(std::max(extra, kReadChunk));
      std::memcpy(in_.get() + inEnd_, head.data() + end + 4, extra);
      inEnd_ += extra;
      return std::nullopt;
    }
    int64_t left = (deadline - NowNs()) / 1'000'000;
    if (left <= 0) return "handshake timed out";
    pollfd pfd{fd_, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(left));
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return "connection closed during handshake";
    if (n < 0) {
      // A poll that timed out also ends up here with EAGAIN, and the next pass checks the
      // deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::string("recv: ") + std::strerror(errno);
    }
    head.append(buf, static_cast<size_t>(n));
  }
}

// Moves or reallocates the unparsed bytes, so pointers and views into in_ don't survive a call.
// With capacity 65536, inStart_ 60000, inEnd_ 60100 and need 65536, the 100 pending bytes don't
// leave enough room even when moved to the front, so the buffer grows to 131072.
void WSConn::reserve(size_t need) {
  if (inCap_ - inEnd_ >= need) return;
  size_t pending = inEnd_ - inStart_;
  if (pending + need <= inCap_) {
    // The old and new ranges may overlap, which memcpy doesn't allow.
    std::memmove(in_.get(), in_.get() + inStart_, pending);
  } else {
    size_t cap = std::max(pending + need, inCap_ * 2);
    std::unique_ptr<char[]> grown(new char[cap]);
    if (pending > 0) std::memcpy(grown.get(), in_.get() + inStart_, pending);
    in_ = std::move(grown);
    inCap_ = cap;
  }
  inStart_ = 0;
  inEnd_ = pending;
}

bool WSConn::ReadAvailable(const std::function<void(std::string_view)>& onText) {
  if (closed_) return false;
  for (;;) {
    // Guarantees a non-empty destination, so a recv result of 0 can only mean that the peer
    // closed.
    reserve(kReadChunk);
    size_t room = inCap_ - inEnd_;
    ssize_t n = ::recv(fd_, in_.get() + inEnd_, room, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      closed_ = true;
      break;
    }
    inEnd_ += static_cast<size_t>(n);
    parseFrames(onText);
    // A short read suggests the socket is drained, which saves a further recv just to get EAGAIN.
    if (static_cast<size_t>(n) < room) break;
  }
  return !closed_;
}

void WSConn::parseFrames(const std::function<void(std::string_view)>& onText) {
  for (;;) {
    size_t avail = inEnd_ - inStart_;
    const auto* p = reinterpret_cast<const unsigned char*>(in_.get() + inStart_);
    // An incomplete frame leaves inStart_ untouched, so parsing restarts at its header when more
    // bytes arrive.
    if (avail < 2) break;
    bool fin = (p[0] & 0x80) != 0;
    uint8_t op = p[0] & 0x0f;
    bool masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7f;
    size_t hdr = 2;
    if (len == 126) {
      if (avail < 4) break;
      // Extended lengths are big-endian: bytes 0x01 0x00 mean 256.
      len = (uint64_t{p[2]} << 8) | p[3];
      hdr = 4;
    } else if (len == 127) {
      if (avail < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      hdr = 10;
    }
    size_t maskAt = hdr;
    if (masked) hdr += 4;
    if (avail < hdr + len) break;
    char* payload = in_.get() + inStart_ + hdr;
    if (masked) {
      // Unmasks in place, and only after the whole frame is known to be present; doing it earlier
      // would apply the XOR again on the next parse.
      for (uint64_t i = 0; i < len; ++i) payload[i] ^= static_cast<char>(p[maskAt + i % 4]);
    }
    std::string_view body(payload, static_cast<size_t>(len));
    switch (op) {
      case 0x0:  // continuation
        fragments_.append(body);
        if (fin && inFragments_) {
          onText(fragments_);
          fragments_.clear();
          inFragments_ = false;
        }
        break;
      case 0x1:
      case 0x2:
        if (fin) {
          if (op == 0x1) onText(body);
        } else {
          fragments_.assign(body);
          // False for a fragmented binary message: its continuations are still collected but not
          // delivered, and the next first fragment overwrites them.
          inFragments_ = op == 0x1;
        }
        break;
      case 0x8:
        // Echoes at most the two-byte status code, without the reason text.
        sendControl(0x8, body.substr(0, std::min<size_t>(body.size(), 2)));
        closed_ = true;
        break;
      case 0x9:
        sendControl(0xA, body);
        break;
      default:  // pong and reserved opcodes
        break;
    }
    inStart_ += hdr + static_cast<size_t>(len);
  }
  if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
}

void WSConn::sendControl(uint8_t opcode, std::string_view payload) {
  // Client frames are masked; a zero key keeps the payload as it is.
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  // The mask bit plus the length, which the protocol limits to 125 for control frames; a two-byte
  // close payload gives 0x82.
  frame += static_cast<char>(0x80 | static_cast<uint8_t>(std::min<size_t>(payload.size(), 125)));
  frame.append(4, '\0');
  frame.append(payload.substr(0, 125));
  writeAll(fd_, frame.data(), frame.size());
}

}  // namespace tallowmarch::bench
