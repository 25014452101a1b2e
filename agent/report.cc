/*
 * Turns a sample and the collection settings into the data a transport may carry, the sensor
 * announcements for Home Assistant, and a line for the log. The per-metric, per-transport switches
 * in MetricsConfig drive all three, and two constant tables reach them through pointers to
 * members, so most metrics need a row and not a branch. The functions keep no state and send
 * nothing themselves; the caller publishes what they return.
 */
#include "agent/report.h"

#include <fmt/format.h>

#include <optional>

#include "platform/json/json.h"

namespace tallowmarch::agent {
namespace {

// Whatever is not kUDP reads the MQTT switch, so a third transport would need its own case here.
bool on(const models::MetricProto& p, Transport t) { return t == Transport::kUDP ? p.UDP : p.MQTT; }

// The seven switches with the names the settings give them.
struct Switch {
  const char* name;
  // Lets m.*member read this metric's pair of switches from a given MetricsConfig.
  models::MetricProto models::MetricsConfig::*member;
};
// The order here is the order of the names in the log line, which the DescribeConfig test compares
// literally.
constexpr Switch kSwitches[] = {
    {"cpu", &models::MetricsConfig::CPU},
    {"memory", &models::MetricsConfig::Memory},
    {"disk", &models::MetricsConfig::Disk},
    {"network", &models::MetricsConfig::Network},
    {"uptime", &models::MetricsConfig::Uptime},
    {"temperature", &models::MetricsConfig::Temperature},
    {"smart", &models::MetricsConfig::Smart},
};

// One row per Home Assistant sensor. Several rows can hang on one metric: the Memory switch
// governs three.
struct Sensor {
  const char* key;  // the object id suffix
  const char* name;
  models::MetricProto models::MetricsConfig::*metric;
  // Home Assistant evaluates this against the JSON report on the state topic, so the name after
  // value_json must be the report's own key, such as hdd_used for a disk value.
  const char* valueTemplate;
  const char* unit;         // nullptr: none
  const char* deviceClass;  // nullptr: none
  const char* stateClass;   // nullptr: none
  // Marks rows that are left out entirely when there is no SMART device.
  bool smart = false;
};

// A key ends up in both the topic and the unique_id, so renaming one creates a new sensor and
// leaves the old retained message on the broker. Counters that fall only on a reset, such as
// uptime after a reboot, are total_increasing; values that move both ways are measurement. The
// SMART templates test value_json.smart first because the report holds null there when SMART data
// is absent.
constexpr Sensor kSensors[] = {
    {"cpu_percent", "CPU", &models::MetricsConfig::CPU, "{{ value_json.cpu_percent }}", "%",
     nullptr, "measurement"},
    {"memory_used", "Memory used", &models::MetricsConfig::Memory, "{{ value_json.memory_used }}",
     "B", "data_size", "measurement"},
    {"memory_free", "Memory free", &models::MetricsConfig::Memory, "{{ value_json.memory_free }}",
     "B", "data_size", "measurement"},
    {"memory_total", "Memory total", &models::MetricsConfig::Memory,
     "{{ value_json.memory_total }}", "B", "data_size", "measurement"},
    {"hdd_used", "Disk used", &models::MetricsConfig::Disk, "{{ value_json.hdd_used }}", "B",
     "data_size", "measurement"},
    {"hdd_free", "Disk free", &models::MetricsConfig::Disk, "{{ value_json.hdd_free }}", "B",
     "data_size", "measurement"},
    {"hdd_total", "Disk total", &models::MetricsConfig::Disk, "{{ value_json.hdd_total }}", "B",
     "data_size", "measurement"},
    {"network_rx", "Network received", &models::MetricsConfig::Network,
     "{{ value_json.network_rx }}", "B", "data_size", "total_increasing"},
    {"network_tx", "Network sent", &models::MetricsConfig::Network, "{{ value_json.network_tx }}",
     "B", "data_size", "total_increasing"},
    {"uptime", "Uptime", &models::MetricsConfig::Uptime, "{{ value_json.uptime }}", "s", "duration",
     "total_increasing"},
    {"temperature", "Temperature", &models::MetricsConfig::Temperature,
     "{{ value_json.temperature }}", "°C", "temperature", "measurement"},
    {"smart_passed", "Disk health passed", &models::MetricsConfig::Smart,
     "{{ value_json.smart.passed if value_json.smart else None }}", nullptr, nullptr, nullptr,
     true},
    {"smart_temperature", "Disk temperature", &models::MetricsConfig::Smart,
     "{{ value_json.smart.temperature if value_json.smart else None }}", "°C", "temperature",
     "measurement", true},
    {"smart_reallocated_sectors", "Disk reallocated sectors", &models::MetricsConfig::Smart,
     "{{ value_json.smart.reallocated_sectors if value_json.smart else None }}", nullptr, nullptr,
     "measurement", true},
    {"smart_power_on_hours", "Disk power-on hours", &models::MetricsConfig::Smart,
     "{{ value_json.smart.power_on_hours if value_json.smart else None }}", "h", "duration",
     "total_increasing", true},
    {"smart_wear_level", "Disk wear", &models::MetricsConfig::Smart,
     "{{ value_json.smart.wear_level if value_json.smart else None }}", "%", nullptr, "measurement",
     true},
};

// Joins the enabled names with single blanks, for example "cpu memory"; with none enabled the
// result is empty and the log shows [].
std::string list(const models::MetricsConfig& m, Transport t) {
  std::string out;
  for (const Switch& s : kSwitches) {
    if (!on(m.*s.member, t)) continue;
    if (!out.empty()) out += ' ';
    out += s.name;
  }
  return out;
}

const char* onOff(bool b) { return b ? "on" : "off"; }

}  // namespace

models::AgentMetrics ForTransport(const models::AgentMetrics& full,
                                  const models::MetricsConfig& cfg, Transport t) {
  // Starts from an empty sample and copies in what is enabled, so a metric without a line below
  // stays absent instead of slipping through. An enabled metric that the full sample lacks stays
  // absent too.
  models::AgentMetrics m;
  m.Hostname = full.Hostname;
  m.IP = full.IP;
  m.Status = full.Status;
  m.Version = full.Version;
  if (on(cfg.CPU, t)) m.CPUPercent = full.CPUPercent;
  if (on(cfg.Memory, t)) {
    m.MemoryUsed = full.MemoryUsed;
    m.MemoryFree = full.MemoryFree;
    m.MemoryTotal = full.MemoryTotal;
  }
  if (on(cfg.Disk, t)) {
    m.HDDUsed = full.HDDUsed;
    m.HDDFree = full.HDDFree;
    m.HDDTotal = full.HDDTotal;
  }
  if (on(cfg.Network, t)) {
    m.NetworkRX = full.NetworkRX;
    m.NetworkTX = full.NetworkTX;
  }
  if (on(cfg.Uptime, t)) m.Uptime = full.Uptime;
  if (on(cfg.Temperature, t)) m.Temperature = full.Temperature;
  if (on(cfg.Smart, t)) m.Smart = full.Smart;
  return m;
}

std::string ObjectID(const std::string& id, const std::string& key) {
  std::string out = id + "_" + key;
  // Works on bytes, not characters: a UTF-8 "é" is two bytes and becomes "__".
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

std::vector<DiscoveryMessage> DiscoveryMessages(const DiscoveryInput& in,
                                                const models::AgentConfig& cfg) {
  std::vector<DiscoveryMessage> out;
  const models::MQTTConfig& mq = cfg.Protocols.MQTT;
  // The id goes into the topic unchanged, while object ids are sanitised. With the id "my box" the
  // reports are expected on ".../my box/metrics", but the CPU sensor is announced under
  // "my_box_cpu_percent".
  std::string base = in.topicBase + "/" + in.id;
  std::string device = ObjectID("tallowmarch", in.id);
  for (const Sensor& s : kSensors) {
    // No removal is sent for these rows either: without a device the 16 rows give 11 messages.
    if (s.smart && !in.smartDevice) continue;
    DiscoveryMessage msg;
    std::string objectID = ObjectID(in.id, s.key);
    msg.topic = std::string("homeassistant/sensor/") + objectID + "/config";
    // If one of the three is off, the payload stays empty. Published retained, an empty payload
    // makes the broker drop the stored configuration, and Home Assistant then removes the sensor.
    bool enabled = mq.AutoDiscovery && mq.Enabled && (cfg.Metrics.*s.metric).MQTT;
    if (enabled) {
      json::Writer w;
      w.BeginObject();
      w.Key("name");
      w.String(s.name);
      w.Key("unique_id");
      w.String(std::string("tallowmarch_") + objectID);
      w.Key("object_id");
      w.String(objectID);
      w.Key("state_topic");
      w.String(base + "/metrics");
      w.Key("value_template");
      w.String(s.valueTemplate);
      if (s.unit != nullptr) {
        w.Key("unit_of_measurement");
        w.String(s.unit);
      }
      if (s.deviceClass != nullptr) {
        w.Key("device_class");
        w.String(s.deviceClass);
      }
      if (s.stateClass != nullptr) {
        w.Key("state_class");
        w.String(s.stateClass);
      }
      // Without birth and will messages the status topic may stay silent, and Home Assistant would
      // show the sensors as unavailable. "offline" must match the last will that MQTTLink
      // registers.
      if (in.availability) {
        w.Key("availability_topic");
        w.String(base + "/status");
        w.Key("payload_available");
        w.String("online");
        w.Key("payload_not_available");
        w.String("offline");
      }
      // Sensors that carry the same identifier are grouped by Home Assistant under one device.
      w.Key("device");
      w.BeginObject();
      w.Key("identifiers");
      w.BeginArray();
      w.String(device);
      w.EndArray();
      w.Key("name");
      w.String(in.id);
      w.Key("sw_version");
      w.String(in.version);
      w.Key("model");
      w.String("tallowmarch-agent");
      w.Key("manufacturer");
      w.String("Tallowmarch");
      w.EndObject();
      w.EndObject();
      msg.payload = w.text();
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// "(configured)" marks a value these settings leave unset, for which the agent's own start
// settings apply. Host and port are judged separately, so "broker.lan:(configured)" is possible.
std::string DescribeConfig(const models::AgentConfig& cfg) {
  const models::MQTTConfig& mq = cfg.Protocols.MQTT;
  std::string broker = mq.Host.empty() ? "(configured)" : mq.Host;
  broker += ':';
  broker += mq.Port > 0 ? std::to_string(mq.Port) : std::string("(configured)");
  return fmt::format(
      "udp {} [{}], mqtt {} [{}], broker {}, topic base {}, discovery {}, birth {}, will {}",
      onOff(cfg.Protocols.UDP.Enabled), list(cfg.Metrics, Transport::kUDP), onOff(mq.Enabled),
      list(cfg.Metrics, Transport::kMQTT), broker,
      mq.TopicBase.empty() ? "(configured)" : mq.TopicBase, onOff(mq.AutoDiscovery),
      onOff(mq.BirthMessage), onOff(mq.LastWill));
}

}  // namespace tallowmarch::agent
