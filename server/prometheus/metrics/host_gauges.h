// The collector of the fuller host picture (see gauges.h for its families).
#ifndef TALLOWMARCH_SERVER_PROMETHEUS_METRICS_HOST_GAUGES_H_
#define TALLOWMARCH_SERVER_PROMETHEUS_METRICS_HOST_GAUGES_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"

namespace tallowmarch::models {
struct AgentMetrics;
}  // namespace tallowmarch::models

namespace tallowmarch::prometheus {

// Thread-safe: reports, deletions and scrapes may run at once.
class HostGauges final : public metrics::Collector {
 public:
  HostGauges();
  ~HostGauges() override;

  std::vector<std::string> Describe() const override;
  Result<std::vector<metrics::Family>> Collect() const override;

  // Mirrors the report's load, swap, disks, interfaces, devices, containers and dropped
  // counts: a member present replaces the agent's earlier one whole (an entry it no longer
  // lists goes), an absent one leaves it. A report with none of them changes nothing.
  void Update(const models::AgentMetrics& m);
  // Removes every series of the agent.
  void Forget(std::string_view agent);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmarch::prometheus

#endif  // TALLOWMARCH_SERVER_PROMETHEUS_METRICS_HOST_GAUGES_H_
