#include "platform/metrics/scrape.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

http::Response serve(const Registry& registry, const http::Request& req) {
  Result<std::vector<Family>> families = registry.Gather();
  if (!families.ok()) return gatherError(families.error().message());
  const Format format = NegotiateFormat(http::HeaderList(req, "Accept"));
  const Compression compression = NegotiateCompression(http::HeaderList(req, "Accept-Encoding"));
  std::string body;
  for (const Family& f : families.value()) {
    // A family that cannot be encoded ends the body there, as a broken stream
    // would.
    if (!WriteFamily(f, format.encoding, &body).ok()) break;
  }
  http::Response r;
  r.status = 200;
  r.headers.push_back({"Content-Type", format.ContentType()});
  if (compression == Compression::kGzip) {
    if (Result<std::string> z = Gzip(body); z.ok()) {
      r.headers.push_back({"Content-Encoding", "gzip"});
      body = std::move(z).value();
    }
    // Should compression fail, the body goes out uncompressed and says so by
    // having no Content-Encoding.
  }
  r.body = std::move(body);
  return r;
}

http::Response serveSafely(const Registry& registry, const http::Request& req) {
  try {
    return serve(registry, req);
  } catch (const std::exception& e) {
    return gatherError(e.what());
  }
}

}  // namespace

Registry& DefaultRegistry() { return defaults().registry; }

http::Handler HandlerFor(const Registry& registry) {
  return [&registry](const http::Request& req) { return serveSafely(registry, req); };
}

http::Handler ScrapeHandler() {
  Defaults& d = defaults();
  return [&d](const http::Request& req) {
    d.inFlightGauge->Inc();
    http::Response r = serveSafely(d.registry, req);
    d.inFlightGauge->Dec();
    d.requests->WithLabelValues(std::to_string(r.status)).Inc();
    return r;
  };
}

}  // namespace tallowmarch::metrics
