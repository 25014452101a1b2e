// The Sender: a libcurl multi handle on a thread of its own, and what a finished transfer means.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "server/alerts/delivery/curl_api.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/delivery/delivery_internal.h"

namespace tallowmarch::delivery {
namespace {

// Enough of a reply's body for an error's reason; the rest is read and dropped.
constexpr size_t kMaxResponseBody = 4096;
constexpr size_t kMaxDetail = 300;
// A receiver's Retry-After beyond a day is taken as a day.
constexpr int64_t kMaxRetryAfter = 24 * 3600;
constexpr int kPollMillis = 1000;

const char* const kStopped = "sender stopped";

bool isURLChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool endsURL(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || std::strchr("\"'<>`", c) != nullptr;
}

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t len = size * n;
  if (out->size() < kMaxResponseBody) {
    out->append(data, std::min(len, kMaxResponseBody - out->size()));
  }
  return len;
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

size_t readUpload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t len = std::min(size * n, up->data.size() - up->pos);
  std::memcpy(buf, up->data.data() + up->pos, len);
  up->pos += len;
  return len;
}

bool giveUpCode(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_LOGIN_DENIED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_TOO_MANY_REDIRECTS:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string Scrub(std::string_view text, const std::vector<std::string>& secrets) {
  std::string s(text);
  std::vector<std::string> sorted = secrets;
  // Longer first, so that a secret holding another is replaced whole.
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& secret : sorted) {
    if (secret.empty()) continue;
    for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at)) {
      s.replace(at, secret.size(), kMasked);
      at += kMasked.size();
    }
  }
  // A URL in an error text keeps its scheme and host only: its path, query and user part may
  // be what makes it secret.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t sep = s.find("://", i);
    if (sep == std::string::npos) {
      out.append(s, i, std::string::npos);
      break;
    }
    size_t schemeStart = sep;
    while (schemeStart > i && isURLChar(s[schemeStart - 1])) schemeStart--;
    out.append(s, i, sep + 3 - i);
    size_t end = sep + 3;
    while (end < s.size() && !endsURL(s[end])) end++;
    std::string_view rest = std::string_view(s).substr(sep + 3, end - sep - 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t atSign = authority.rfind('@'); atSign != std::string_view::npos) {
      authority = authority.substr(atSign + 1);
    }
    out.append(authority);
    if (authority.size() < rest.size()) out.append("/...");
    i = end;
  }
  if (out.size() > kMaxDetail) {
    size_t cutAt = kMaxDetail;
    while (cutAt > 0 && (static_cast<unsigned char>(out[cutAt]) & 0xC0) == 0x80) cutAt--;
    out.resize(cutAt);
  }
  return out;
}

SendResult Classify(const Request& req, int curlCode, long responseCode, int64_t retryAfter,
                    std::string_view errorText, std::string_view responseBody) {
  SendResult r;
  r.retryAfterSec = std::clamp<int64_t>(retryAfter, 0, kMaxRetryAfter);
  auto code = static_cast<CURLcode>(curlCode);
  if (code != CURLE_OK) {
    std::string text(errorText);
    if (text.empty()) {
      Result<const CurlApi*> curl = LoadCurl();
      text = curl.ok() ? curl.value()->easy_strerror(code) : fmt::format("curl error {}", curlCode);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (req.smtp && responseCode >= 400 && responseCode < 600) {
      r.outcome = responseCode < 500 ? Outcome::kRetry : Outcome::kGiveUp;
      r.detail = Scrub(fmt::format("SMTP {}: {}", responseCode, text), req.secrets);
    } else {
      r.outcome = giveUpCode(code) ? Outcome::kGiveUp : Outcome::kRetry;
      r.detail = Scrub(text, req.secrets);
    }
    return r;
  }
  if (req.smtp) {
    r.outcome = Outcome::kDelivered;
    r.detail = fmt::format("SMTP {}: accepted", responseCode);
    return r;
  }
  r.detail = fmt::format("HTTP {}", responseCode);
  if (responseCode >= 200 && responseCode < 300) {
    r.outcome = Outcome::kDelivered;
  } else if (responseCode == 429 || (responseCode >= 500 && responseCode < 600)) {
    r.outcome = Outcome::kRetry;
  } else if (responseCode >= 300 && responseCode < 400) {
    r.outcome = Outcome::kGiveUp;
    r.detail += ": redirects are not followed; set the final URL in the channel";
  } else if (responseCode >= 400 && responseCode < 500) {
    r.outcome = Outcome::kGiveUp;
  } else {
    r.outcome = Outcome::kRetry;
    r.detail += ": unexpected status";
  }
  if (req.telegram && r.outcome != Outcome::kDelivered) {
    // {"ok":false,"error_code":429,"description":"...","parameters":{"retry_after":N}}
    Result<json::Value> v = json::Parse(responseBody, json::ParseMode::kWhole);
    if (v.ok() && v.value().kind == json::Kind::kObject) {
      for (const json::Member& m : v.value().members) {
        if (m.key == "description" && m.value.kind == json::Kind::kString) {
          r.detail = Scrub(r.detail + ": " + m.value.text, req.secrets);
        }
        if (m.key == "parameters" && m.value.kind == json::Kind::kObject && r.retryAfterSec == 0) {
          for (const json::Member& pm : m.value.members) {
            if (pm.key != "retry_after") continue;
            int64_t n = 0;
            json::FieldReader fr;
            fr.Read(pm.value, &n);
            if (fr.status().ok()) r.retryAfterSec = std::clamp<int64_t>(n, 0, kMaxRetryAfter);
          }
        }
      }
    }
  }
  if (r.retryAfterSec > 0) r.detail += fmt::format(" (retry after {} s)", r.retryAfterSec);
  return r;
}

namespace {

struct Job {
  std::optional<Request> req;
  std::string error;   // when !req: why the channel cannot send
  bool retry = false;  // when !req: the error is this process's (no libcurl), not the channel's
  std::function<void(const SendResult&)> done;
};

// One transfer in flight; owned by the sender's thread.
struct Transfer {
  explicit Transfer(const CurlApi& c) : curl(c) {}
  const CurlApi& curl;
  Request req;
  std::function<void(const SendResult&)> done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* rcpt = nullptr;
  Upload upload;
  std::string response;
  char errorBuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl.easy_cleanup(easy);
    curl.slist_free_all(headers);
    curl.slist_free_all(rcpt);
  }
};

void finishWith(const std::function<void(const SendResult&)>& done, Outcome outcome,
                std::string detail) {
  SendResult r;
  r.outcome = outcome;
  r.detail = std::move(detail);
  if (done) done(r);
}

}  // namespace

