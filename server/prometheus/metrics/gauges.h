// The exporter's per-agent gauges: seven families in the default metrics
// registry, each with the single label "agent" holding the reporting agent's
// host name, that mirror the latest values of every agent's reports.
//
//   tallowmarch_cpu_percent          "cpu_percent"
//   tallowmarch_memory_used_bytes    "memory_used"
//   tallowmarch_memory_total_bytes   "memory_total"
//   tallowmarch_disk_used_bytes      "hdd_used"
//   tallowmarch_disk_total_bytes     "hdd_total"
//   tallowmarch_uptime_seconds       "uptime"
//   tallowmarch_agent_online         1 when "status" is exactly "online", else
//   0
//
// A series appears with its agent's first report that sets it and is never
// removed.
#ifndef TALLOWMARCH_SERVER_PROMETHEUS_METRICS_GAUGES_H_
#define TALLOWMARCH_SERVER_PROMETHEUS_METRICS_GAUGES_H_

namespace tallowmarch::models {
struct AgentMetrics;
}  // namespace tallowmarch::models

namespace tallowmarch::prometheus {

// Creates the seven families and registers them in metrics::DefaultRegistry().
// Call it first thing at start-up; later calls do nothing. Thread-safe. Should
// the registry refuse a family, the process ends with a fatal log line before
// it serves anything.
void RegisterGauges();

// Mirrors one accepted report (m.Hostname non-empty): each of the six value
// gauges whose field the report carries is set for m.Hostname (integers
// converted to the nearest double); a field that is absent leaves its gauge as
// it was. The online gauge is always set. Registers the families first if
// RegisterGauges has not run. Never fails, never blocks on scrapes, safe to
// call from many threads at once.
void Update(const models::AgentMetrics& m);

}  // namespace tallowmarch::prometheus

#endif  // TALLOWMARCH_SERVER_PROMETHEUS_METRICS_GAUGES_H_
