// The scrape endpoint: serves a registry's families in the exposition format
// and with the compression that the request's Accept and Accept-Encoding
// headers choose.
#ifndef TALLOWMARCH_PLATFORM_METRICS_SCRAPE_H_
#define TALLOWMARCH_PLATFORM_METRICS_SCRAPE_H_

#include "platform/http/http.h"
#include "platform/metrics/metrics.h"

namespace tallowmarch::metrics {

// The handler for DefaultRegistry(), for any method. It reports on itself in
// that registry: promhttp_metric_handler_requests_in_flight is raised on entry
// and lowered once the body is made (or dropped), and
// promhttp_metric_handler_requests_total{code} counts each reply by status once
// the reply's head is built (the series "200", "500" and
// "503" exist from the start, at 0). Logs nothing.
http::Handler ScrapeHandler();

// A handler serving `registry` without self-instrumentation; the registry must
// outlive it. Replies 200 with the body in the negotiated format
// ("Content-Encoding: gzip" when compressed). A body beyond 1 MiB is not held
// whole: the reply carries its beginning and makes the rest family by family
// while it is sent (Response::more), one such step at a time across all
// scrapes; the bytes are those the whole body would have. When gathering fails it replies
// 500, "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", with the
// body "An error has occurred while serving metrics:\n\n<error>\n".
http::Handler HandlerFor(const Registry& registry);

}  // namespace tallowmarch::metrics

#endif  // TALLOWMARCH_PLATFORM_METRICS_SCRAPE_H_