// Thread safety: Send and the destructor from any thread; everything below "sender thread
// only" is touched by run() alone.
//
// The thread starts at the first send, and the multi handle is made on it once libcurl is
// loaded (LoadCurl, called by Send): a server without an alert channel never has libcurl and
// the TLS libraries behind it in memory. Until then the thread waits on cv; afterwards in
// curl_multi_poll, woken by curl_multi_wakeup.
struct Sender::Impl {
  explicit Impl(const SenderOptions& o) : options(o) {}

  ~Impl() {
    CURLM* m = nullptr;
    {
      MutexLock lock(&mu);
      stopping = true;
      if (!thread.joinable()) return;  // never sent anything
      m = multi;
    }
    if (m != nullptr) curl->multi_wakeup(m);
    cv.SignalAll();
    thread.join();
    if (multi != nullptr) curl->multi_cleanup(multi);
  }

  bool send(Job job) {
    CURLM* m = nullptr;
    {
      MutexLock lock(&mu);
      if (stopping || queue.size() >= options.queueCapacity) return false;
      if (!thread.joinable()) thread = std::thread([this] { run(); });
      queue.push_back(std::move(job));
      m = multi;
    }
    if (m != nullptr) {
      curl->multi_wakeup(m);
    } else {
      cv.Signal();
    }
    return true;
  }

  // Makes the multi handle once libcurl is loaded; false while it is not.
  bool ensureMultiLocked() TM_REQUIRES(mu) {
    if (multi != nullptr) return true;
    Result<const CurlApi*> loaded = LoadCurl();
    if (!loaded.ok()) return false;
    curl = loaded.value();
    multi = curl->multi_init();
    if (multi == nullptr) TM_FATAL("[delivery] curl_multi_init failed");
    return true;
  }

