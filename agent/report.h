// What each transport's report carries, the Home Assistant discovery messages, and the one
// line that describes a set of collection settings in the log.
#ifndef TALLOWMARCH_AGENT_REPORT_H_
#define TALLOWMARCH_AGENT_REPORT_H_

#include <string>
#include <vector>

#include "server/models/models.h"

namespace tallowmarch::agent {

enum class Transport { kUDP, kMQTT };

// A copy of the full sample with every metric that cfg does not enable for the transport
// left absent. Identity, address, status and version always stay.
models::AgentMetrics ForTransport(const models::AgentMetrics& full,
                                  const models::MetricsConfig& cfg, Transport t);

// One retained discovery message.
struct DiscoveryMessage {
  std::string topic;    // homeassistant/sensor/<object id>/config
  std::string payload;  // the sensor's JSON; empty to remove the sensor
};

struct DiscoveryInput {
  std::string id;         // the agent's identity
  std::string topicBase;  // where its reports and status go
  std::string version;
  bool availability = false;  // birth/will on: sensors follow "<base>/<id>/status"
  bool smartDevice = false;   // SMART sensors exist only with a device to read
};

// One message per sensor the agent can offer: its configuration when cfg enables the metric
// for MQTT and discovery is on, an empty payload (removal) otherwise.
std::vector<DiscoveryMessage> DiscoveryMessages(const DiscoveryInput& in,
                                                const models::AgentConfig& cfg);

// The object id of a sensor: "<id>_<key>" with every character outside [A-Za-z0-9_-]
// replaced by "_".
std::string ObjectID(const std::string& id, const std::string& key);

// "udp on [cpu memory disk uptime smart], mqtt off [] broker (configured) topic base (configured)
// discovery off birth off will off".
std::string DescribeConfig(const models::AgentConfig& cfg);

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_REPORT_H_
