#include "server/models/models.h"

namespace tallowmarch::models {

AgentConfig DefaultAgentConfig() {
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

}  // namespace tallowmarch::models
