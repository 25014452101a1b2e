// The HTTP/1.x server: the listening socket, the accept loop and one coroutine per
// connection. All Beast and Asio code of the server lives in this file, which keeps the
// other files of the module quick to compile.
#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/http/encoding.h"
#include "platform/http/http_internal.h"
#include "platform/http/mime.h"
#include "platform/http/server_internal.h"
#include "platform/http/upgrade.h"
#include "platform/log/log.h"
#include "platform/net/listen.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
// After an error reply the client may still be sending; this much is read and dropped so
// that the reply is not lost to a connection reset.
constexpr size_t kMaxDrainBytes = 1024 * 1024;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::string_body>;

// g++ 12 may destroy twice a temporary with a destructor that appears in a co_await
// expression. Arguments of that kind are therefore always named locals in this file.

// Runs fn() on the pool and resumes the calling coroutine on its own executor (the
// connection's strand) with the result. fn must not throw.
template <typename T, typename F>
net::awaitable<T> onPool(net::thread_pool& pool, F fn) {
  auto initiate = [&pool](auto handler, F fn) {
    auto home = net::prefer(net::get_associated_executor(handler),
                            net::execution::outstanding_work.tracked);
    net::post(pool, [fn = std::move(fn), handler = std::move(handler), home]() mutable {
      T result = fn();
      net::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(T)>(
      initiate, net::use_awaitable, std::move(fn));
}

// Counts the times one bound bites and logs the count at most once a second: the first
// time at once, later ones summed into the next line.
class RateLog {
 public:
  explicit RateLog(std::string_view format) : format_(format) {}

  void Note() TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    ++unreported_;
    Clock::time_point now = Clock::now();
    if (logged_ && now - last_ < std::chrono::seconds(1)) return;
    TM_LOG("{}", fmt::format(fmt::runtime(format_), unreported_));
    unreported_ = 0;
    last_ = now;
    logged_ = true;
  }

 private:
  const std::string_view format_;
  Mutex mu_;
  uint64_t unreported_ TM_GUARDED_BY(mu_) = 0;
  Clock::time_point last_ TM_GUARDED_BY(mu_);
  bool logged_ TM_GUARDED_BY(mu_) = false;
};

// The open HTTP connections, counted by client address, and those waiting for a request
// in the order they began to wait, so that at a bound the one idle the longest can be
// closed to make room. Thread-safe.
class ConnectionTable {
 public:
  // One admitted connection. The lists and flags are the table's, under its lock; stream
  // is the connection's, touched only on its strand.
  struct Entry {
    std::string key;  // the address it is counted under
    net::any_io_executor strand;
    beast::tcp_stream* stream = nullptr;  // while the connection's coroutine holds it
    bool counted = true;                  // still among the open connections
    bool idle = false;                    // waiting for a request
    std::list<Entry*>::iterator inAll, inAddress;
  };

  // Counts a new connection from key, making room when a bound is reached (at most
  // perAddress from key, at most total in all, or `crowded`: descriptors are short). Null
  // when every connection that stands in the way has a request in progress. *victim is the
  // connection chosen to make room, if any: no longer counted, for the caller to close
  // (Close).
  std::shared_ptr<Entry> Admit(const std::string& key, net::any_io_executor strand,
                               size_t perAddress, size_t total, bool crowded,
                               std::shared_ptr<Entry>* victim) TM_EXCLUDES(mu_) {
    victim->reset();
    auto entry = std::make_shared<Entry>();
    entry->key = key;
    entry->strand = std::move(strand);
    MutexLock lock(&mu_);
    Address& a = byAddress_[key];
    if (a.count >= perAddress) {
      if (a.idle.empty()) return refuseLocked(key);
      *victim = evictLocked(a.idle.front());
    } else if (count_ >= total || crowded) {
      if (idle_.empty()) return refuseLocked(key);
      *victim = evictLocked(idle_.front());
    }
    Address& mine = byAddress_[key];  // evicting may have emptied and erased another
    ++mine.count;
    ++count_;
    entries_.emplace(entry.get(), entry);
    idleLocked(*entry, mine);
    return entry;
  }

  // The connection idle the longest, no longer counted, for the caller to close (Close);
  // null when none is idle. For an accept that found no descriptor free.
  std::shared_ptr<Entry> EvictOldest() TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (idle_.empty()) return nullptr;
    return evictLocked(idle_.front());
  }

  // Closes the socket of an evicted connection on its strand, then resumes the caller: its
  // descriptor is free by then, so that a flood of accepts never runs ahead of the closes.
  static net::awaitable<void> Close(std::shared_ptr<Entry> e) {
    auto initiate = [](auto handler, std::shared_ptr<Entry> e) {
      auto home = net::prefer(net::get_associated_executor(handler),
                              net::execution::outstanding_work.tracked);
      net::any_io_executor strand = e->strand;
      net::post(strand, [e = std::move(e), handler = std::move(handler), home]() mutable {
        if (e->stream != nullptr) {
          error_code ignored;
          e->stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
          e->stream->socket().close(ignored);
        }
        net::post(home, std::move(handler));
      });
    };
    co_return co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        initiate, net::use_awaitable, std::move(e));
  }

  // Gives the table the connection's stream, on its strand, before it first waits. False
  // when the connection was chosen to be closed before it started: it is to end.
  bool Attach(Entry& e, beast::tcp_stream* stream) TM_EXCLUDES(mu_) {
    e.stream = stream;
    MutexLock lock(&mu_);
    return e.counted;
  }

  // The connection waits for its next request.
  void Idle(Entry& e) TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (e.counted && !e.idle) idleLocked(e, byAddress_[e.key]);
  }

  // A request has begun on the connection. False when the connection was chosen to be
  // closed meanwhile: it is to end.
  bool Busy(Entry& e) TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (!e.counted) return false;
    if (e.idle) busyLocked(e, byAddress_[e.key]);
    return true;
  }

  // The connection has ended or been taken over. Idempotent.
  void Leave(Entry& e) TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    auto it = entries_.find(&e);
    if (it == entries_.end()) return;
    if (e.counted) uncountLocked(e);
    entries_.erase(it);
  }

 private:
  struct Address {
    size_t count = 0;
    std::list<Entry*> idle;  // longest idle first
  };

  std::shared_ptr<Entry> refuseLocked(const std::string& key) TM_REQUIRES(mu_) {
    auto it = byAddress_.find(key);
    if (it != byAddress_.end() && it->second.count == 0) byAddress_.erase(it);
    return nullptr;
  }
  void idleLocked(Entry& e, Address& a) TM_REQUIRES(mu_) {
    e.idle = true;
    e.inAll = idle_.insert(idle_.end(), &e);
    e.inAddress = a.idle.insert(a.idle.end(), &e);
  }
  void busyLocked(Entry& e, Address& a) TM_REQUIRES(mu_) {
    e.idle = false;
    idle_.erase(e.inAll);
    a.idle.erase(e.inAddress);
  }
  void uncountLocked(Entry& e) TM_REQUIRES(mu_) {
    auto it = byAddress_.find(e.key);
    if (e.idle) busyLocked(e, it->second);
    e.counted = false;
    --count_;
    if (--it->second.count == 0) byAddress_.erase(it);
  }
  // Takes e out of the count at once, so that its place serves the new connection.
  std::shared_ptr<Entry> evictLocked(Entry* e) TM_REQUIRES(mu_) {
    uncountLocked(*e);
    return entries_.at(e);
  }

  Mutex mu_;
  size_t count_ TM_GUARDED_BY(mu_) = 0;
  std::list<Entry*> idle_ TM_GUARDED_BY(mu_);  // longest idle first
  std::unordered_map<std::string, Address> byAddress_ TM_GUARDED_BY(mu_);
  // Keeps each entry alive for a close posted to its strand.
  std::unordered_map<Entry*, std::shared_ptr<Entry>> entries_ TM_GUARDED_BY(mu_);
};

