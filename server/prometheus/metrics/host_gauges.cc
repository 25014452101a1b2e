// The families of the fuller host picture: load, swap, and one series per disk, interface,
// block device and container. Unlike the per-agent gauges, an entry's series goes when a
// report of its agent no longer lists it, and every series of an agent goes when the agent
// is deleted: so a host that churns containers, or a deleted agent, leaves nothing behind,
// and the exposition stays within the report bounds times the agents.
#include "server/prometheus/metrics/host_gauges.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "server/models/models.h"

namespace tallowmarch::prometheus {

namespace {

struct Disk {
  std::string device, fstype;
  double used = 0, free = 0, total = 0;
};
struct Pair {
  double a = 0, b = 0;
};
struct Container {
  std::optional<double> cpu, memory, rx, tx;
};
struct Host {
  std::optional<models::LoadAverage> load;
  std::optional<models::SwapMetrics> swap;
  std::map<std::string, Disk> disks;  // by mountpoint
  std::map<std::string, Pair> interfaces, devices;
  std::map<std::string, Container> containers;  // by name, or id when nameless
  std::optional<models::DroppedCounts> dropped;
};

// Every family, in name order.
enum Fam : size_t {
  containerCPU,
  containerMemory,
  containerRX,
  containerTX,
  diskRead,
  diskWritten,
  fsAvail,
  fsSize,
  fsUsed,
  load1,
  load15,
  load5,
  netRX,
  netTX,
  dropped,
  swapTotal,
  swapUsed,
  kFams,
};

struct Desc {
  const char* name;
  const char* help;
  metrics::MetricType type;
};
// The agents' lifetime byte counters are counters, as node_exporter exposes them: a reset (a
// restart of the host) is what Prometheus's rate() already allows for.
constexpr Desc kDescs[kFams] = {
    {"tallowmarch_container_cpu_percent", "Pourcentage CPU du conteneur (d'un cœur)",
     metrics::MetricType::kGauge},
    {"tallowmarch_container_memory_used_bytes", "Mémoire utilisée par le conteneur en octets",
     metrics::MetricType::kGauge},
    {"tallowmarch_container_network_receive_bytes_total", "Octets reçus par le conteneur",
     metrics::MetricType::kCounter},
    {"tallowmarch_container_network_transmit_bytes_total", "Octets émis par le conteneur",
     metrics::MetricType::kCounter},
    {"tallowmarch_disk_read_bytes_total", "Octets lus sur le périphérique bloc",
     metrics::MetricType::kCounter},
    {"tallowmarch_disk_written_bytes_total", "Octets écrits sur le périphérique bloc",
     metrics::MetricType::kCounter},
    {"tallowmarch_filesystem_avail_bytes",
     "Espace du système de fichiers disponible pour les utilisateurs en octets",
     metrics::MetricType::kGauge},
    {"tallowmarch_filesystem_size_bytes", "Taille du système de fichiers en octets",
     metrics::MetricType::kGauge},
    {"tallowmarch_filesystem_used_bytes", "Espace utilisé du système de fichiers en octets",
     metrics::MetricType::kGauge},
    {"tallowmarch_load1", "Charge moyenne sur 1 minute", metrics::MetricType::kGauge},
    {"tallowmarch_load15", "Charge moyenne sur 15 minutes", metrics::MetricType::kGauge},
    {"tallowmarch_load5", "Charge moyenne sur 5 minutes", metrics::MetricType::kGauge},
    {"tallowmarch_network_receive_bytes_total", "Octets reçus par l'interface réseau",
     metrics::MetricType::kCounter},
    {"tallowmarch_network_transmit_bytes_total", "Octets émis par l'interface réseau",
     metrics::MetricType::kCounter},
    {"tallowmarch_report_dropped_entries",
     "Entrées du dernier rapport laissées de côté au-delà des bornes, par liste",
     metrics::MetricType::kGauge},
    {"tallowmarch_swap_total_bytes", "Swap total en octets", metrics::MetricType::kGauge},
    {"tallowmarch_swap_used_bytes", "Swap utilisé en octets", metrics::MetricType::kGauge},
};

double num(int64_t v) { return static_cast<double>(v); }

}  // namespace

class HostGauges::Impl {
 public:
  mutable Mutex mu;
  std::map<std::string, Host, std::less<>> hosts TM_GUARDED_BY(mu);
};

HostGauges::HostGauges() : impl_(std::make_unique<Impl>()) {}
HostGauges::~HostGauges() = default;

std::vector<std::string> HostGauges::Describe() const {
  std::vector<std::string> out;
  for (const Desc& d : kDescs) out.emplace_back(d.name);
  return out;
}

void HostGauges::Update(const models::AgentMetrics& m) {
  if (!m.Load && !m.Swap && !m.Disks && !m.Interfaces && !m.Devices && !m.Containers &&
      !m.Dropped) {
    return;
  }
  MutexLock lock(&impl_->mu);
  Host& h = impl_->hosts[m.Hostname];
  if (m.Load) h.load = *m.Load;
  if (m.Swap) h.swap = *m.Swap;
  if (m.Disks) {
    h.disks.clear();
    for (const models::DiskMetrics& d : *m.Disks) {
      h.disks[d.Mountpoint] = Disk{d.Device, d.FSType, num(d.Used), num(d.Free), num(d.Total)};
    }
  }
  if (m.Interfaces) {
    h.interfaces.clear();
    for (const models::InterfaceMetrics& i : *m.Interfaces) {
      h.interfaces[i.Name] = Pair{num(i.RX), num(i.TX)};
    }
  }
  if (m.Devices) {
    h.devices.clear();
    for (const models::DeviceIOMetrics& d : *m.Devices) {
      h.devices[d.Name] = Pair{num(d.Read), num(d.Written)};
    }
  }
  if (m.Containers) {
    h.containers.clear();
    auto opt = [](const std::optional<int64_t>& v) -> std::optional<double> {
      if (!v) return std::nullopt;
      return num(*v);
    };
    for (const models::ContainerMetrics& c : *m.Containers) {
      h.containers[c.Name.empty() ? c.ID : c.Name] =
          Container{c.CPUPercent, opt(c.MemoryUsed), opt(c.NetworkRX), opt(c.NetworkTX)};
    }
  }
  // The counts of the latest report: one without drops shows none.
  h.dropped = m.Dropped;
}

void HostGauges::Forget(std::string_view agent) {
  MutexLock lock(&impl_->mu);
  auto it = impl_->hosts.find(agent);
  if (it != impl_->hosts.end()) impl_->hosts.erase(it);
}

Result<std::vector<metrics::Family>> HostGauges::Collect() const {
  std::vector<metrics::Family> fams(kFams);
  for (size_t i = 0; i < kFams; ++i) {
    fams[i].name = kDescs[i].name;
    fams[i].help = kDescs[i].help;
    fams[i].type = kDescs[i].type;
  }
  auto add = [&](Fam f, std::vector<metrics::LabelPair> labels, double v) {
    fams[f].samples.push_back({std::move(labels), v});
  };
  MutexLock lock(&impl_->mu);
  for (const auto& [agent, h] : impl_->hosts) {
    const metrics::LabelPair a{"agent", agent};
    if (h.load) {
      add(load1, {a}, h.load->Load1);
      add(load5, {a}, h.load->Load5);
      add(load15, {a}, h.load->Load15);
    }
    if (h.swap) {
      add(swapUsed, {a}, num(h.swap->Used));
      add(swapTotal, {a}, num(h.swap->Total));
    }
    for (const auto& [mount, d] : h.disks) {
      std::vector<metrics::LabelPair> l = {
          a, {"device", d.device}, {"fstype", d.fstype}, {"mountpoint", mount}};
      add(fsAvail, l, d.free);
      add(fsSize, l, d.total);
      add(fsUsed, std::move(l), d.used);
    }
    for (const auto& [name, v] : h.interfaces) {
      add(netRX, {a, {"interface", name}}, v.a);
      add(netTX, {a, {"interface", name}}, v.b);
    }
    for (const auto& [name, v] : h.devices) {
      add(diskRead, {a, {"device", name}}, v.a);
      add(diskWritten, {a, {"device", name}}, v.b);
    }
    for (const auto& [name, c] : h.containers) {
      const metrics::LabelPair l{"container", name};
      if (c.cpu) add(containerCPU, {a, l}, *c.cpu);
      if (c.memory) add(containerMemory, {a, l}, *c.memory);
      if (c.rx) add(containerRX, {a, l}, *c.rx);
      if (c.tx) add(containerTX, {a, l}, *c.tx);
    }
    if (h.dropped) {
      const std::pair<const char*, int64_t> lists[] = {{"containers", h.dropped->Containers},
                                                       {"devices", h.dropped->Devices},
                                                       {"disks", h.dropped->Disks},
                                                       {"interfaces", h.dropped->Interfaces}};
      for (const auto& [list, n] : lists) {
        if (n > 0) add(dropped, {a, {"list", list}}, num(n));
      }
    }
  }
  return fams;
}

}  // namespace tallowmarch::prometheus