  void run() {
    for (;;) {
      std::vector<Job> starting;
      bool ready = false;
      {
        MutexLock lock(&mu);
        if (stopping) break;
        // A job that needs libcurl was queued only after Send loaded it.
        for (const Job& job : queue) {
          if (job.req) {
            ready = ensureMultiLocked();
            break;
          }
        }
        ready = ready || multi != nullptr;
        while (!queue.empty() &&
               inFlight.size() + starting.size() < static_cast<size_t>(options.maxInFlight)) {
          starting.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      for (Job& job : starting) start(std::move(job));
      if (!ready) {
        MutexLock lock(&mu);
        while (!stopping && queue.empty()) cv.Wait(&mu);
        continue;
      }
      int running = 0;
      curl->multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl->multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      bool more = false;
      {
        MutexLock lock(&mu);
        more = !queue.empty() && inFlight.size() < static_cast<size_t>(options.maxInFlight);
      }
      if (!more) curl->multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
    }
    // Abandon what is left: the engine sends it again later, which at-least-once allows.
    for (auto& [easy, t] : inFlight) {
      curl->multi_remove_handle(multi, easy);
      finishWith(t->done, Outcome::kRetry, kStopped);
    }
    inFlight.clear();
    std::deque<Job> left;
    {
      MutexLock lock(&mu);
      left.swap(queue);
    }
    for (Job& job : left) finishWith(job.done, Outcome::kRetry, kStopped);
  }

  void start(Job job) {
    if (!job.req) {
      finishWith(job.done, job.retry ? Outcome::kRetry : Outcome::kGiveUp, job.error);
      return;
    }
    auto t = std::make_unique<Transfer>(*curl);
    t->req = std::move(*job.req);
    t->done = std::move(job.done);
    t->easy = curl->easy_init();
    if (t->easy == nullptr) {
      finishWith(t->done, Outcome::kRetry, "curl_easy_init failed");
      return;
    }
    CURL* e = t->easy;
    const Request& req = t->req;
    curl->easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(e, CURLOPT_ERRORBUFFER, t->errorBuf);
    curl->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                      static_cast<long>(options.connectTimeout.count()));
    curl->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    curl->easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (!req.caFile.empty()) curl->easy_setopt(e, CURLOPT_CAINFO, req.caFile.c_str());
    if (req.smtp) {
      curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
      curl->easy_setopt(e, CURLOPT_MAIL_FROM, req.mailFrom.c_str());
      for (const std::string& r : req.rcpt) t->rcpt = curl->slist_append(t->rcpt, r.c_str());
      curl->easy_setopt(e, CURLOPT_MAIL_RCPT, t->rcpt);
      curl->easy_setopt(e, CURLOPT_USE_SSL,
                        static_cast<long>(req.requireTLS ? CURLUSESSL_ALL : CURLUSESSL_NONE));
      if (!req.username.empty()) curl->easy_setopt(e, CURLOPT_USERNAME, req.username.c_str());
      if (!req.password.empty()) curl->easy_setopt(e, CURLOPT_PASSWORD, req.password.c_str());
      t->upload.data = req.body;
      curl->easy_setopt(e, CURLOPT_UPLOAD, 1L);
      curl->easy_setopt(e, CURLOPT_READFUNCTION, readUpload);
      curl->easy_setopt(e, CURLOPT_READDATA, &t->upload);
      curl->easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    } else {
      curl->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
      curl->easy_setopt(e, CURLOPT_POST, 1L);
      curl->easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      for (const std::string& h : req.headers) {
        t->headers = curl->slist_append(t->headers, h.c_str());
      }
      curl->easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
      curl->easy_setopt(e, CURLOPT_WRITEFUNCTION, collectBody);
      curl->easy_setopt(e, CURLOPT_WRITEDATA, &t->response);
    }
    if (curl->multi_add_handle(multi, e) != CURLM_OK) {
      finishWith(t->done, Outcome::kRetry, "curl_multi_add_handle failed");
      return;
    }
    inFlight.emplace(e, std::move(t));
  }

  void finish(CURL* easy, CURLcode result) {
    auto it = inFlight.find(easy);
    if (it == inFlight.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    inFlight.erase(it);
    curl->multi_remove_handle(multi, easy);
    long responseCode = 0;
    curl->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
    curl_off_t retryAfter = 0;
    curl->easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retryAfter);
    SendResult r = Classify(t->req, result, responseCode, static_cast<int64_t>(retryAfter),
                            t->errorBuf, t->response);
    if (t->done) t->done(r);
  }

  // Constant after construction.
  const SenderOptions options;

  Mutex mu;
  CondVar cv;          // signalled by Send and the destructor while multi is not made
  std::thread thread;  // started under mu by the first Send, joined by the destructor
  std::deque<Job> queue TM_GUARDED_BY(mu);
  bool stopping TM_GUARDED_BY(mu) = false;
  // Set once, under mu, by the sender thread; read without the lock by that thread and by the
  // destructor after the join.
  const CurlApi* curl = nullptr;
  CURLM* multi = nullptr;

  // Sender thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> inFlight;
};

Sender::Sender(int maxInFlight)
    : Sender(std::make_unique<Impl>(SenderOptions{.maxInFlight = std::max(1, maxInFlight)})) {}

Sender::Sender(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Sender::~Sender() = default;

bool Sender::Send(const Channel& ch, const Message& msg,
                  std::function<void(const SendResult&)> done) {
  Job job;
  Result<Request> req = Error("");
  if (Result<const CurlApi*> curl = LoadCurl(); !curl.ok()) {
    // This server's fault, not the channel's: the message waits and is tried again.
    job.retry = true;
    req = Error(curl.error().message());
  } else {
    req = BuildRequest(ch, msg, impl_->options.clock->UnixNow());
  }
  if (req.ok()) {
    job.req = std::move(req).value();
  } else {
    job.error = req.error().message();
  }
  job.done = std::move(done);
  return impl_->send(std::move(job));
}

std::unique_ptr<Sender> SenderAccess::New(const SenderOptions& options) {
  SenderOptions o = options;
  o.maxInFlight = std::max(1, o.maxInFlight);
  return std::unique_ptr<Sender>(new Sender(std::make_unique<Sender::Impl>(o)));
}

}  // namespace tallowmarch::delivery