// What every connection of one server shares: its bounds and their counters. Thread-safe.
struct ServerState {
  explicit ServerState(const internal::ServerLimits& l) : limits(l) {}

  const internal::ServerLimits limits;
  int descriptorCeiling = 0;  // an accepted socket numbered at or above it is closed
  ConnectionTable connections;
  std::atomic<uint64_t> bodyBytes{0};
  RateLog refused{"[http] trop de connexions: {} refusées"};
  RateLog evicted{"[http] trop de connexions: {} connexions inactives fermées"};
  RateLog timedOut{"[http] délai dépassé: {} connexions fermées"};
  RateLog bodiesFull{"[http] mémoire des corps de requête pleine: {} requêtes refusées"};
  RateLog tooLarge{"[http] corps de requête trop grand: {} requêtes refusées"};
  RateLog badHead{"[http] en-tête de requête refusé: {} requêtes"};
};

// One request's share of the bytes that bodies may hold together; given back when dropped.
class BodyReservation {
 public:
  explicit BodyReservation(ServerState& st) : st_(st) {}
  ~BodyReservation() { Release(); }
  void Release() {
    st_.bodyBytes.fetch_sub(held_);
    held_ = 0;
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Holds `bytes` (when more than now). False, holding what it held, when that would take
  // all bodies together beyond the budget.
  bool GrowTo(uint64_t bytes) {
    if (bytes <= held_) return true;
    const uint64_t more = bytes - held_;
    uint64_t total = st_.bodyBytes.load();
    do {
      if (total + more > st_.limits.bodyBudget) return false;
    } while (!st_.bodyBytes.compare_exchange_weak(total, total + more));
    held_ = bytes;
    return true;
  }

 private:
  ServerState& st_;
  uint64_t held_ = 0;
};

// A connection's place in the table; given back when dropped or released.
class ConnectionSlot {
 public:
  ConnectionSlot(ServerState& st, std::shared_ptr<ConnectionTable::Entry> e)
      : st_(st), entry_(std::move(e)) {}
  ~ConnectionSlot() { Release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  void Release() {
    if (!entry_) return;
    entry_->stream = nullptr;
    st_.connections.Leave(*entry_);
    entry_.reset();
  }
  ConnectionTable::Entry& entry() { return *entry_; }

 private:
  ServerState& st_;
  std::shared_ptr<ConnectionTable::Entry> entry_;
};

// A connection as its coroutine sees it. Touched only on the connection's strand.
struct Conn {
  Runtime& rt;
  const Mux& mux;
  std::shared_ptr<ServerState> st;
  beast::tcp_stream stream;
  std::string remoteAddr;  // empty when unknown
  beast::flat_buffer buf;
  ConnectionSlot slot;  // declared after st, so it goes back before st is let go of
  bool served = false;  // a request has been answered on this connection
};

bool isNormalEnd(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == bhttp::error::partial_message ||
         ec == net::error::bad_descriptor;
}

bool isParseError(const error_code& ec) {
  return !isNormalEnd(ec) &&
         ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

bool bodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// The time allowed for moving `bytes` at the least rate, after the grace period.
Clock::duration transferTime(const internal::ServerLimits& l, uint64_t bytes) {
  auto perRate = l.minRate == 0 ? std::chrono::milliseconds(0)
                                : std::chrono::milliseconds(bytes * 1000 / l.minRate);
  return l.transferGrace + perRate;
}

// A header text cannot carry a line break: it would end the header early.
std::string headerSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// Fills a Beast header from a Response: its headers (a Content-Length of the handler's is
// replaced by the true one), a Date, and the connection's persistence.
template <typename Message>
void fillHeader(Message& m, const Response& resp, unsigned version, bool keepAlive) {
  m.version(version);
  int status = resp.status >= 100 && resp.status <= 999 ? resp.status : 500;
  m.result(static_cast<unsigned>(status));
  bool haveDate = false;
  for (const Header& h : resp.headers) {
    // Beast cannot carry a field beyond 64 KiB; no client would take one either.
    if (h.name.empty() || h.name.size() > 0xffff || h.value.size() > 0xffff ||
        internal::EqualFold(h.name, "Content-Length") ||
        internal::EqualFold(h.name, "Connection") ||
        internal::EqualFold(h.name, "Transfer-Encoding")) {
      continue;
    }
    if (internal::EqualFold(h.name, "Date")) haveDate = true;
    m.insert(headerSafe(h.name), headerSafe(h.value));
  }
  if (!haveDate) m.set(bhttp::field::date, internal::FormatHTTPDate(std::time(nullptr)));
  m.keep_alive(keepAlive);
}

// How a reply goes out, fixed by the request.
struct ReplyMode {
  bool isHead = false;
  unsigned version = 11;
  bool keepAlive = true;
  net::thread_pool* pool = nullptr;  // where the handler ran; the main pool when unset
};

// Writes a whole Beast message within the time its size allows. False when it failed.
template <typename Message>
net::awaitable<bool> writeMessage(Conn& c, Message& msg, uint64_t bodySize) {
  c.stream.expires_after(transferTime(c.st->limits, bodySize + 1024));
  auto [ec, n] = co_await bhttp::async_write(c.stream, msg, kTuple);
  if (ec == beast::error::timeout) c.st->timedOut.Note();
  co_return !ec;
}

// The headers alone: for HEAD, a handler's headOnly reply and the bodyless statuses.
net::awaitable<bool> writeHeadOnly(Conn& c, const Response& resp, ReplyMode mode) {
  bhttp::response<bhttp::empty_body> head;
  fillHeader(head, resp, mode.version, mode.keepAlive);
  if (!bodyless(resp.status)) {
    // The length the body would have. A handler that answered HEAD without a body but
    // named its length keeps that length.
    auto declared = resp.HeaderValue("Content-Length");
    if (resp.Body().empty() && declared) {
      head.set(bhttp::field::content_length, headerSafe(*declared));
    } else {
      head.content_length(resp.Body().size());
    }
  }
  co_return co_await writeMessage(c, head, 0);
}

// The headers, then the file's byte ranges read on the pool chunk by chunk. False when the
// connection must end: a write failed, or the file came up short of what was announced.
net::awaitable<bool> writeFileBody(Conn& c, Response resp, ReplyMode mode, bool sendBody) {
  FileBody& file = *resp.file;
  bhttp::response<bhttp::empty_body> head;
  fillHeader(head, resp, mode.version, mode.keepAlive);
  head.content_length(file.Size());
  if (!co_await writeMessage(c, head, 0)) co_return false;
  if (!sendBody) co_return true;

  std::vector<FileBody::Piece> pieces = std::move(file.pieces);
  if (pieces.empty()) pieces.push_back({"", file.offset, file.length});
  const int fd = file.file ? file.file->fd() : -1;
  std::vector<char> chunk(kFileChunk);
  for (FileBody::Piece& piece : pieces) {
    std::string_view text = piece.text;
    uint64_t off = piece.offset;
    uint64_t left = piece.length;
    do {
      size_t got = 0;
      if (left > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        ssize_t r = co_await onPool<ssize_t>(c.rt.pool(), [&, want] {
          return ::pread(fd, chunk.data(), want, static_cast<off_t>(off));
        });
        if (r <= 0) co_return false;  // the file shrank or failed under us
        got = static_cast<size_t>(r);
      }
      std::array<net::const_buffer, 2> bufs = {net::buffer(text), net::buffer(chunk.data(), got)};
      c.stream.expires_after(transferTime(c.st->limits, text.size() + got));
      auto [wec, wn] = co_await net::async_write(c.stream, bufs, kTuple);
      if (wec == beast::error::timeout) c.st->timedOut.Note();
      if (wec) co_return false;
      text = {};
      off += got;
      left -= got;
    } while (left > 0);
  }
  co_return true;
}

// An in-memory body, typed by sniffing when the handler named no type.
net::awaitable<bool> writeBuffered(Conn& c, Response resp, ReplyMode mode) {
  if (resp.shared) {
    // resp, and with it the text, lives until the write is done.
    bhttp::response<bhttp::span_body<const char>> msg;
    fillHeader(msg, resp, mode.version, mode.keepAlive);
    const std::string& text = *resp.shared;
    if (!text.empty() && !resp.HeaderValue("Content-Type")) {
      msg.set(bhttp::field::content_type, DetectContentType(text));
    }
    msg.body() = boost::span<const char>(text.data(), text.size());
    msg.content_length(text.size());
    co_return co_await writeMessage(c, msg, text.size());
  }
  bhttp::response<bhttp::string_body> msg;
  fillHeader(msg, resp, mode.version, mode.keepAlive);
  if (!resp.body.empty() && !resp.HeaderValue("Content-Type")) {
    msg.set(bhttp::field::content_type, DetectContentType(resp.body));
  }
  msg.body() = std::move(resp.body);
  msg.content_length(msg.body().size());
  const uint64_t size = msg.body().size();
  co_return co_await writeMessage(c, msg, size);
}

// One further piece of a streamed body, made on the pool.
struct StreamStep {
  std::string piece;
  int state = -1;  // 1: more follows, 0: the last piece, -1: the body failed
};

// A body made while it is sent (Response::more): chunked for HTTP/1.1, ended by closing the
// connection for HTTP/1.0, and for HEAD made in full to learn its length. False when the
// connection must end.
net::awaitable<bool> writeStreamed(Conn& c, Response resp, ReplyMode mode, bool sendBody) {
  net::thread_pool& pool = mode.pool != nullptr ? *mode.pool : c.rt.pool();
  std::function<bool(std::string*)> more = std::move(resp.more);
  auto pull = [&more] {
    StreamStep s;
    try {
      s.state = more(&s.piece) ? 1 : 0;
    } catch (...) {
      s.state = -1;
    }
    return s;
  };
  std::string piece = std::move(resp.body);
  bhttp::response<bhttp::empty_body> head;
  fillHeader(head, resp, mode.version, mode.keepAlive);
  if (!piece.empty() && !resp.HeaderValue("Content-Type")) {
    head.set(bhttp::field::content_type, DetectContentType(piece));
  }
  if (!sendBody) {
    uint64_t size = piece.size();
    piece = std::string();
    for (bool going = true; going;) {
      StreamStep s = co_await onPool<StreamStep>(pool, pull);
      if (s.state < 0) co_return false;
      size += s.piece.size();
      going = s.state == 1;
    }
    head.content_length(size);
    co_return co_await writeMessage(c, head, 0);
  }

  const bool chunked = mode.version >= 11;
  if (chunked) {
    head.chunked(true);
  } else {
    head.keep_alive(false);
  }
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  c.stream.expires_after(transferTime(c.st->limits, 1024));
  auto [hec, hn] = co_await bhttp::async_write_header(c.stream, sr, kTuple);
  if (hec == beast::error::timeout) c.st->timedOut.Note();
  if (hec) co_return false;
  for (bool going = true;;) {
    if (!piece.empty()) {
      c.stream.expires_after(transferTime(c.st->limits, piece.size() + 64));
      error_code wec;
      if (chunked) {
        auto chunk = bhttp::make_chunk(net::buffer(piece));
        auto [ec, n] = co_await net::async_write(c.stream, chunk, kTuple);
        wec = ec;
      } else {
        auto [ec, n] = co_await net::async_write(c.stream, net::buffer(piece), kTuple);
        wec = ec;
      }
      if (wec == beast::error::timeout) c.st->timedOut.Note();
      if (wec) co_return false;
    }
    if (!going) break;
    piece = std::string();  // sent: not held while the next piece is made
    StreamStep s = co_await onPool<StreamStep>(pool, pull);
    if (s.state < 0) co_return false;  // the client sees the body cut short
    piece = std::move(s.piece);
    going = s.state == 1;
  }
  more = nullptr;
  if (!chunked) {
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  c.stream.expires_after(transferTime(c.st->limits, 64));
  auto last = bhttp::make_chunk_last();
  auto [lec, ln] = co_await net::async_write(c.stream, last, kTuple);
  if (lec == beast::error::timeout) c.st->timedOut.Note();
  co_return !lec;
}

// Writes resp in the form it calls for. Returns false when the connection must end.
net::awaitable<bool> writeResponse(Conn& c, Response resp, ReplyMode mode) {
  const bool sendBody = !mode.isHead && !resp.headOnly && !bodyless(resp.status);
  if (resp.file && !bodyless(resp.status)) {
    co_return co_await writeFileBody(c, std::move(resp), mode, sendBody);
  }
  if (resp.more && !bodyless(resp.status)) {
    co_return co_await writeStreamed(c, std::move(resp), mode, sendBody);
  }
  if (!sendBody) co_return co_await writeHeadOnly(c, resp, mode);
  co_return co_await writeBuffered(c, std::move(resp), mode);
}

// Sends an error reply on a connection that cannot go on, then closes it gently.
net::awaitable<void> failConnection(Conn& c, Response reply) {
  bool ok = co_await writeResponse(c, std::move(reply), ReplyMode{false, 11, false});
  if (!ok) co_return;
  error_code ignored;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  c.buf.clear();
  size_t drained = 0;
  std::array<char, 16 * 1024> sink;
  c.stream.expires_after(c.st->limits.head);
  while (drained < kMaxDrainBytes) {
    auto [ec, n] = co_await c.stream.async_read_some(net::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
}

net::awaitable<void> failConnection(Conn& c, int status, std::string_view msg) {
  Response reply = ErrorReply(status, msg);
  co_await failConnection(c, std::move(reply));
}

// Answers a read error of the head or the body as the error calls for; the connection
// then ends.
net::awaitable<void> failRead(Conn& c, const error_code& ec) {
  if (ec == beast::error::timeout) {
    c.st->timedOut.Note();
  } else if (ec == bhttp::error::body_limit) {
    c.st->tooLarge.Note();
    co_await failConnection(c, 413, "request body too large");
  } else if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    co_await failConnection(c, 431, "431 Request Header Fields Too Large");
  } else if (isParseError(ec)) {
    co_await failConnection(c, 400, "400 Bad Request");
  }
}

// Reads more of a request head into the buffer, within its deadline. False when the
// connection is to end; any reply it called for has been sent.
net::awaitable<bool> readMoreHead(Conn& c) {
  if (c.buf.size() >= kMaxHeadBytes) {
    co_await failConnection(c, 431, "431 Request Header Fields Too Large");
    co_return false;
  }
  auto space = c.buf.prepare(std::min<size_t>(4096, kMaxHeadBytes - c.buf.size()));
  auto [ec, n] = co_await c.stream.async_read_some(space, kTuple);
  if (ec == beast::error::timeout) c.st->timedOut.Note();
  if (ec) co_return false;
  c.buf.commit(n);
  co_return true;
}

// The checks of a whole head that the parser does not make (see CheckHead), and the
// parser's reading of the framing held against them. False when the connection is to end;
// the 400 has been sent.
net::awaitable<bool> checkFraming(Conn& c, const internal::HeadFraming& framing,
                                  const Parser& parser) {
  // The parser reads a head without either as a body of length 0.
  const bool agrees =
      framing.refusal.empty() && framing.chunked == parser.chunked() &&
      (framing.chunked || framing.length.value_or(0) == parser.content_length().value_or(0));
  if (agrees) co_return true;
  c.st->badHead.Note();
  co_await failConnection(c, 400, "400 Bad Request");
  co_return false;
}

// Waits (at most the idle time) for a request to begin, then reads its head (at most the
// head time). False when the connection is to end; any reply it called for has been sent.
net::awaitable<bool> readHead(Conn& c, Parser& parser) {
  if (c.buf.size() == 0) {
    c.stream.expires_after(c.st->limits.idle);
    auto space = c.buf.prepare(4096);
    auto [ec, n] = co_await c.stream.async_read_some(space, kTuple);
    // A kept-alive connection that ends its idle time after answering is ordinary (browsers
    // keep them longer); only one that never sent a request is worth a line.
    if (ec == beast::error::timeout && !c.served) c.st->timedOut.Note();
    if (ec) co_return false;
    c.buf.commit(n);
  }
  // Chosen to make room for another connection while it waited: it ends unanswered, as
  // a kept-alive connection closed by its idle time does.
  if (!c.st->connections.Busy(c.slot.entry())) co_return false;

  // The whole head is in the buffer before the parser sees it, so that the raw lines can
  // be checked (a folded line leaves no trace in the parsed fields).
  c.stream.expires_after(c.st->limits.head);
  size_t searched = 0;
  size_t end = 0;
  for (;;) {
    const auto data = c.buf.cdata();
    const std::string_view have(static_cast<const char*>(data.data()), data.size());
    end = internal::HeadEnd(have, searched);
    if (end != 0) break;
    searched = have.size();
    if (!co_await readMoreHead(c)) co_return false;
  }
  const auto data = c.buf.cdata();
  const internal::HeadFraming framing =
      internal::CheckHead(std::string_view(static_cast<const char*>(data.data()), end));

  auto [ec, n] = co_await bhttp::async_read_header(c.stream, c.buf, parser, kTuple);
  if (ec) {
    co_await failRead(c, ec);
    co_return false;
  }
  co_return co_await checkFraming(c, framing, parser);
}

// Reads the body within the route's bound, the shared budget and the least rate. False
// when the connection is to end; any reply it called for has been sent.
net::awaitable<bool> readBody(Conn& c, Parser& parser, uint64_t maxBody,
                              BodyReservation& reserved) {
  if (parser.is_done()) co_return true;
  const auto declared = parser.content_length();
  if (declared && *declared > maxBody) {
    c.st->tooLarge.Note();
    co_await failConnection(c, 413, "request body too large");
    co_return false;
  }
  // A declared length is held at once, so the refusal comes before any byte is read; a
  // chunked body is held as it grows.
  if (declared && !reserved.GrowTo(*declared)) {
    c.st->bodiesFull.Note();
    Response busy = ErrorReply(503, "503 Service Unavailable");
    busy.SetHeader("Retry-After", "1");
    co_await failConnection(c, std::move(busy));
    co_return false;
  }
  parser.body_limit(maxBody);  // bounds a chunked body as it arrives

  const auto& head = parser.get();
  auto expect = head.find(bhttp::field::expect);
  if (expect != head.end() && internal::EqualFold(expect->value(), "100-continue") &&
      head.version() >= 11) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    c.stream.expires_after(c.st->limits.head);
    auto [cec, cn] = co_await net::async_write(c.stream, net::buffer(kContinue), kTuple);
    if (cec) co_return false;
  }

  const Clock::time_point start = Clock::now();
  while (!parser.is_done()) {
    const uint64_t have = parser.get().body().size();
    c.stream.expires_at(start + transferTime(c.st->limits, have));
    auto [ec, n] = co_await bhttp::async_read_some(c.stream, c.buf, parser, kTuple);
    if (ec) {
      co_await failRead(c, ec);
      co_return false;
    }
    if (!declared && !reserved.GrowTo(parser.get().body().size())) {
      c.st->bodiesFull.Note();
      Response busy = ErrorReply(503, "503 Service Unavailable");
      busy.SetHeader("Retry-After", "1");
      co_await failConnection(c, std::move(busy));
      co_return false;
    }
  }
  co_return true;
}

Request makeRequest(const bhttp::request<bhttp::string_body>& m) {
  Request req;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  req.headers.reserve(static_cast<size_t>(std::distance(m.begin(), m.end())));
  for (const auto& f : m)
    req.headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
  return req;
}

Response callHandler(const Handler& h, const Request& req) {
  try {
    return h(req);
  } catch (const std::exception& e) {
    TM_LOG("[http] handler for {} failed: {}", req.path, e.what());
  } catch (...) {
    TM_LOG("[http] handler for {} failed", req.path);
  }
  return ErrorReply(500, "500 Internal Server Error");
}

Response callDeferred(const Deferred& d, const Request& req) {
  try {
    return d.work();
  } catch (const std::exception& e) {
    TM_LOG("[http] handler for {} failed: {}", req.path, e.what());
  } catch (...) {
    TM_LOG("[http] handler for {} failed", req.path);
  }
  return ErrorReply(500, "500 Internal Server Error");
}

// Runs d.work through d.post and resumes the calling coroutine on its own executor with
// the reply; no thread waits meanwhile.
net::awaitable<Response> runDeferred(const std::shared_ptr<const Deferred>& d, const Request& req) {
  auto initiate = [&d, &req](auto handler) {
    auto home = net::prefer(net::get_associated_executor(handler),
                            net::execution::outstanding_work.tracked);
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    d->post([d, &req, shared, home] {
      Response result = callDeferred(*d, req);
      net::post(home, [shared, result = std::move(result)]() mutable {
        std::move (*shared)(std::move(result));
      });
    });
  };
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Response)>(
      initiate, net::use_awaitable);
}

// The upgrade route's verdict: nullopt when it takes the connection.
std::optional<Response> checkUpgrade(const UpgradeRoute& route, const Request& req) {
  try {
    return route.check(req);
  } catch (const std::exception& e) {
    TM_LOG("[http] upgrade check for {} failed: {}", req.path, e.what());
  }
  return ErrorReply(500, "500 Internal Server Error");
}

// Sends the reply and readies the connection for the next request. True when it may go on.
net::awaitable<bool> finishRequest(Conn& c, Response resp, ReplyMode mode) {
  if (auto conn = resp.HeaderValue("Connection"); conn && internal::EqualFold(*conn, "close")) {
    mode.keepAlive = false;
  }
  if (!co_await writeResponse(c, std::move(resp), mode)) co_return false;
  c.served = true;
  if (!mode.keepAlive) {
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  c.st->connections.Idle(c.slot.entry());
  co_return true;
}

// The request of a parsed head, or nullopt (the 400 sent) for a target that names no path.
net::awaitable<std::optional<Request>> headRequest(Conn& c, const Parser& parser) {
  Request req = makeRequest(parser.get());
  req.remoteAddr = c.remoteAddr;
  if (internal::ParseTarget(req.target, &req.path, &req.rawQuery)) co_return req;
  co_await failConnection(c, 400, "400 Bad Request");
  co_return std::nullopt;
}

// The head check's refusal, sent. A refused request's body is never read into the budget:
// when it has one, the connection ends after the reply (which drains a little of it so
// that the reply is not lost to a reset). True when the connection may go on.
net::awaitable<bool> refuseHead(Conn& c, const Parser& parser, Response refusal, ReplyMode mode) {
  const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
  if (hasBody) {
    co_await failConnection(c, std::move(refusal));
    co_return false;
  }
  co_return co_await finishRequest(c, std::move(refusal), mode);
}

// Runs the route's handler on its pool, and any work it defers, for the reply.
net::awaitable<Response> runHandler(Conn& c, const Mux::Match& match, const Request& req,
                                    ReplyMode& mode) {
  const Handler* h = match.handler;
  net::thread_pool& pool = match.isolated ? c.rt.isolatedPool() : c.rt.pool();
  mode.pool = &pool;
  Response resp = co_await onPool<Response>(pool, [h, &req] {
    Response r = callHandler(*h, req);
    CompressJSON(req, &r);
    return r;
  });
  if (resp.deferred) {
    while (resp.deferred) {
      std::shared_ptr<const Deferred> deferred = std::move(resp.deferred);
      resp = co_await runDeferred(deferred, req);
    }
    CompressJSON(req, &resp);
  }
  co_return resp;
}

// Serves one request. False when the connection has ended or been taken over.
net::awaitable<bool> serveRequest(Conn& c) {
  Parser parser;
  parser.header_limit(kMaxHeadBytes);
  // Until the route is known, only the largest bound of any route applies.
  parser.body_limit(kMaxBodyLimit);
  if (!co_await readHead(c, parser)) co_return false;
  std::optional<Request> head = co_await headRequest(c, parser);
  if (!head) co_return false;
  Request& req = *head;

  Mux::Match match = c.mux.Route(req);
  ReplyMode mode{req.method == "HEAD", parser.get().version(), parser.get().keep_alive()};
  if (!match.reply) {
    if (std::optional<Response> refusal = c.mux.CheckHead(req)) {
      co_return co_await refuseHead(c, parser, std::move(*refusal), mode);
    }
  }

  BodyReservation reserved(*c.st);
  if (!co_await readBody(c, parser, match.maxBody, reserved)) co_return false;
  Response resp;
  if (match.reply) {
    resp = std::move(*match.reply);
  } else if (match.upgrade) {
    req.body = parser.get().body();
    std::optional<Response> refusal = checkUpgrade(*match.upgrade, req);
    if (!refusal) {
      // A taken-over connection keeps no deadline and no place among HTTP connections;
      // descriptors still bound it at accept time.
      c.stream.expires_never();
      c.slot.Release();
      match.upgrade->takeover(std::move(c.stream), parser.release());
      co_return false;
    }
    resp = std::move(*refusal);
  } else {
    req.body = std::move(parser.get().body());
    resp = co_await runHandler(c, match, req, mode);
  }
  // The body is done with once the handler has answered; its share goes back before the
  // reply is written, so a client that has its reply finds the share free.
  req.body = std::string();
  reserved.Release();
  co_return co_await finishRequest(c, std::move(resp), mode);
}

// Serves requests until the connection ends or is taken over.
net::awaitable<void> serveConnection(Runtime& rt, const Mux& mux, std::shared_ptr<ServerState> st,
                                     beast::tcp_stream stream, std::string remoteAddr,
                                     std::shared_ptr<ConnectionTable::Entry> entry) {
  ServerState& state = *st;
  Conn c{rt,
         mux,
         std::move(st),
         std::move(stream),
         std::move(remoteAddr),
         {},
         ConnectionSlot(state, std::move(entry))};
  // A connection chosen to make room before it started ends here.
  if (!state.connections.Attach(c.slot.entry(), &c.stream)) co_return;
  while (co_await serveRequest(c)) {
  }
}

// --- Listening --------------------------------------------------------------------------

Status openAcceptor(tcp::acceptor& acc, std::string_view addr) {
  Result<tallowmarch::net::BoundSocket> bound =
      tallowmarch::net::Listen(tallowmarch::net::Transport::kTCP, addr);
  if (!bound.ok()) return bound.error();
  error_code ec;
  acc.assign(bound.value().ipv6 ? tcp::v6() : tcp::v4(), bound.value().fd, ec);
  if (ec) {
    ::close(bound.value().fd);
    return Error("listen tcp " + std::string(addr) + ": " + ec.message());
  }
  return Status::OK();
}

// Accept failures that say nothing about the listening socket itself: a connection that
// died in the queue, or the process out of descriptors or memory for a moment.
bool temporaryAcceptError(const error_code& ec) {
  if (ec == net::error::connection_aborted || ec == net::error::try_again ||
      ec == net::error::interrupted || ec == net::error::no_buffer_space ||
      ec == net::error::no_memory || ec == net::error::no_descriptors ||
      ec == net::error::network_down || ec == net::error::network_unreachable ||
      ec == net::error::host_unreachable || ec == net::error::no_protocol_option ||
      ec == net::error::operation_not_supported || ec == net::error::no_permission) {
    return true;
  }
  int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == ENFILE || v == EPROTO || v == EHOSTDOWN || v == ENONET);
}

// The address a connection is counted under: an IPv4 address (also one mapped into IPv6)
// as it is, an IPv6 one by its /64 prefix, which is what one site is usually given.
std::string addressKey(const net::ip::address& a) {
  if (a.is_v4()) return a.to_string();
  net::ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
  }
  net::ip::address_v6::bytes_type b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return net::ip::address_v6(b).to_string() + "/64";
}

// The soft limit of open files, or a large number when there is none.
int softDescriptorLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
    return std::numeric_limits<int>::max();
  }
  return static_cast<int>(rl.rlim_cur);
}

}  // namespace

