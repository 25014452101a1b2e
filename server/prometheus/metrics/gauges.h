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
// Further families, by the same rules (server time, report readings):
//
//   tallowmarch_agent_last_seen_timestamp_seconds  the server's time of the
//                                    latest report, Unix seconds (always set)
//   tallowmarch_temperature_celsius  "temperature"
//   tallowmarch_network_receive_bytes   "network_rx" (the agent's counter)
//   tallowmarch_network_transmit_bytes  "network_tx" (the agent's counter)
//   tallowmarch_smart_passed         1 when "smart" says passed, else 0 (set
//                                    whenever the report has a "smart" block)
//   tallowmarch_smart_temperature_celsius  "smart.temperature"
//   tallowmarch_smart_reallocated_sectors  "smart.reallocated_sectors"
//   tallowmarch_smart_power_on_seconds     "smart.power_on_hours" * 3600
//   tallowmarch_smart_wear_level           "smart.wear_level"
//
// A series appears with its agent's first report that sets it and is never
// removed.
//
// The fuller host picture, node_exporter's names where a figure matches one; every series
// of an agent goes when the agent is deleted (ForgetAgent), and an entry's series go when a
// report lists the entry's kind without it:
//
//   tallowmarch_load1, _load5, _load15             "load"
//   tallowmarch_swap_used_bytes, _swap_total_bytes  "swap"
//   tallowmarch_filesystem_avail_bytes{agent,mountpoint,device,fstype}  "disks[].free"
//   tallowmarch_filesystem_size_bytes{...}          "disks[].total"
//   tallowmarch_filesystem_used_bytes{...}          "disks[].used"
//   tallowmarch_network_receive_bytes_total{agent,interface}   "interfaces[].rx" (counter)
//   tallowmarch_network_transmit_bytes_total{agent,interface}  "interfaces[].tx" (counter)
//   tallowmarch_disk_read_bytes_total{agent,device}      "devices[].read" (counter)
//   tallowmarch_disk_written_bytes_total{agent,device}   "devices[].written" (counter)
//   tallowmarch_container_cpu_percent{agent,container}   "containers[].cpu_percent"
//   tallowmarch_container_memory_used_bytes{agent,container}
//   tallowmarch_container_network_receive_bytes_total{agent,container}   (counter)
//   tallowmarch_container_network_transmit_bytes_total{agent,container}  (counter)
//                                    container: its name, or its id when nameless
//   tallowmarch_report_dropped_entries{agent,list}  "dropped" of the latest report
#ifndef TALLOWMARCH_SERVER_PROMETHEUS_METRICS_GAUGES_H_
#define TALLOWMARCH_SERVER_PROMETHEUS_METRICS_GAUGES_H_

#include <cstdint>
#include <string_view>

#include "platform/base/clock.h"

namespace tallowmarch::models {
struct AgentMetrics;
}  // namespace tallowmarch::models

namespace tallowmarch::prometheus {

// Creates the families and registers them in metrics::DefaultRegistry().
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
// The last-seen gauge takes clock's now at the call.
void Update(const models::AgentMetrics& m, const Clock& clock = SystemClock());

// The same, with the last-seen gauge set to now (Unix seconds): for a caller
// that has already stamped the report with the server's time.
void Update(const models::AgentMetrics& m, int64_t now);

// The alerts firing now, one series each with the value 1:
//   tallowmarch_alert_firing{agent="...",rule="..."}
// Set when an alert fires and removed when it resolves, so that the family is absent from
// the exposition while nothing fires. Registered with the other families. Thread-safe.
void SetAlertFiring(std::string_view agent, std::string_view rule, bool firing);

// Removes the agent's series of the fuller host picture (a deleted agent). Thread-safe.
void ForgetAgent(std::string_view agent);

}  // namespace tallowmarch::prometheus

#endif  // TALLOWMARCH_SERVER_PROMETHEUS_METRICS_GAUGES_H_
