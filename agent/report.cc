#include "agent/report.h"

#include <fmt/format.h>

#include <iterator>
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

// What a sensor needs beyond its metric's switch: a figure the machine can measure.
enum class Needs { kNothing, kTemperature, kSmart };

struct Sensor {
  const char* key;        // the object id suffix
  const char* component;  // "sensor" or "binary_sensor"
  const char* name;
  models::MetricProto models::MetricsConfig::*metric;
  const char* valueTemplate;
  const char* unit;         // nullptr: none
  const char* deviceClass;  // nullptr: none
  const char* stateClass;   // nullptr: none
  Needs needs = Needs::kNothing;
};

// Jinja guards: a report without the figure (null) leaves the state unknown ("None").
#define TM_SMART_TEMPLATE(field) "{{ value_json.smart." field " if value_json.smart else None }}"

constexpr Sensor kSensors[] = {
    {"cpu_percent", "sensor", "CPU", &models::MetricsConfig::CPU, "{{ value_json.cpu_percent }}",
     "%", nullptr, "measurement"},
    {"memory_used", "sensor", "Memory used", &models::MetricsConfig::Memory,
     "{{ value_json.memory_used }}", "B", "data_size", "measurement"},
    {"memory_free", "sensor", "Memory free", &models::MetricsConfig::Memory,
     "{{ value_json.memory_free }}", "B", "data_size", "measurement"},
    {"memory_total", "sensor", "Memory total", &models::MetricsConfig::Memory,
     "{{ value_json.memory_total }}", "B", "data_size", "measurement"},
    {"hdd_used", "sensor", "Disk used", &models::MetricsConfig::Disk, "{{ value_json.hdd_used }}",
     "B", "data_size", "measurement"},
    {"hdd_free", "sensor", "Disk free", &models::MetricsConfig::Disk, "{{ value_json.hdd_free }}",
     "B", "data_size", "measurement"},
    {"hdd_total", "sensor", "Disk total", &models::MetricsConfig::Disk,
     "{{ value_json.hdd_total }}", "B", "data_size", "measurement"},
    {"network_rx", "sensor", "Network received", &models::MetricsConfig::Network,
     "{{ value_json.network_rx }}", "B", "data_size", "total_increasing"},
    {"network_tx", "sensor", "Network sent", &models::MetricsConfig::Network,
     "{{ value_json.network_tx }}", "B", "data_size", "total_increasing"},
    // The boot time, rounded to the minute so that the sampling jitter does not change the
    // state at every report.
    {"uptime", "sensor", "Boot time", &models::MetricsConfig::Uptime,
     "{{ ((as_timestamp(now()) - value_json.uptime + 30) // 60 * 60) | "
     "timestamp_custom('%Y-%m-%dT%H:%M:%S+00:00', false) if value_json.uptime is number "
     "else None }}",
     nullptr, "timestamp", nullptr},
    {"temperature", "sensor", "Temperature", &models::MetricsConfig::Temperature,
     "{{ value_json.temperature }}", "°C", "temperature", "measurement", Needs::kTemperature},
    // "ON" means a problem: the disk failed its health check.
    {"smart_passed", "binary_sensor", "Disk health", &models::MetricsConfig::Smart,
     "{{ ('OFF' if value_json.smart.passed else 'ON') if value_json.smart else None }}", nullptr,
     "problem", nullptr, Needs::kSmart},
    {"smart_temperature", "sensor", "Disk temperature", &models::MetricsConfig::Smart,
     TM_SMART_TEMPLATE("temperature"), "°C", "temperature", "measurement", Needs::kSmart},
    {"smart_reallocated_sectors", "sensor", "Disk reallocated sectors",
     &models::MetricsConfig::Smart, TM_SMART_TEMPLATE("reallocated_sectors"), nullptr, nullptr,
     "measurement", Needs::kSmart},
    {"smart_power_on_hours", "sensor", "Disk power-on hours", &models::MetricsConfig::Smart,
     TM_SMART_TEMPLATE("power_on_hours"), "h", "duration", "total_increasing", Needs::kSmart},
    {"smart_wear_level", "sensor", "Disk wear", &models::MetricsConfig::Smart,
     TM_SMART_TEMPLATE("wear_level"), "%", nullptr, "measurement", Needs::kSmart},
};
#undef TM_SMART_TEMPLATE