struct Server::Impl {
  Impl(Runtime& r, const Mux& m, const internal::ServerLimits& limits)
      : rt(r),
        mux(m),
        st(std::make_shared<ServerState>(limits)),
        strand(net::make_strand(r.io())),
        acceptor(strand) {}

  Runtime& rt;
  const Mux& mux;
  std::shared_ptr<ServerState> st;
  net::strand<net::io_context::executor_type> strand;
  tcp::acceptor acceptor;  // used on strand only
  uint16_t port = 0;

  Mutex mu;
  CondVar cv;
  bool done TM_GUARDED_BY(mu) = false;  // the accept loop has returned
  Status result TM_GUARDED_BY(mu);
  bool closeAsked = false;  // used on strand only

  // The accept loop's outcome, once it returned.
  Status waitDone() TM_EXCLUDES(mu) {
    MutexLock lock(&mu);
    while (!done) cv.Wait(&mu);
    return result;
  }

  net::awaitable<Status> acceptLoop() {
    std::chrono::milliseconds backoff{0};
    for (;;) {
      auto connStrand = net::make_strand(rt.io());
      auto [ec, sock] = co_await acceptor.async_accept(connStrand, kTuple);
      if (ec) {
        if (closeAsked || ec == net::error::operation_aborted)
          co_return Error("http: Server closed");
        if (!temporaryAcceptError(ec)) co_return Error("accept tcp: " + ec.message());
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        TM_LOG("[http] accept: {}; retrying in {} ms", ec.message(), backoff.count());
        // Out of descriptors: an idle connection gives its own back for the next accept.
        if (ec == net::error::no_descriptors) {
          if (std::shared_ptr<ConnectionTable::Entry> victim = st->connections.EvictOldest()) {
            st->evicted.Note();
            co_await ConnectionTable::Close(std::move(victim));
          }
        }
        net::steady_timer timer(strand, backoff);
        co_await timer.async_wait(kTuple);
        continue;
      }
      backoff = std::chrono::milliseconds(0);
      co_await admit(std::move(sock));
    }
  }

