/*
 * Sends one HTTP/1.1 request at a time over a TCP connection kept open between calls, and parses
 * the reply. Do connects if needed, sends, then takes head and body through readUntil and
 * readBytes, which both fetch data with readMore. Received bytes not yet used wait in in_, so each
 * step must erase exactly what it consumed before the next one parses. A failed send or read
 * closes the connection, and the following call opens a new one.
 */
#include "bench/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tallowmarch::bench {

HTTPClient::~HTTPClient() { Close(); }

// May be called repeatedly. Leftover bytes belong to the old connection and would be taken for the
// start of the next reply, so they go too.
void HTTPClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

bool HTTPClient::connect(std::string* err) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  // Accepts only a dotted IPv4 address; names are not looked up.
  if (::inet_pton(AF_INET, host_.c_str(), &sa.sin_addr) != 1) {
    *err = "bad address " + host_;
    Close();
    return false;
  }
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *err = std::string("connect: ") + std::strerror(errno);
    Close();
    return false;
  }
  // Without TCP_NODELAY a small segment could wait for an earlier one to be acknowledged, which
  // would show up in measured latencies.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool HTTPClient::readMore(std::string* err) {
  pollfd p{fd_, POLLIN, 0};
  // The timeout covers each wait for data, not the whole reply.
  int n = ::poll(&p, 1, timeoutMs_);
  if (n <= 0) {
    *err = n == 0 ? "timed out" : std::string("poll: ") + std::strerror(errno);
    return false;
  }
  // Straight into the buffer, as much as the socket holds: a reply of megabytes then costs
  // the client a few large reads rather than many small reads and copies.
  const size_t have = in_.size();
  // Uses the spare capacity within 64 KiB and 1 MiB: 150,000 spare bytes are all offered, while
  // none spare makes the buffer grow by 65,536.
  const size_t room = std::clamp<size_t>(in_.capacity() - have, 65536, 1 << 20);
  in_.resize(have + room);
  ssize_t got = ::recv(fd_, in_.data() + have, room, 0);
  // Trims to what arrived; an error's -1 counts as 0, leaving the earlier bytes intact.
  in_.resize(have + static_cast<size_t>(std::max<ssize_t>(got, 0)));
  if (got <= 0) {
    *err = got == 0 ? "closed by the peer" : std::string("recv: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool HTTPClient::readUntil(std::string_view marker, size_t* at, std::string* err) {
  size_t from = 0;
  for (;;) {
    size_t pos = in_.find(marker, from);
    if (pos != std::string::npos) {
      *at = pos;
      return true;
    }
    // Steps back by marker length minus one, as the marker may be split between reads: with 10
    // bytes and a 4-byte marker the search resumes at 7.
    from = in_.size() >= marker.size() ? in_.size() - marker.size() + 1 : 0;
    if (!readMore(err)) return false;
  }
}

bool HTTPClient::readBytes(size_t n, std::string* err) {
  // The reserved space also lets readMore ask for larger pieces. More than n bytes may be present
  // afterwards.
  if (in_.capacity() < n) in_.reserve(n);
  while (in_.size() < n) {
    if (!readMore(err)) return false;
  }
  return true;
}

HTTPResult HTTPClient::Do(std::string_view method, std::string_view target, std::string_view body,
                          std::string_view extraHeaders) {
  HTTPResult res;
  if (fd_ < 0 && !connect(&res.error)) return res;
  std::string req;
  req.reserve(256 + body.size());
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  req.append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  // Inserted as given, so each extra header must bring its own "\r\n".
  req.append(extraHeaders);
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  req.append("\r\n").append(body);
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a broken connection
    // into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      res.error = std::string("send: ") + std::strerror(errno);
      Close();
      return res;
    }
    off += static_cast<size_t>(n);
  }
  size_t headEnd = 0;
  if (!readUntil("\r\n\r\n", &headEnd, &res.error)) {
    Close();
    return res;
  }
  std::string head = in_.substr(0, headEnd);
  in_.erase(0, headEnd + 4);
  // "HTTP/1.1 200" is 12 characters, with the status code starting at offset 9.
  if (head.size() < 12) {
    res.error = "short status line";
    Close();
    return res;
  }
  res.status = std::atoi(head.c_str() + 9);
  bool chunked = false, closeAfter = false;
  std::optional<size_t> length;
  // pos stands on the line break before each header, so the status line is skipped.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (strcasecmp(name.c_str(), "content-length") == 0) length = std::stoul(value);
    if (strcasecmp(name.c_str(), "transfer-encoding") == 0 &&
        strcasestr(value.c_str(), "chunked") != nullptr) {
      chunked = true;
    }
    if (strcasecmp(name.c_str(), "connection") == 0 &&
        strcasestr(value.c_str(), "close") != nullptr) {
      closeAfter = true;
    }
  }
  // These replies have no body whatever length was announced; waiting for one would end in a
  // timeout.
  if (method == "HEAD" || res.status == 204 || res.status == 304) length = 0;
  if (chunked) {
    for (;;) {
      size_t lineEnd = 0;
      if (!readUntil("\r\n", &lineEnd, &res.error)) break;
      // The size is hexadecimal: "1a" means 26 bytes, and 28 are read to include the line break
      // after them.
      size_t size = std::stoul(in_.substr(0, lineEnd), nullptr, 16);
      in_.erase(0, lineEnd + 2);
      if (!readBytes(size + 2, &res.error)) break;
      res.body.append(in_, 0, size);
      in_.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (length) {
    if (readBytes(*length, &res.error)) {
      // When nothing follows the body, the buffer is handed over without a copy; otherwise the
      // surplus stays for the next read.
      if (in_.size() == *length) {
        res.body = std::move(in_);
        in_ = std::string();
      } else {
        res.body = in_.substr(0, *length);
        in_.erase(0, *length);
      }
    }
  } else {
    // With neither length nor chunks, the body ends when the peer closes. closeAfter then lets the
    // check below accept that as the normal end, while a timeout still sets status to 0.
    while (readMore(&res.error)) {
    }
    res.body = std::move(in_);
    in_.clear();
    closeAfter = true;
  }
  if (!res.error.empty() && !(closeAfter && res.error == "closed by the peer")) res.status = 0;
  if (closeAfter || res.status == 0) Close();
  return res;
}

}  // namespace tallowmarch::bench
