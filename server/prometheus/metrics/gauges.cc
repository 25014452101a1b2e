#include "server/prometheus/metrics/gauges.h"

#include <chrono>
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
  // Beyond the seven: when each agent last reported, and the readings reports carry that
  // the seven leave out. Same rules: created on first value, an absent value leaves the
  // gauge as it was, never removed.
  std::shared_ptr<metrics::GaugeVec> agentLastSeen;
  std::shared_ptr<metrics::GaugeVec> agentTemperature;
  std::shared_ptr<metrics::GaugeVec> agentNetRX;
  std::shared_ptr<metrics::GaugeVec> agentNetTX;
  std::shared_ptr<metrics::GaugeVec> smartPassed;
  std::shared_ptr<metrics::GaugeVec> smartTemperature;
  std::shared_ptr<metrics::GaugeVec> smartRealloc;
  std::shared_ptr<metrics::GaugeVec> smartHours;
  std::shared_ptr<metrics::GaugeVec> smartWear;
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
      newFamily("tallowmarch_agent_last_seen_timestamp_seconds",
                "Heure du serveur (secondes Unix) du dernier rapport de l'agent"),
      newFamily("tallowmarch_temperature_celsius", "Température de l'agent en degrés Celsius"),
      // Gauges, not counters: they are the agent's own counters, whose resets (an agent
      // restart) the server cannot see.
      newFamily("tallowmarch_network_receive_bytes",
                "Octets reçus sur le réseau, compteur de l'agent tel que rapporté"),
      newFamily("tallowmarch_network_transmit_bytes",
                "Octets émis sur le réseau, compteur de l'agent tel que rapporté"),
      newFamily("tallowmarch_smart_passed", "1 si le disque passe le test SMART, 0 sinon"),
      newFamily("tallowmarch_smart_temperature_celsius",
                "Température du disque (SMART) en degrés Celsius"),
      newFamily("tallowmarch_smart_reallocated_sectors", "Secteurs réalloués du disque (SMART)"),
      // Reported in hours; exposed in the base unit, as Prometheus names want it.
      newFamily("tallowmarch_smart_power_on_seconds",
                "Durée de fonctionnement du disque (SMART) en secondes"),
      newFamily("tallowmarch_smart_wear_level", "Niveau d'usure du disque (SMART)"),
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
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Update(m, now);
}

void Update(const models::AgentMetrics& m, int64_t now) {
  const Gauges& g = gauges();
  if (m.CPUPercent) g.agentCPU->WithLabelValues(m.Hostname).Set(*m.CPUPercent);
  setIfPresent(*g.agentMemUsed, m.Hostname, m.MemoryUsed);
  setIfPresent(*g.agentMemTotal, m.Hostname, m.MemoryTotal);
  setIfPresent(*g.agentDiskUsed, m.Hostname, m.HDDUsed);
  setIfPresent(*g.agentDiskTotal, m.Hostname, m.HDDTotal);
  setIfPresent(*g.agentUptime, m.Hostname, m.Uptime);
  // Byte for byte: no case folding, no trimming.
  g.agentStatus->WithLabelValues(m.Hostname).Set(m.Status == "online" ? 1 : 0);

  g.agentLastSeen->WithLabelValues(m.Hostname).Set(static_cast<double>(now));
  if (m.Temperature) g.agentTemperature->WithLabelValues(m.Hostname).Set(*m.Temperature);
  setIfPresent(*g.agentNetRX, m.Hostname, m.NetworkRX);
  setIfPresent(*g.agentNetTX, m.Hostname, m.NetworkTX);
  if (m.Smart) {
    g.smartPassed->WithLabelValues(m.Hostname).Set(m.Smart->Passed ? 1 : 0);
    setIfPresent(*g.smartTemperature, m.Hostname, m.Smart->Temperature);
    setIfPresent(*g.smartRealloc, m.Hostname, m.Smart->ReallocatedSectors);
    if (m.Smart->PowerOnHours) {
      g.smartHours->WithLabelValues(m.Hostname)
          .Set(static_cast<double>(*m.Smart->PowerOnHours) * 3600);
    }
    setIfPresent(*g.smartWear, m.Hostname, m.Smart->WearLevel);
  }
}

}  // namespace tallowmarch::prometheus