  // Counts an accepted connection in and starts serving it, or closes it at once.
  net::awaitable<void> admit(tcp::socket sock) {
    error_code ignored;
    error_code aec;
    const tcp::endpoint peer = sock.remote_endpoint(aec);
    const std::string remoteAddr = aec ? std::string() : peer.address().to_string();
    // The kernel hands out the lowest free descriptor, so a number at the ceiling means
    // that every descriptor below it is taken: the reserve above it stays for storage,
    // files and the log, and an idle connection makes room for this one.
    const bool crowded = sock.native_handle() >= st->descriptorCeiling;
    auto ex = sock.get_executor();
    std::shared_ptr<ConnectionTable::Entry> victim;
    std::shared_ptr<ConnectionTable::Entry> entry = st->connections.Admit(
        aec ? std::string() : addressKey(peer.address()), ex, st->limits.maxPerAddress,
        st->limits.maxConnections, crowded, &victim);
    if (!entry) {
      sock.close(ignored);
      st->refused.Note();
      co_return;
    }
    if (victim) {
      st->evicted.Note();
      co_await ConnectionTable::Close(std::move(victim));
      // The new connection moves into the descriptor the idle one gave back, below the
      // ceiling, so that the reserve stays free.
      if (crowded && !renumber(sock)) {
        st->connections.Leave(*entry);
        st->refused.Note();
        co_return;
      }
    }
    sock.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(sock));
    net::co_spawn(
        ex, serveConnection(rt, mux, st, std::move(stream), remoteAddr, std::move(entry)),
        [](std::exception_ptr e) { TM_LOG_EXCEPTION("[http] connection", e, "unknown failure"); });
  }

  // Gives sock the lowest free descriptor. False (sock closed) when that failed.
  static bool renumber(tcp::socket& sock) {
    error_code ec;
    const tcp::endpoint local = sock.local_endpoint(ec);
    if (ec) return false;
    int fd = sock.release(ec);
    if (ec) return false;
    const int low = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (low >= 0 && low < fd) {
      ::close(fd);
      fd = low;
    } else if (low >= 0) {
      ::close(low);
    }
    sock.assign(local.protocol(), fd, ec);
    if (ec) ::close(fd);
    return !ec;
  }
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<Server>> Server::Start(Runtime& rt, std::string_view addr, const Mux& mux) {
  return internal::StartServer(rt, addr, mux, internal::ServerLimits{});
}

