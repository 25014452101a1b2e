#include "server/prometheus/metrics/gauges.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "server/models/models.h"
#include "server/prometheus/metrics/host_gauges.h"

namespace tallowmarch::prometheus {

namespace {

// The families as columns of one gauge group: an agent's host name is kept once
// for all of them, and a report finds its agent's row with one lookup. The seven
// columns are named after the report field they mirror.
enum Column : size_t {
  agentCPU,
  agentMemUsed,
  agentMemTotal,
  agentDiskUsed,
  agentDiskTotal,
  agentUptime,
  agentStatus,
  // Beyond the seven: when each agent last reported, and the readings reports carry that
  // the seven leave out. Same rules: created on first value, an absent value leaves the
  // gauge as it was, never removed.
  agentLastSeen,
  agentTemperature,
  agentNetRX,
  agentNetTX,
  smartPassed,
  smartTemperature,
  smartRealloc,
  smartHours,
  smartWear,
  kColumns,
};

// Created once, registered in the default registry and never destroyed.
metrics::GaugeGroup& gauges() {
  static metrics::GaugeGroup& g = *[] {
    std::vector<metrics::GaugeGroup::FamilyDesc> families(kColumns);
    families[agentCPU] = {"tallowmarch_cpu_percent", "Pourcentage CPU de l'agent"};
    families[agentMemUsed] = {"tallowmarch_memory_used_bytes", "RAM utilisée en octets"};
    families[agentMemTotal] = {"tallowmarch_memory_total_bytes", "RAM totale en octets"};
    families[agentDiskUsed] = {"tallowmarch_disk_used_bytes", "Disque utilisé en octets"};
    families[agentDiskTotal] = {"tallowmarch_disk_total_bytes", "Disque total en octets"};
    families[agentUptime] = {"tallowmarch_uptime_seconds", "Uptime de l'agent en secondes"};
    families[agentStatus] = {"tallowmarch_agent_online", "1 si l'agent est en ligne, 0 sinon"};
    families[agentLastSeen] = {"tallowmarch_agent_last_seen_timestamp_seconds",
                               "Heure du serveur (secondes Unix) du dernier rapport de l'agent"};
    families[agentTemperature] = {"tallowmarch_temperature_celsius",
                                  "Température de l'agent en degrés Celsius"};
    // Gauges, not counters: they are the agent's own counters, whose resets (an agent
    // restart) the server cannot see.
    families[agentNetRX] = {"tallowmarch_network_receive_bytes",
                            "Octets reçus sur le réseau, compteur de l'agent tel que rapporté"};
    families[agentNetTX] = {"tallowmarch_network_transmit_bytes",
                            "Octets émis sur le réseau, compteur de l'agent tel que rapporté"};
    families[smartPassed] = {"tallowmarch_smart_passed",
                             "1 si le disque passe le test SMART, 0 sinon"};
    families[smartTemperature] = {"tallowmarch_smart_temperature_celsius",
                                  "Température du disque (SMART) en degrés Celsius"};
    families[smartRealloc] = {"tallowmarch_smart_reallocated_sectors",
                              "Secteurs réalloués du disque (SMART)"};
    // Reported in hours; exposed in the base unit, as Prometheus names want it.
    families[smartHours] = {"tallowmarch_smart_power_on_seconds",
                            "Durée de fonctionnement du disque (SMART) en secondes"};
    families[smartWear] = {"tallowmarch_smart_wear_level", "Niveau d'usure du disque (SMART)"};
    auto group = std::make_shared<metrics::GaugeGroup>(std::move(families), "agent");
    if (Status s = metrics::DefaultRegistry().Register(group); !s.ok()) {
      TM_FATAL("metrics: {}", s.error().message());
    }
    // The registry holds it for the life of the process.
    return group.get();
  }();
  return g;
}

// The firing alerts: unlike the report gauges, a series goes when its alert resolves.
class AlertFiring final : public metrics::Collector {
 public:
  static constexpr char kName[] = "tallowmarch_alert_firing";

