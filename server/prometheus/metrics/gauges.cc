#include "server/prometheus/metrics/gauges.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "server/models/models.h"

namespace tallowmarch::prometheus {

namespace {

// The seven families, named after the report field each mirrors. Created once,
// registered in the default registry and never destroyed.
struct Gauges {
  std::shared_ptr<metrics::GaugeVec> agentCPU;
  std::shared_ptr<metrics::GaugeVec> agentMemUsed;
  std::shared_ptr<metrics::GaugeVec> agentMemTotal;
  std::shared_ptr<metrics::GaugeVec> agentDiskUsed;
  std::shared_ptr<metrics::GaugeVec> agentDiskTotal;
  std::shared_ptr<metrics::GaugeVec> agentUptime;
  std::shared_ptr<metrics::GaugeVec> agentStatus;
};

std::shared_ptr<metrics::GaugeVec> newFamily(const char* name, const char* help) {
  auto family = std::make_shared<metrics::GaugeVec>(name, help, std::vector<std::string>{"agent"});
  if (Status s = metrics::DefaultRegistry().Register(family); !s.ok()) {
    TM_FATAL("metrics: {}", s.error().message());
  }
  return family;
}

const Gauges& gauges() {
  static const Gauges& g = *new Gauges{
      newFamily("tallowmarch_cpu_percent", "Pourcentage CPU de l'agent"),
      newFamily("tallowmarch_memory_used_bytes", "RAM utilisée en octets"),
      newFamily("tallowmarch_memory_total_bytes", "RAM totale en octets"),
      newFamily("tallowmarch_disk_used_bytes", "Disque utilisé en octets"),
      newFamily("tallowmarch_disk_total_bytes", "Disque total en octets"),
      newFamily("tallowmarch_uptime_seconds", "Uptime de l'agent en secondes"),
      newFamily("tallowmarch_agent_online", "1 si l'agent est en ligne, 0 sinon"),
  };
  return g;
}

void setIfPresent(metrics::GaugeVec& family, const std::string& agent,
                  const std::optional<int64_t>& v) {
  if (v) family.WithLabelValues(agent).Set(static_cast<double>(*v));
}

}  // namespace

void RegisterGauges() { (void)gauges(); }

void Update(const models::AgentMetrics& m) {
  const Gauges& g = gauges();
  if (m.CPUPercent) g.agentCPU->WithLabelValues(m.Hostname).Set(*m.CPUPercent);
  setIfPresent(*g.agentMemUsed, m.Hostname, m.MemoryUsed);
  setIfPresent(*g.agentMemTotal, m.Hostname, m.MemoryTotal);
  setIfPresent(*g.agentDiskUsed, m.Hostname, m.HDDUsed);
  setIfPresent(*g.agentDiskTotal, m.Hostname, m.HDDTotal);
  setIfPresent(*g.agentUptime, m.Hostname, m.Uptime);
  // Byte for byte: no case folding, no trimming.
  g.agentStatus->WithLabelValues(m.Hostname).Set(m.Status == "online" ? 1 : 0);
}

}  // namespace tallowmarch::prometheus