Result<std::unique_ptr<Server>> internal::StartServer(Runtime& rt, std::string_view addr,
                                                      const Mux& mux, const ServerLimits& limits) {
  using Impl = Server::Impl;
  auto impl = std::make_shared<Impl>(rt, mux, limits);
  const int fileLimit = limits.descriptorLimit > 0 ? limits.descriptorLimit : softDescriptorLimit();
  impl->st->descriptorCeiling = std::max(fileLimit - std::max(limits.reservedDescriptors, 0), 1);
  if (Status s = openAcceptor(impl->acceptor, addr); !s.ok()) return s.error();
  error_code ec;
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return Error("listen tcp " + std::string(addr) + ": " + ec.message());
  impl->port = local.port();

  rt.Start();
  std::shared_ptr<Impl> p = impl;
  net::co_spawn(p->strand, p->acceptLoop(), [p](std::exception_ptr e, Status st) {
    if (e) st = Error("http: accept loop failed");
    MutexLock lock(&p->mu);
    p->result = std::move(st);
    p->done = true;
    p->cv.SignalAll();
  });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  Close();
  (void)impl_->waitDone();  // the outcome is Wait's to report
}

uint16_t Server::port() const { return impl_->port; }

Status Server::Wait() { return impl_->waitDone(); }

void Server::Close() {
  std::shared_ptr<Impl> p = impl_;
  net::post(p->strand, [p] {
    p->closeAsked = true;
    error_code ignored;
    p->acceptor.close(ignored);
  });
}

Status ListenAndServe(Runtime& rt, std::string_view addr, const Mux& mux,
                      const ServerOptions& options) {
  internal::ServerLimits limits;
  limits.maxPerAddress = std::max<size_t>(options.maxConnectionsPerAddress, 1);
  auto server = internal::StartServer(rt, addr, mux, limits);
  if (!server.ok()) return server.error();
  return server.value()->Wait();
}

}  // namespace tallowmarch::http