  std::vector<std::string> Describe() const override { return {kName}; }
  Result<std::vector<metrics::Family>> Collect() const override {
    metrics::Family f;
    f.name = kName;
    f.help = "1 pour chaque alerte en cours, par agent et par règle";
    f.type = metrics::MetricType::kGauge;
    MutexLock lock(&mu_);
    for (const auto& [agent, rule] : firing_) {
      f.samples.push_back({{{"agent", agent}, {"rule", rule}}, 1});
    }
    std::vector<metrics::Family> out;
    out.push_back(std::move(f));
    return out;
  }
  void Set(std::string_view agent, std::string_view rule, bool on) {
    MutexLock lock(&mu_);
    if (on) {
      firing_.emplace(std::string(agent), std::string(rule));
    } else {
      firing_.erase({std::string(agent), std::string(rule)});
    }
  }

 private:
  mutable Mutex mu_;
  std::set<std::pair<std::string, std::string>> firing_ TM_GUARDED_BY(mu_);
};

HostGauges& hostGauges() {
  static HostGauges& h = *[] {
    auto c = std::make_shared<HostGauges>();
    if (Status s = metrics::DefaultRegistry().Register(c); !s.ok()) {
      TM_FATAL("metrics: {}", s.error().message());
    }
    return c.get();
  }();
  return h;
}

AlertFiring& alertFiring() {
  static AlertFiring& a = *[] {
    auto c = std::make_shared<AlertFiring>();
    if (Status s = metrics::DefaultRegistry().Register(c); !s.ok()) {
      TM_FATAL("metrics: {}", s.error().message());
    }
    return c.get();
  }();
  return a;
}

void setIfPresent(metrics::GaugeGroup::Row& row, Column column, const std::optional<int64_t>& v) {
  if (v) row.Set(column, static_cast<double>(*v));
}

}  // namespace

void RegisterGauges() {
  (void)gauges();
  (void)alertFiring();
  (void)hostGauges();
}

void ForgetAgent(std::string_view agent) { hostGauges().Forget(agent); }

void SetAlertFiring(std::string_view agent, std::string_view rule, bool firing) {
  alertFiring().Set(agent, rule, firing);
}

void Update(const models::AgentMetrics& m, const Clock& clock) { Update(m, clock.UnixNow()); }

void Update(const models::AgentMetrics& m, int64_t now) {
  metrics::GaugeGroup::Row& row = gauges().WithLabelValue(m.Hostname);
  if (m.CPUPercent) row.Set(agentCPU, *m.CPUPercent);
  setIfPresent(row, agentMemUsed, m.MemoryUsed);
  setIfPresent(row, agentMemTotal, m.MemoryTotal);
  setIfPresent(row, agentDiskUsed, m.HDDUsed);
  setIfPresent(row, agentDiskTotal, m.HDDTotal);
  setIfPresent(row, agentUptime, m.Uptime);
  // Byte for byte: no case folding, no trimming.
  row.Set(agentStatus, m.Status == "online" ? 1 : 0);

  row.Set(agentLastSeen, static_cast<double>(now));
  if (m.Temperature) row.Set(agentTemperature, *m.Temperature);
  setIfPresent(row, agentNetRX, m.NetworkRX);
  setIfPresent(row, agentNetTX, m.NetworkTX);
  if (m.Smart) {
    row.Set(smartPassed, m.Smart->Passed ? 1 : 0);
    setIfPresent(row, smartTemperature, m.Smart->Temperature);
    setIfPresent(row, smartRealloc, m.Smart->ReallocatedSectors);
    if (m.Smart->PowerOnHours) {
      row.Set(smartHours, static_cast<double>(*m.Smart->PowerOnHours) * 3600);
    }
    setIfPresent(row, smartWear, m.Smart->WearLevel);
  }
  hostGauges().Update(m);
}

}  // namespace tallowmarch::prometheus
