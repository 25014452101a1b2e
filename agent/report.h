// What each transport's report carries, the Home Assistant discovery messages, and the one
// line that describes a set of collection settings in the log.
#ifndef TALLOWMARCH_AGENT_REPORT_H_
#define TALLOWMARCH_AGENT_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "agent/host.h"
#include "platform/base/error.h"
#include "server/models/models.h"

namespace tallowmarch::agent {

enum class Transport { kUDP, kMQTT };

// A copy of the full sample with every metric that cfg does not enable for the transport
// left absent. Identity, address, status and version always stay.
models::AgentMetrics ForTransport(const models::AgentMetrics& full,
                                  const models::MetricsConfig& cfg, Transport t);

// Whether a switch added to the settings later is on for t: an absent one is.
bool GroupOn(const std::optional<models::MetricProto>& p, Transport t);

// The host groups that some enabled transport of cfg sends, so the others are not measured.
HostGroups WantedGroups(const models::AgentConfig& cfg);

// The largest UDP payload over IPv4 (65535 less the IP and UDP headers).
inline constexpr size_t kMaxDatagramBytes = 65507;

// The JSON of m after the report bounds, its lists trimmed from the end until the text is at
// most maxBytes: containers first, then devices, interfaces and disks, each entry left out
// counted in "dropped". *trimmed tells whether the size made it leave anything out.
Result<std::string> EncodeWithin(models::AgentMetrics m, size_t maxBytes, bool* trimmed);

// One retained discovery message.
struct DiscoveryMessage {
  std::string topic;    // homeassistant/<component>/<object id>/config
  std::string payload;  // the entity's JSON; empty to remove the entity
};

struct DiscoveryInput {
  std::string id;         // the agent's identity
  std::string topicBase;  // where its reports and status go
  std::string version;
  bool availability = false;    // "online" published on "<base>/<id>/status" (birth or will)
  int64_t expireAfter = 0;      // seconds after which a silent entity is unavailable; 0: never
  bool hasTemperature = false;  // the machine has a temperature sensor
  bool hasSmart = false;        // a SMART verdict could be read (device and smartctl)
};

// One message per entity the agent can offer: its configuration when cfg enables the metric
// for MQTT, discovery is on and the machine can measure the figure; an empty payload
// (removal) otherwise. Disk health is a binary_sensor (device class "problem"), the rest
// sensors; the topics of entities that earlier versions published under another component
// are always cleared. Unique ids stay the same across restarts and settings.
std::vector<DiscoveryMessage> DiscoveryMessages(const DiscoveryInput& in,
                                                const models::AgentConfig& cfg);

// The discovery topic of an entity: "homeassistant/<component>/<object id>/config".
std::string DiscoveryTopic(const std::string& component, const std::string& objectID);

// The object id of a sensor: "<id>_<key>" with every character outside [A-Za-z0-9_-]
// replaced by "_".
std::string ObjectID(const std::string& id, const std::string& key);

// "udp on [cpu memory disk uptime smart], mqtt off [] broker (configured) topic base (configured)
// discovery off birth off will off".
std::string DescribeConfig(const models::AgentConfig& cfg);

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_REPORT_H_