// Discovery topics earlier versions used for a metric that has since moved to another
// component: always cleared, so that Home Assistant drops the old entity.
struct Legacy {
  const char* component;
  const char* key;
};
constexpr Legacy kLegacy[] = {{"sensor", "smart_passed"}};

// The switches added later, with their names in the settings.
struct AddedSwitch {
  const char* name;
  std::optional<models::MetricProto> models::MetricsConfig::*member;
};
constexpr AddedSwitch kAddedSwitches[] = {
    {"disks", &models::MetricsConfig::Disks},   {"load", &models::MetricsConfig::Load},
    {"swap", &models::MetricsConfig::Swap},     {"interfaces", &models::MetricsConfig::Interfaces},
    {"diskio", &models::MetricsConfig::DiskIO}, {"containers", &models::MetricsConfig::Containers},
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

// The host picture's groups on for t: "all" when every one is.
std::string pictureList(const models::MetricsConfig& m, Transport t) {
  std::string out;
  size_t n = 0;
  for (const AddedSwitch& s : kAddedSwitches) {
    if (!GroupOn(m.*s.member, t)) continue;
    if (!out.empty()) out += ' ';
    out += s.name;
    ++n;
  }
  return n == std::size(kAddedSwitches) ? "all" : out;
}

const char* onOff(bool b) { return b ? "on" : "off"; }

// The number of entries of a list; an absent one has none.
template <typename T>
size_t entries(const std::optional<std::vector<T>>& list) {
  return list ? list->size() : 0;
}

}  // namespace

bool GroupOn(const std::optional<models::MetricProto>& p, Transport t) { return !p || on(*p, t); }

HostGroups WantedGroups(const models::AgentConfig& cfg) {
  const bool udp = cfg.Protocols.UDP.Enabled, mqtt = cfg.Protocols.MQTT.Enabled;
  auto wanted = [&](const std::optional<models::MetricProto>& p) {
    return (udp && GroupOn(p, Transport::kUDP)) || (mqtt && GroupOn(p, Transport::kMQTT));
  };
  const models::MetricsConfig& m = cfg.Metrics;
  return HostGroups{wanted(m.Disks),      wanted(m.Load),   wanted(m.Swap),
                    wanted(m.Interfaces), wanted(m.DiskIO), wanted(m.Containers)};
}

Result<std::string> EncodeWithin(models::AgentMetrics m, size_t maxBytes, bool* trimmed) {
  *trimmed = false;
  models::ApplyReportBounds(m);
  Result<std::string> json = models::ToJSON(m);
  auto trim = [&](auto& list, int64_t models::DroppedCounts::*count) {
    while (json.ok() && json.value().size() > maxBytes && entries(list) > 0) {
      // As many entries as the excess takes at their average size, at least one; the text
      // is written again to see where that leaves it.
      auto alone = list;
      list.reset();
      Result<std::string> rest = models::ToJSON(m);
      const size_t without = rest.ok() ? rest.value().size() : 0;
      list = std::move(alone);
      const size_t listBytes = json.value().size() > without ? json.value().size() - without : 0;
      const size_t average = std::max<size_t>(1, listBytes / entries(list));
      const size_t n = std::min(entries(list), (json.value().size() - maxBytes) / average + 1);
      list->resize(list->size() - n);
      models::DroppedCounts& d = m.Dropped ? *m.Dropped : m.Dropped.emplace();
      d.*count += static_cast<int64_t>(n);
      *trimmed = true;
      json = models::ToJSON(m);
    }
  };
  trim(m.Containers, &models::DroppedCounts::Containers);
  trim(m.Devices, &models::DroppedCounts::Devices);
  trim(m.Interfaces, &models::DroppedCounts::Interfaces);
  trim(m.Disks, &models::DroppedCounts::Disks);
  return json;
}

