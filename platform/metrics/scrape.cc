#include "platform/metrics/scrape.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/http/encoding.h"
#include "platform/metrics/collectors.h"
#include "platform/metrics/exposition.h"

namespace tallowmarch::metrics {

namespace {

// The default registry with the scrape endpoint's own families. Created on
// first use and never destroyed, so scrapes and updates during process exit
// stay safe.
struct Defaults {
  Registry registry;
  std::shared_ptr<CounterVec> requests;
  std::shared_ptr<GaugeVec> inFlight;
  Gauge* inFlightGauge = nullptr;
};

void mustRegister(Registry& r, std::shared_ptr<const Collector> c) {
  if (Status s = r.Register(std::move(c)); !s.ok()) {
    // Only fixed, distinct names are registered here; a refusal is a
    // programming error.
    std::fprintf(stderr, "metrics: %s\n", s.error().message().c_str());
    std::abort();
  }
}

Defaults& defaults() {
  static Defaults& d = *[] {
    auto* d = new Defaults();
    d->requests = std::make_shared<CounterVec>("promhttp_metric_handler_requests_total",
                                               "Total number of scrapes by HTTP status code.",
                                               std::vector<std::string>{"code"});
    for (const char* code : {"200", "500", "503"}) d->requests->WithLabelValues(code);
    d->inFlight = std::make_shared<GaugeVec>("promhttp_metric_handler_requests_in_flight",
                                             "Current number of scrapes being served.",
                                             std::vector<std::string>{});
    d->inFlightGauge = &d->inFlight->WithLabelValues();
    mustRegister(d->registry, NewProcessCollector());
    mustRegister(d->registry, NewRuntimeCollector());
    mustRegister(d->registry, d->requests);
    mustRegister(d->registry, d->inFlight);
    return d;
  }();
  return d;
}

http::Response gatherError(std::string_view message) {
  http::Response r;
  r.status = 500;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  r.body = "An error has occurred while serving metrics:\n\n" + std::string(message) + "\n";
  return r;
}

// A body of at most this many bytes goes out whole, with its length, as any reply; a larger
// one goes out while it is made. Every ordinary scrape fits.
constexpr size_t kWholeBodyBytes = 1 << 20;
// What one step of a streamed body makes at least (or the rest): a family at a time, so the
// samples of one family are held at once, never those of the whole registry.
constexpr size_t kStepBytes = 256 * 1024;

// Bodies are made one step at a time across all scrapes, so that however many scrapes run,
// only one family's samples and encoding are being built at any moment.
Mutex& buildMu() {
  static Mutex& mu = *new Mutex();
  return mu;
}

// The exposition of one scrape, made a step at a time: families are gathered one by one,
// encoded and, when the request asked for it, compressed as they come. Calls `done` when
// it is destroyed, whether or not the body was complete. Not thread-safe.
class ScrapeBody {
 public:
  ScrapeBody(Gathering gathering, Encoding encoding, std::unique_ptr<http::GzipStream> gzip,
             std::function<void()> done)
      : gathering_(std::move(gathering)),
        encoding_(encoding),
        gzip_(std::move(gzip)),
        done_(std::move(done)) {}
  ~ScrapeBody() {
    if (done_) done_();
  }
  ScrapeBody(const ScrapeBody&) = delete;
  ScrapeBody& operator=(const ScrapeBody&) = delete;

  // Appends at least `bytes` of the body to *out, or the rest of it; false once the body is
  // complete.
  bool Next(std::string* out, size_t bytes) {
    MutexLock lock(&buildMu());
    const size_t start = out->size();
    while (!complete_ && out->size() - start < bytes) step(out);
    return !complete_;
  }

  // A collector that failed on its turn; nothing more follows.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void step(std::string* out) {
    Result<std::optional<Family>> f = gathering_.Next();
    if (!f.ok()) failure_ = f.error();
    if (!f.ok() || !f.value()) {
      finish(out);
      return;
    }
    const Family& family = *f.value();
    if (!gzip_) {
      // A family that cannot be encoded ends the body there, as a broken stream would.
      if (!WriteFamily(family, encoding_, out).ok()) finish(out);
      return;
    }
    std::string text;
    if (!WriteFamily(family, encoding_, &text).ok()) {
      finish(out);
      return;
    }
    if (!gzip_->Write(text, out).ok()) complete_ = true;  // the stream is broken: cut short
  }

  void finish(std::string* out) {
    if (gzip_) (void)gzip_->Finish(out);
    complete_ = true;
  }

  Gathering gathering_;
  const Encoding encoding_;
  std::unique_ptr<http::GzipStream> gzip_;  // null: uncompressed
  std::function<void()> done_;
  std::optional<Error> failure_;
  bool complete_ = false;
};

// `done` runs once the reply's body has been made or dropped.
http::Response serve(const Registry& registry, const http::Request& req,
                     std::function<void()> done) {
  Result<Gathering> gathering = registry.StartGather();
  if (!gathering.ok()) {
    if (done) done();
    return gatherError(gathering.error().message());
  }
  const Format format = NegotiateFormat(http::HeaderList(req, "Accept"));
  const Compression compression = NegotiateCompression(http::HeaderList(req, "Accept-Encoding"));
  std::unique_ptr<http::GzipStream> gzip;
  if (compression == Compression::kGzip) {
    gzip = std::make_unique<http::GzipStream>();
    // Should compression fail to start, the body goes out uncompressed and says so by
    // having no Content-Encoding.
    if (!gzip->ok()) gzip.reset();
  }
  const bool compressed = gzip != nullptr;
  auto body = std::make_shared<ScrapeBody>(std::move(gathering).value(), format.encoding,
                                           std::move(gzip), std::move(done));
  http::Response r;
  const bool more = body->Next(&r.body, kWholeBodyBytes + 1);
  // Nothing has gone out yet: a collector failing now still gets the error reply.
  if (body->failure()) return gatherError(body->failure()->message());
  r.status = 200;
  r.headers.push_back({"Content-Type", format.ContentType()});
  if (compressed) r.headers.push_back({"Content-Encoding", "gzip"});
  if (more) {
    r.more = [body](std::string* out) { return body->Next(out, kStepBytes); };
  }
  return r;
}

http::Response serveSafely(const Registry& registry, const http::Request& req,
                           std::function<void()> done) {
  try {
    return serve(registry, req, std::move(done));
  } catch (const std::exception& e) {
    return gatherError(e.what());
  }
}

}  // namespace

Registry& DefaultRegistry() { return defaults().registry; }

http::Handler HandlerFor(const Registry& registry) {
  return [&registry](const http::Request& req) { return serveSafely(registry, req, nullptr); };
}

http::Handler ScrapeHandler() {
  Defaults& d = defaults();
  return [&d](const http::Request& req) {
    d.inFlightGauge->Inc();
    // Lowered once the body is made, which for a large one is after this returns.
    auto lower = std::make_shared<std::atomic<bool>>(false);
    auto done = [&d, lower] {
      if (!lower->exchange(true)) d.inFlightGauge->Dec();
    };
    http::Response r = serveSafely(d.registry, req, done);
    // An error reply, or one that threw, made no body that would lower it.
    if (!r.more) done();
    d.requests->WithLabelValues(std::to_string(r.status)).Inc();
    return r;
  };
}

}  // namespace tallowmarch::metrics
