/*
 * Builds default configurations and live events, and sorts incoming report payloads. DecodeReport
 * parses first, then checks for an empty host name, then for one that cannot be addressed, and
 * stops at the first failure. Callers must look at the outcome before using the report, because a
 * failed decode can leave some of its members filled.
 */
#include "server/models/models.h"

#include <utility>

namespace tallowmarch::models {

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
  if (d.report.Hostname.empty()) {
    // No reason is set here, so the outcome alone tells this case apart.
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
