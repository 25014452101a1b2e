#include "server/models/models.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

namespace tallowmarch::models {
namespace {

bool textsFit(std::initializer_list<const std::string*> texts) {
  return std::all_of(texts.begin(), texts.end(),
                     [](const std::string* t) { return t->size() <= kMaxReportTextBytes; });
}

bool fits(const DiskMetrics& d) { return textsFit({&d.Mountpoint, &d.Device, &d.FSType}); }
bool fits(const InterfaceMetrics& i) { return textsFit({&i.Name}); }
bool fits(const DeviceIOMetrics& d) { return textsFit({&d.Name}); }
bool fits(const ContainerMetrics& c) { return textsFit({&c.ID, &c.Name, &c.Runtime}); }

// Keeps the first `bound` entries whose texts fit, in their order; returns how many went.
template <typename T>
int64_t bound(std::optional<std::vector<T>>& list, size_t bound) {
  if (!list) return 0;
  std::vector<T>& v = *list;
  const size_t before = v.size();
  std::erase_if(v, [](const T& e) { return !fits(e); });
  if (v.size() > bound) v.resize(bound);
  return static_cast<int64_t>(before - v.size());
}

// A count read from a report may already be near the limit.
void addCount(int64_t* count, int64_t n) {
  *count = *count > std::numeric_limits<int64_t>::max() - n ? std::numeric_limits<int64_t>::max()
                                                            : *count + n;
}

}  // namespace

void ApplyReportBounds(AgentMetrics& m) {
  const int64_t disks = bound(m.Disks, kMaxReportDisks);
  const int64_t interfaces = bound(m.Interfaces, kMaxReportInterfaces);
  const int64_t devices = bound(m.Devices, kMaxReportDevices);
  const int64_t containers = bound(m.Containers, kMaxReportContainers);
  if (disks + interfaces + devices + containers == 0) return;
  DroppedCounts& d = m.Dropped ? *m.Dropped : m.Dropped.emplace();
  addCount(&d.Disks, disks);
  addCount(&d.Interfaces, interfaces);
  addCount(&d.Devices, devices);
  addCount(&d.Containers, containers);
}

AgentConfig DefaultAgentConfig() {
  // Metrics not assigned below, Network and Temperature, keep both transports off.
  constexpr MetricProto kUDPOnly{/*UDP=*/true, /*MQTT=*/false};
  AgentConfig c;
  c.Metrics.CPU = kUDPOnly;
  c.Metrics.Memory = kUDPOnly;
  c.Metrics.Disk = kUDPOnly;
  c.Metrics.Uptime = kUDPOnly;
  c.Metrics.Smart = kUDPOnly;
  c.Protocols.UDP.Enabled = true;
  return c;
}

WSMessage MetricsUpdateEvent(AgentMetrics report) {
  WSMessage m;
  m.Type = "metrics_update";
  // Copied before the next line moves the report; in the other order the host name could be lost.
  m.AgentID = report.Hostname;
  m.Data = std::move(report);
  return m;
}

WSMessage StatusUpdateEvent(std::string agentID, std::string status) {
  WSMessage m;
  m.Type = "status_update";
  m.AgentID = std::move(agentID);
  m.Data = TextMap{{"status", std::move(status)}};
  return m;
}

// AgentID stays empty, which marks the event as belonging to no agent.
WSMessage ServerStatsEvent(const ServerStats& stats) {
  WSMessage m;
  m.Type = "server_stats";
  m.Data = stats;
  return m;
}

ServerConfig DefaultServerConfig() {
  ServerConfig c;
  c.TileMinWidth = 220;
  c.FontSize = 13;
  c.WarnCPU = 70;
  c.ErrCPU = 85;
  c.WarnDisk = 75;
  c.RetentionDays = 30;
  c.ChartDurationMin = 30;
  c.HideOffline = false;
  c.Notifications = true;
  c.PopupDetailW = 560;
  c.PopupDetailH = 600;
  return c;
}

Status CheckAddressableHostname(std::string_view hostname) {
  if (hostname.find('/') != std::string_view::npos) return Error("the host name holds \"/\"");
  if (hostname == "." || hostname == "..") {
    return Error("the host name is \".\" or \"..\"");
  }
  return Status::OK();
}

DecodedReport DecodeReport(std::string_view payload) {
  DecodedReport d;
  if (Status s = FromJSON(payload, ReadMode::kWhole, &d.report); !s.ok()) {
    d.outcome = DecodedReport::Outcome::kInvalid;
    d.reason = s.error().message();
    return d;
  }
  // Every transport's reports are bounded here, before anything keeps them.
  ApplyReportBounds(d.report);
  if (d.report.Hostname.empty()) {
    d.outcome = DecodedReport::Outcome::kNoHostname;
    return d;
  }
  if (Status s = CheckAddressableHostname(d.report.Hostname); !s.ok()) {
    d.outcome = DecodedReport::Outcome::kUnaddressable;
    d.reason = s.error().message();
    return d;
  }
  d.outcome = DecodedReport::Outcome::kReport;
  return d;
}

}  // namespace tallowmarch::models
