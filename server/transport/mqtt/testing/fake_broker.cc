#include "server/transport/mqtt/testing/fake_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallowmarch::mqtt::fake {
namespace {

std::string u16(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

uint16_t readU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) |
                               static_cast<uint8_t>(b[at + 1]));
}

// Takes one whole packet off the front of buf: its first byte and its body.
bool takePacket(std::string& buf, uint8_t* type, std::string* body) {
  size_t len = 0;
  size_t i = 1;
  for (int shift = 0;; shift += 7, ++i) {
    if (i >= buf.size() || shift > 21) return false;
    auto b = static_cast<uint8_t>(buf[i]);
    len |= static_cast<size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  ++i;
  if (buf.size() < i + len) return false;
  *type = static_cast<uint8_t>(buf[0]);
  *body = buf.substr(i, len);
  buf.erase(0, i + len);
  return true;
}

}  // namespace

Result<std::unique_ptr<FakeBroker>> FakeBroker::Start(FakeBrokerOptions options) {
  std::unique_ptr<FakeBroker> b(new FakeBroker());
  b->options_ = options;
  b->dropNextPublish_ = options.dropOnPublish;
  b->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b->listenFd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(b->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(b->listenFd_, 8) != 0 ||
      ::getsockname(b->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error(std::string("listen: ") + std::strerror(errno));
  }
  b->port_ = ntohs(addr.sin_port);
  if (::pipe2(b->wakeFds_, O_CLOEXEC) != 0)
    return Error(std::string("pipe: ") + std::strerror(errno));
  b->thread_ = std::thread([p = b.get()] { p->run(); });
  return b;
}

FakeBroker::~FakeBroker() {
  if (wakeFds_[1] >= 0) {
    char c = 0;
    (void)!::write(wakeFds_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeBroker::url() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

std::vector<int> FakeBroker::connectLevels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return levels_;
}

std::vector<Publish> FakeBroker::publishes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return publishes_;
}

int FakeBroker::subscribes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribes_;
}

void FakeBroker::ReleasePubacks() {
  std::lock_guard<std::mutex> lock(mu_);
  options_.holdPubacks = false;
  if (connFd_ >= 0) {
    for (uint16_t id : heldAcks_) send(connFd_, "\x40\x02" + u16(id));
  }
  heldAcks_.clear();
}

void FakeBroker::DropConnection() {
  std::lock_guard<std::mutex> lock(mu_);
  if (connFd_ >= 0) ::shutdown(connFd_, SHUT_RDWR);
}

bool FakeBroker::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void FakeBroker::send(int fd, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(writeMu_);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void FakeBroker::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      connFd_ = fd;
      heldAcks_.clear();
    }
    serve(fd);
    {
      std::lock_guard<std::mutex> lock(mu_);
      connFd_ = -1;
      heldAcks_.clear();
    }
    ::close(fd);
    // Stop was asked while serving.
    pollfd wake = {wakeFds_[0], POLLIN, 0};
    if (::poll(&wake, 1, 0) > 0) return;
  }
}

void FakeBroker::serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    uint8_t type = 0;
    std::string body;
    while (takePacket(buf, &type, &body)) {
      switch (type >> 4) {
        case 1: {  // CONNECT: protocol name, then the level
          if (body.size() < 3) return;
          size_t nameLen = readU16(body, 0);
          if (body.size() < 2 + nameLen + 1) return;
          int level = static_cast<uint8_t>(body[2 + nameLen]);
          {
            std::lock_guard<std::mutex> lock(mu_);
            levels_.push_back(level);
          }
          if (options_.closeOnConnect) return;
          int code = options_.refuse311 && level == 4 ? 1 : options_.connackCode;
          send(fd, std::string("\x20\x02\x00", 3) + static_cast<char>(code));
          if (code != 0) return;
          break;
        }
        case 3: {  // PUBLISH
          Publish p;
          p.qos = (type >> 1) & 3;
          p.retain = (type & 1) != 0;
          p.dup = (type & 8) != 0;
          size_t topicLen = readU16(body, 0);
          p.topic = body.substr(2, topicLen);
          size_t at = 2 + topicLen;
          uint16_t id = 0;
          if (p.qos > 0) {
            id = readU16(body, at);
            at += 2;
          }
          p.payload = body.substr(at);
          bool drop = false;
          {
            std::lock_guard<std::mutex> lock(mu_);
            publishes_.push_back(p);
            drop = dropNextPublish_;
            dropNextPublish_ = false;
            if (!drop && p.qos == 1 && options_.holdPubacks) {
              heldAcks_.push_back(id);
              break;
            }
          }
          if (drop) return;
          if (p.qos == 1) send(fd, "\x40\x02" + u16(id));
          break;
        }
        case 8: {  // SUBSCRIBE
          {
            std::lock_guard<std::mutex> lock(mu_);
            ++subscribes_;
          }
          send(fd, "\x90\x03" + body.substr(0, 2) + static_cast<char>(options_.subackCode));
          break;
        }
        case 12:  // PINGREQ
          send(fd, std::string("\xd0\x00", 2));
          break;
        case 14:  // DISCONNECT
          return;
        default:
          break;
      }
    }
  }
}

}  // namespace tallowmarch::mqtt::fake
