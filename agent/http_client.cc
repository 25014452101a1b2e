#include "agent/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/base/text.h"

namespace tallowmarch::agent {
namespace {

// Limits the decoded size of a chunked body and, with some room added, the raw bytes that HTTPGet
// buffers.
constexpr size_t kMaxResponse = 1 << 20;

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  // The result is never negative, because poll takes a negative timeout as forever. Less than a
  // full millisecond is cut to 0, which waitFor treats as expired.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Waits until fd is ready for events, or the deadline passes.
Status waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = msLeft(deadline);
    if (left == 0) return Error("timed out");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    // After a signal the loop computes the remaining time again, so interruptions cannot stretch
    // the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::string("poll: ") + std::strerror(errno));
    if (n == 0) return Error("timed out");
    // An error or hangup on the socket also lands here, since poll reports those unasked. The
    // caller's next socket call then finds out what happened.
    return Status::OK();
  }
}

Result<int> connectTo(const std::string& host, uint16_t port, Clock::time_point deadline) {
  std::string name = host;
  // The resolver wants a bare IPv6 address, so "[::1]" becomes "::1". HTTPGet keeps the brackets
  // for the Host header, where they are required.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Error("resolve " + name + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  // Addresses are tried in the resolver's order against one shared deadline. The first to connect
  // wins, and if none does, the error tells the last recorded failure.
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      Status s = waitFor(fd, POLLOUT, deadline);
      if (s.ok()) {
        // Becoming writable only means that the attempt has ended. SO_ERROR tells whether it
        // succeeded, with 0 for a working connection.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
        if (rc != 0) last = std::strerror(err);
      } else {
        last = s.error().message();
      }
    } else if (rc != 0) {
      last = std::strerror(errno);
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      // The caller now owns the descriptor, which stays non-blocking. sendAll and the read loop
      // rely on that to keep to the deadline.
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Error("connect: " + last);
}

Status sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process. A send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto s = waitFor(fd, POLLOUT, deadline); !s.ok()) return s;
      continue;
    }
    return Error(std::string("send: ") + std::strerror(errno));
  }
  return Status::OK();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The head's status and framing, once the whole head is in.
struct Head {
  int status = 0;
  bool chunked = false;
  // Unset and 0 differ: without a length the body runs until the connection closes, while with 0
  // it is complete at once.
  std::optional<size_t> contentLength;
  size_t bodyStart = 0;
};

Result<Head> parseHead(std::string_view data, size_t end) {
  Head h;
  h.bodyStart = end + 4;
  std::string_view head = data.substr(0, end);
  size_t nl = head.find("\r\n");
  std::string_view statusLine = head.substr(0, nl);
  if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ') {
    return Error("malformed status line");
  }
  std::string_view code = statusLine.substr(9, 3);
  for (char c : code) {
    if (c < '0' || c > '9') return Error("malformed status line");
  }
  h.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  while (nl != std::string_view::npos) {
    head.remove_prefix(nl + 2);
    nl = head.find("\r\n");
    std::string_view line = head.substr(0, nl);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = text::ToLowerASCII(trim(line.substr(0, colon)));
    std::string value = text::ToLowerASCII(trim(line.substr(colon + 1)));
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) {
      h.chunked = true;
    } else if (name == "content-length") {
      size_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || v > kMaxResponse) return Error("bad Content-Length");
        v = v * 10 + static_cast<size_t>(c - '0');
      }
      if (value.empty()) return Error("bad Content-Length");
      h.contentLength = v;
    }
  }
  return h;
}

}  // namespace

Result<std::string> DecodeChunked(std::string_view body) {
  std::string out;
  for (;;) {
    size_t nl = body.find("\r\n");
    if (nl == std::string_view::npos) return Error("incomplete chunked body");
    std::string_view sizeText = body.substr(0, nl);
    sizeText = sizeText.substr(0, sizeText.find(';'));  // chunk extensions
    sizeText = trim(sizeText);
    // Eight hex digits keep the size within 32 bits, so a long run of digits cannot overflow it.
    if (sizeText.empty() || sizeText.size() > 8) return Error("bad chunk size");
    size_t size = 0;
    for (char c : sizeText) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return Error("bad chunk size");
      size = size * 16 + static_cast<size_t>(d);
    }
    body.remove_prefix(nl + 2);
    // Decoding ends at the zero-size line itself, without waiting for what follows it.
    if (size == 0) return out;  // trailers, if any, are not needed
    // The chunk must be there in full with its closing line break. For size 4, six bytes are
    // needed.
    if (body.size() < size + 2) return Error("incomplete chunked body");
    if (body.substr(size, 2) != "\r\n") return Error("malformed chunk");
    out.append(body.substr(0, size));
    if (out.size() > kMaxResponse) return Error("response too large");
    body.remove_prefix(size + 2);
  }
}

Result<HTTPResponse> HTTPGet(const std::string& host, uint16_t port, const std::string& target,
                             const std::string& bearerToken, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto fd = connectTo(host, port, deadline);
  if (!fd.ok()) return fd.error();
  int sock = fd.value();

  std::string hostHeader = host;
  if (port != 80) hostHeader += ":" + std::to_string(port);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUser-Agent: tallowmarch-agent\r\nAccept: application/json\r\n";
  if (!bearerToken.empty()) req += "Authorization: Bearer " + bearerToken + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (auto s = sendAll(sock, req, deadline); !s.ok()) {
    ::close(sock);
    return s.error();
  }

  std::string data;
  std::optional<Head> head;
  char buf[4096];
  bool eof = false;
  for (;;) {
    if (!head) {
      size_t end = data.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto h = parseHead(data, end);
        if (!h.ok()) {
          ::close(sock);
          return h.error();
        }
        // Head holds numbers and offsets, not views into data, so it stays valid when later
        // appends move the buffer.
        head = h.value();
      }
    }
    if (head) {
      size_t have = data.size() - head->bodyStart;
      if (head->chunked) {
        // Complete once the last chunk and the blank line after it are in.
        std::string_view body = std::string_view(data).substr(head->bodyStart);
        // The body is decoded again from its start after each read. An error before the connection
        // closes is taken to mean that more is to come, and it is reported only at the end of
        // input.
        if (auto decoded = DecodeChunked(body); decoded.ok()) {
          ::close(sock);
          return HTTPResponse{head->status, std::move(decoded).value()};
        } else if (eof) {
          ::close(sock);
          return decoded.error();
        }
      } else if (head->contentLength && have >= *head->contentLength) {
        ::close(sock);
        // Bytes past the stated length are dropped, and the peer need not close the connection.
        return HTTPResponse{head->status, data.substr(head->bodyStart, *head->contentLength)};
      } else if (eof) {
        ::close(sock);
        if (head->contentLength) return Error("connection closed before the end of the body");
        return HTTPResponse{head->status, data.substr(head->bodyStart)};
      }
    } else if (eof) {
      ::close(sock);
      return Error("connection closed before the end of the head");
    }
    // The extra 64 KiB leaves room for the head and the chunk framing: 1048576 + 65536 = 1114112
    // bytes. Complete responses have already returned above.
    if (data.size() > kMaxResponse + 64 * 1024) {
      ::close(sock);
      return Error("response too large");
    }
    if (auto s = waitFor(sock, POLLIN, deadline); !s.ok()) {
      ::close(sock);
      return s.error();
    }
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      ::close(sock);
      return Error(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) {
      // The end only sets a flag. The next pass decides whether what has arrived is a whole
      // response or a broken one.
      eof = true;
      continue;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tallowmarch::agent