models::AgentMetrics ForTransport(const models::AgentMetrics& full,
                                  const models::MetricsConfig& cfg, Transport t) {
  models::AgentMetrics m;
  m.Hostname = full.Hostname;
  m.IP = full.IP;
  m.Status = full.Status;
  m.Version = full.Version;
  m.Seq = full.Seq;  // the copies sent by both transports carry the same number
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
  if (GroupOn(cfg.Disks, t)) m.Disks = full.Disks;
  if (GroupOn(cfg.Load, t)) m.Load = full.Load;
  if (GroupOn(cfg.Swap, t)) m.Swap = full.Swap;
  if (GroupOn(cfg.Interfaces, t)) m.Interfaces = full.Interfaces;
  if (GroupOn(cfg.DiskIO, t)) m.Devices = full.Devices;
  if (GroupOn(cfg.Containers, t)) m.Containers = full.Containers;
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

std::string DiscoveryTopic(const std::string& component, const std::string& objectID) {
  return "homeassistant/" + component + "/" + objectID + "/config";
}

std::vector<DiscoveryMessage> DiscoveryMessages(const DiscoveryInput& in,
                                                const models::AgentConfig& cfg) {
  std::vector<DiscoveryMessage> out;
  const models::MQTTConfig& mq = cfg.Protocols.MQTT;
  std::string base = in.topicBase + "/" + in.id;
  std::string device = ObjectID("tallowmarch", in.id);
  for (const Legacy& l : kLegacy) {
    out.push_back({DiscoveryTopic(l.component, ObjectID(in.id, l.key)), ""});
  }
  for (const Sensor& s : kSensors) {
    DiscoveryMessage msg;
    std::string objectID = ObjectID(in.id, s.key);
    msg.topic = DiscoveryTopic(s.component, objectID);
    bool measurable = s.needs == Needs::kNothing ||
                      (s.needs == Needs::kTemperature && in.hasTemperature) ||
                      (s.needs == Needs::kSmart && in.hasSmart);
    bool enabled = mq.AutoDiscovery && mq.Enabled && (cfg.Metrics.*s.metric).MQTT && measurable;
    if (enabled) {
      json::Writer w;
      w.BeginObject();
      w.Key("name");
      w.String(s.name);
      w.Key("unique_id");
      w.String(std::string("tallowmarch_") + objectID);
      w.Key("default_entity_id");
      w.String(std::string(s.component) + "." + objectID);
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
      if (in.expireAfter > 0) {
        w.Key("expire_after");
        w.Int(in.expireAfter);
      }
      if (in.availability) {
        w.Key("availability_topic");
        w.String(base + "/status");
        w.Key("payload_available");
        w.String("online");
        w.Key("payload_not_available");
        w.String("offline");
      }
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
      w.Key("origin");
      w.BeginObject();
      w.Key("name");
      w.String("tallowmarch-agent");
      w.Key("sw_version");
      w.String(in.version);
      w.EndObject();
      w.EndObject();
      msg.payload = w.text();
    }
    out.push_back(std::move(msg));
  }
  return out;
}

std::string DescribeConfig(const models::AgentConfig& cfg) {
  const models::MQTTConfig& mq = cfg.Protocols.MQTT;
  std::string broker = mq.Host.empty() ? "(configured)" : mq.Host;
  broker += ':';
  broker += mq.Port > 0 ? std::to_string(mq.Port) : std::string("(configured)");
  return fmt::format(
      "udp {} [{}], mqtt {} [{}], broker {}, topic base {}, discovery {}, birth {}, will {}, "
      "host picture udp [{}] mqtt [{}]",
      onOff(cfg.Protocols.UDP.Enabled), list(cfg.Metrics, Transport::kUDP), onOff(mq.Enabled),
      list(cfg.Metrics, Transport::kMQTT), broker,
      mq.TopicBase.empty() ? "(configured)" : mq.TopicBase, onOff(mq.AutoDiscovery),
      onOff(mq.BirthMessage), onOff(mq.LastWill), pictureList(cfg.Metrics, Transport::kUDP),
      pictureList(cfg.Metrics, Transport::kMQTT));
}

}  // namespace tallowmarch::agent
