#include "server/alerts/delivery/testing/http_receiver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tallowmarch::delivery::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;
// A request must arrive whole within this time; its bytes are capped.
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr size_t kMaxRequest = 1 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const auto& h) { return equalFold(h.first, name); });
}

Result<std::unique_ptr<HTTPReceiver>> HTTPReceiver::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e(fmt::format("bind/listen: {}", std::strerror(errno)));
    ::close(fd);
    return e;
  }
  return std::unique_ptr<HTTPReceiver>(new HTTPReceiver(fd, ntohs(addr.sin_port)));
}

HTTPReceiver::HTTPReceiver(int fd, uint16_t port) : fd_(fd), port_(port) {
  thread_ = std::thread([this] { run(); });
}

HTTPReceiver::~HTTPReceiver() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string HTTPReceiver::URL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void HTTPReceiver::SetReply(Reply reply) {
  MutexLock lock(&mu_);
  reply_ = std::move(reply);
}

std::vector<ReceivedRequest> HTTPReceiver::Requests() const {
  MutexLock lock(&mu_);
  return requests_;
}

bool HTTPReceiver::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  auto deadline = SteadyClock::now() + timeout;
  MutexLock lock(&mu_);
  while (requests_.size() < n) {
    if (!cv_.WaitUntil(&mu_, deadline) && requests_.size() < n) return false;
  }
  return true;
}

void HTTPReceiver::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn);
    ::close(conn);
  }
}

void HTTPReceiver::serve(int conn) {
  std::string data;
  auto deadline = SteadyClock::now() + kReadTimeout;
  size_t headerEnd = std::string::npos;
  size_t need = 0;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        need = headerEnd + 4;
        size_t pos = data.find("\r\n") + 2;
        while (pos < headerEnd) {
          size_t eol = data.find("\r\n", pos);
          std::string_view line(data.data() + pos, eol - pos);
          size_t colon = line.find(':');
          if (colon != std::string_view::npos &&
              equalFold(trim(line.substr(0, colon)), "content-length")) {
            need += std::strtoul(std::string(trim(line.substr(colon + 1))).c_str(), nullptr, 10);
          }
          pos = eol + 2;
        }
      }
    }
    if (headerEnd != std::string::npos && data.size() >= need) break;
    if (stop_ || SteadyClock::now() > deadline || data.size() > kMaxRequest) return;
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
  }

  ReceivedRequest req;
  size_t lineEnd = data.find("\r\n");
  std::string_view requestLine(data.data(), lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  req.method = std::string(requestLine.substr(0, sp1));
  req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t pos = lineEnd + 2;
  while (pos < headerEnd) {
    size_t eol = data.find("\r\n", pos);
    std::string_view line(data.data() + pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      req.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
    }
    pos = eol + 2;
  }
  req.body = data.substr(headerEnd + 4, need - headerEnd - 4);
  Reply reply;
  {
    MutexLock lock(&mu_);
    requests_.push_back(std::move(req));
    reply = reply_;
  }
  cv_.SignalAll();

  auto until = SteadyClock::now() + reply.delay;
  while (!stop_ && SteadyClock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reply.close || stop_) return;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", reply.body.size());
  out += reply.body;
  writeAll(conn, out);
}

}  // namespace tallowmarch::delivery::testing
