#include "agent/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "platform/json/json.h"

namespace tallowmarch::agent {
namespace {

// The memory, disk and network numbers all differ, so a field copied into the wrong place changes
// the output.
models::AgentMetrics fullSample() {
  models::AgentMetrics m;
  m.Hostname = "box";
  m.IP = "10.0.0.2";
  m.Status = "online";
  m.Version = "0.1.0";
  m.CPUPercent = 12.5;
  m.MemoryUsed = 1;
  m.MemoryFree = 2;
  m.MemoryTotal = 3;
  m.HDDUsed = 4;
  m.HDDFree = 5;
  m.HDDTotal = 9;
  m.Uptime = 100;
  m.NetworkRX = 7;
  m.NetworkTX = 8;
  m.Temperature = 40.5;
  // Positional: passed, temperature, reallocated sectors, power-on hours, wear level, as the
  // expected JSON below shows.
  m.Smart = models::SmartMetrics{true, 30, 0, 1000, 2};
  return m;
}

TEST(ReportTest, DisabledMetricsAreAbsentPerTransport) {
  models::MetricsConfig cfg = models::DefaultAgentConfig().Metrics;
  // Defaults: cpu memory disk uptime smart over UDP; nothing over MQTT.
  std::string udp = models::ToJSON(ForTransport(fullSample(), cfg, Transport::kUDP)).value();
  // Comparing the whole text also pins the key order, and that a disabled metric is written as
  // null rather than left out.
  EXPECT_EQ(udp,
            "{\"hostname\":\"box\",\"ip\":\"10.0.0.2\",\"status\":\"online\",\"version\":\"0.1.0\","
            "\"cpu_percent\":12.5,\"memory_used\":1,\"memory_free\":2,\"memory_total\":3,"
            "\"hdd_used\":4,\"hdd_free\":5,\"hdd_total\":9,\"uptime\":100,\"network_rx\":null,"
            "\"network_tx\":null,\"temperature\":null,\"smart\":{\"passed\":true,"
            "\"temperature\":30,\"reallocated_sectors\":0,\"power_on_hours\":1000,"
            "\"wear_level\":2}}");
  std::string mqtt = models::ToJSON(ForTransport(fullSample(), cfg, Transport::kMQTT)).value();
  EXPECT_EQ(mqtt,
            "{\"hostname\":\"box\",\"ip\":\"10.0.0.2\",\"status\":\"online\",\"version\":\"0.1.0\","
            "\"cpu_percent\":null,\"memory_used\":null,\"memory_free\":null,\"memory_total\":null,"
            "\"hdd_used\":null,\"hdd_free\":null,\"hdd_total\":null,\"uptime\":null,"
            "\"network_rx\":null,\"network_tx\":null,\"temperature\":null,\"smart\":null}");

  // Each switch is changed for one transport only. Turning CPU off for UDP must leave memory
  // there, and the two metrics turned on for MQTT must not bring disk values along.
  cfg.CPU.UDP = false;
  cfg.Network.MQTT = true;
  cfg.Temperature.MQTT = true;
  auto u = ForTransport(fullSample(), cfg, Transport::kUDP);
  EXPECT_FALSE(u.CPUPercent);
  EXPECT_TRUE(u.MemoryTotal);
  auto q = ForTransport(fullSample(), cfg, Transport::kMQTT);
  EXPECT_EQ(q.NetworkRX, 7);
  EXPECT_EQ(q.NetworkTX, 8);
  EXPECT_EQ(q.Temperature, 40.5);
  EXPECT_FALSE(q.HDDTotal);
}

std::string text(const json::Value& v, const std::string& key) {
  const json::Value* m = json::Find(v, key);
  return m != nullptr && m->kind == json::Kind::kString ? m->text : "<absent>";
}

// What Home Assistant needs of each entity: component, device class, unit and state class
// ("-" for none).
struct Expected {
  const char* key;
  const char* component;
  const char* deviceClass;
  const char* unit;
  const char* stateClass;
};
constexpr Expected kExpected[] = {
    {"cpu_percent", "sensor", "-", "%", "measurement"},
    {"memory_used", "sensor", "data_size", "B", "measurement"},
    {"memory_free", "sensor", "data_size", "B", "measurement"},
    {"memory_total", "sensor", "data_size", "B", "measurement"},
    {"hdd_used", "sensor", "data_size", "B", "measurement"},
    {"hdd_free", "sensor", "data_size", "B", "measurement"},
    {"hdd_total", "sensor", "data_size", "B", "measurement"},
    {"network_rx", "sensor", "data_size", "B", "total_increasing"},
    {"network_tx", "sensor", "data_size", "B", "total_increasing"},
    {"uptime", "sensor", "timestamp", "-", "-"},
    {"temperature", "sensor", "temperature", "°C", "measurement"},
    {"smart_passed", "binary_sensor", "problem", "-", "-"},
    {"smart_temperature", "sensor", "temperature", "°C", "measurement"},
    {"smart_reallocated_sectors", "sensor", "-", "-", "measurement"},
    {"smart_power_on_hours", "sensor", "duration", "h", "total_increasing"},
    {"smart_wear_level", "sensor", "-", "%", "measurement"},
};

models::AgentConfig everythingOverMQTT() {
  models::AgentConfig cfg = models::DefaultAgentConfig();
  cfg.Protocols.MQTT.Enabled = true;
  cfg.Protocols.MQTT.AutoDiscovery = true;
  for (auto* p : {&cfg.Metrics.CPU, &cfg.Metrics.Memory, &cfg.Metrics.Disk, &cfg.Metrics.Network,
                  &cfg.Metrics.Uptime, &cfg.Metrics.Temperature, &cfg.Metrics.Smart}) {
    p->MQTT = true;
  }
  return cfg;
}

TEST(DiscoveryTest, EveryEntityHasWhatHomeAssistantRequires) {
  DiscoveryInput in{"box",
                    "tallowmarch/agents",
                    "0.1.0",
                    /*availability=*/true,
                    /*expireAfter=*/15,
                    /*hasTemperature=*/true,
                    /*hasSmart=*/true};
  std::map<std::string, std::string> live;  // topic -> payload
  std::set<std::string> removed;
  for (const DiscoveryMessage& m : DiscoveryMessages(in, everythingOverMQTT())) {
    if (m.payload.empty()) {
      removed.insert(m.topic);
    } else {
      live.emplace(m.topic, m.payload);
    }
  }
  EXPECT_EQ(removed, std::set<std::string>{"homeassistant/sensor/box_smart_passed/config"})
      << "the topic of the entity that changed component is cleared";
  ASSERT_EQ(live.size(), std::size(kExpected));
  for (const Expected& e : kExpected) {
    std::string topic = std::string("homeassistant/") + e.component + "/box_" + e.key + "/config";
    SCOPED_TRACE(topic);
    ASSERT_TRUE(live.count(topic));
    auto doc = json::Parse(live[topic], json::ParseMode::kWhole);
    ASSERT_TRUE(doc.ok()) << live[topic];
    const json::Value& v = doc.value();
    auto orDash = [&](const char* key) {
      std::string t = text(v, key);
      return t == "<absent>" ? std::string("-") : t;
    };
    EXPECT_EQ(orDash("device_class"), e.deviceClass);
    EXPECT_EQ(orDash("unit_of_measurement"), e.unit);
    EXPECT_EQ(orDash("state_class"), e.stateClass);
    EXPECT_FALSE(json::Find(v, "object_id")) << "deprecated by Home Assistant";
    EXPECT_EQ(text(v, "default_entity_id"), std::string(e.component) + ".box_" + e.key);
    EXPECT_EQ(text(v, "unique_id"), std::string("tallowmarch_box_") + e.key);
    EXPECT_EQ(text(v, "state_topic"), "tallowmarch/agents/box/metrics");
    EXPECT_NE(text(v, "value_template").find("value_json."), std::string::npos);
    EXPECT_NE(text(v, "name"), "<absent>");
    ASSERT_TRUE(json::Find(v, "expire_after"));
    EXPECT_EQ(json::Find(v, "expire_after")->text, "15");
    EXPECT_EQ(text(v, "availability_topic"), "tallowmarch/agents/box/status");
    EXPECT_EQ(text(v, "payload_available"), "online");
    EXPECT_EQ(text(v, "payload_not_available"), "offline");
    const json::Value* origin = json::Find(v, "origin");
    ASSERT_TRUE(origin && origin->kind == json::Kind::kObject);
    EXPECT_EQ(text(*origin, "name"), "tallowmarch-agent");
    EXPECT_EQ(text(*origin, "sw_version"), "0.1.0");
    const json::Value* dev = json::Find(v, "device");
    ASSERT_TRUE(dev && dev->kind == json::Kind::kObject);
    const json::Value* ids = json::Find(*dev, "identifiers");
    ASSERT_TRUE(ids && ids->kind == json::Kind::kArray && ids->items.size() == 1);
    EXPECT_EQ(ids->items[0].text, "tallowmarch_box");
    EXPECT_EQ(text(*dev, "name"), "box");
  }
  // Disk health: "ON" is a problem, so a failed verdict turns it on.
  EXPECT_NE(live["homeassistant/binary_sensor/box_smart_passed/config"].find(
                "'OFF' if value_json.smart.passed else 'ON'"),
            std::string::npos);
}

TEST(DiscoveryTest, OnlyEnabledAndMeasurableEntitiesAreOffered) {
  models::AgentConfig cfg = everythingOverMQTT();
  struct Case {
    const char* what;
    bool temperature, smart, discovery, mqtt, availability;
    size_t live;
  } cases[] = {
      {"everything", true, true, true, true, true, 16},
      {"no temperature sensor", false, true, true, true, true, 15},
      {"no SMART verdict", true, false, true, true, true, 11},
      {"neither", false, false, true, true, false, 10},
      {"discovery off", true, true, false, true, true, 0},
      {"MQTT off", true, true, true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cfg.Protocols.MQTT.AutoDiscovery = c.discovery;
    cfg.Protocols.MQTT.Enabled = c.mqtt;
    DiscoveryInput in{"box", "b", "0.1.0", c.availability, 0, c.temperature, c.smart};
    auto msgs = DiscoveryMessages(in, cfg);
    EXPECT_EQ(msgs.size(), 17u) << "every entity's topic, offered or cleared";
    size_t live = 0;
    for (const auto& m : msgs) {
      if (m.payload.empty()) continue;
      ++live;
      EXPECT_EQ(m.payload.find("availability_topic") != std::string::npos, c.availability);
      EXPECT_EQ(m.payload.find("expire_after"), std::string::npos);
    }
    EXPECT_EQ(live, c.live);
  }
  // A metric switched off for MQTT loses its entities.
  cfg = everythingOverMQTT();
  cfg.Metrics.Memory.MQTT = false;
  DiscoveryInput in{"box", "b", "0.1.0", false, 0, true, true};
  for (const auto& m : DiscoveryMessages(in, cfg)) {
    if (m.topic.find("_memory_") != std::string::npos) {
      EXPECT_TRUE(m.payload.empty()) << m.topic;
    }
  }
}

// Blank and dot are replaced, while the hyphen of "r-1" has to survive.
TEST(DiscoveryTest, ObjectIDsKeepToSafeCharacters) {
  EXPECT_EQ(ObjectID("my box.lan", "cpu_percent"), "my_box_lan_cpu_percent");
  EXPECT_EQ(ObjectID("r-1", "uptime"), "r-1_uptime");
}

TEST(ReportTest, DescribeConfig) {
  EXPECT_EQ(DescribeConfig(models::DefaultAgentConfig()),
            "udp on [cpu memory disk uptime smart], mqtt off [], broker "
            "(configured):(configured), topic base (configured), discovery off, birth off, "
            "will off, host picture udp [all] mqtt [all]");
  models::AgentConfig c = models::DefaultAgentConfig();
  c.Metrics.Containers = models::MetricProto{false, true};
  c.Metrics.Load = models::MetricProto{false, false};
  const std::string d = DescribeConfig(c);
  EXPECT_EQ(d.substr(d.find("host picture")),
            "host picture udp [disks swap interfaces diskio] mqtt [disks swap interfaces diskio "
            "containers]");
}

models::AgentMetrics withHostPicture() {
  models::AgentMetrics m = fullSample();
  m.Load = models::LoadAverage{1, 2, 3};
  m.Swap = models::SwapMetrics{1, 2};
  m.Disks = std::vector<models::DiskMetrics>(2);
  m.Interfaces = std::vector<models::InterfaceMetrics>(3);
  m.Devices = std::vector<models::DeviceIOMetrics>(4);
  m.Containers = std::vector<models::ContainerMetrics>(5);
  return m;
}

// The groups added later follow their own switch; an absent switch sends the group.
TEST(ReportTest, HostPictureGroupsFollowTheirSwitches) {
  using Proto = std::optional<models::MetricProto>;
  struct Case {
    const char* group;
    Proto models::MetricsConfig::*sw;
    bool (*present)(const models::AgentMetrics&);
  };
  const Case cases[] = {
      {"disks", &models::MetricsConfig::Disks,
       [](const models::AgentMetrics& m) { return m.Disks.has_value(); }},
      {"load", &models::MetricsConfig::Load,
       [](const models::AgentMetrics& m) { return m.Load.has_value(); }},
      {"swap", &models::MetricsConfig::Swap,
       [](const models::AgentMetrics& m) { return m.Swap.has_value(); }},
      {"interfaces", &models::MetricsConfig::Interfaces,
       [](const models::AgentMetrics& m) { return m.Interfaces.has_value(); }},
      {"diskio", &models::MetricsConfig::DiskIO,
       [](const models::AgentMetrics& m) { return m.Devices.has_value(); }},
      {"containers", &models::MetricsConfig::Containers,
       [](const models::AgentMetrics& m) { return m.Containers.has_value(); }},
  };
  for (const Case& c : cases) {
    models::AgentConfig cfg = models::DefaultAgentConfig();
    EXPECT_TRUE(c.present(ForTransport(withHostPicture(), cfg.Metrics, Transport::kUDP)))
        << c.group;
    EXPECT_TRUE(c.present(ForTransport(withHostPicture(), cfg.Metrics, Transport::kMQTT)))
        << c.group;
    cfg.Metrics.*c.sw = models::MetricProto{true, false};
    EXPECT_TRUE(c.present(ForTransport(withHostPicture(), cfg.Metrics, Transport::kUDP)))
        << c.group;
    EXPECT_FALSE(c.present(ForTransport(withHostPicture(), cfg.Metrics, Transport::kMQTT)))
        << c.group;

    // Measured only when an enabled transport sends it.
    HostGroups want = WantedGroups(cfg);
    EXPECT_TRUE(want.disks && want.load && want.swap && want.interfaces && want.diskio &&
                want.containers)
        << c.group;
    cfg.Protocols.UDP.Enabled = false;
    cfg.Protocols.MQTT.Enabled = true;
    want = WantedGroups(cfg);
    const bool wanted[] = {want.disks,      want.load,   want.swap,
                           want.interfaces, want.diskio, want.containers};
    EXPECT_EQ(std::count(std::begin(wanted), std::end(wanted), false), 1) << c.group;
  }
  // The sample's other members are unchanged by the new ones.
  std::string plain =
      models::ToJSON(
          ForTransport(fullSample(), models::DefaultAgentConfig().Metrics, Transport::kUDP))
          .value();
  EXPECT_EQ(plain.find("\"disks\""), std::string::npos);
}

// A datagram over the limit leaves out containers first, then devices, interfaces and
// disks, and says how many.
TEST(ReportTest, DatagramTrimming) {
  auto big = [](size_t containers, size_t devices, size_t ifaces) {
    models::AgentMetrics m = fullSample();
    m.Disks.emplace();
    for (int i = 0; i < 8; ++i) {
      models::DiskMetrics d;
      d.Mountpoint = "/mnt/disk" + std::to_string(i);
      d.Device = "/dev/sd" + std::string(1, static_cast<char>('a' + i));
      d.FSType = "ext4";
      m.Disks->push_back(d);
    }
    m.Containers.emplace();
    for (size_t i = 0; i < containers; ++i) {
      models::ContainerMetrics c;
      c.ID = std::to_string(100000000000 + i);
      c.Name = std::string(200, 'n');
      c.Runtime = "docker";
      c.CPUPercent = 1.25;
      c.MemoryUsed = 123456789;
      m.Containers->push_back(c);
    }
    m.Devices.emplace();
    for (size_t i = 0; i < devices; ++i) {
      models::DeviceIOMetrics d;
      d.Name = std::string(250, 'd') + std::to_string(i);
      m.Devices->push_back(d);
    }
    m.Interfaces.emplace();
    for (size_t i = 0; i < ifaces; ++i) {
      models::InterfaceMetrics f;
      f.Name = std::string(250, 'i') + std::to_string(i);
      m.Interfaces->push_back(f);
    }
    return m;
  };
  struct Case {
    const char* what;
    models::AgentMetrics in;
    size_t limit;
    bool trimmed;
    std::optional<models::DroppedCounts> dropped;
  };
  const Case cases[] = {
      {"small report", big(3, 3, 3), kMaxDatagramBytes, false, std::nullopt},
      // 256 containers of about 300 bytes: 77 kB.
      {"containers go", big(256, 10, 10), kMaxDatagramBytes, true, std::nullopt},
      {"then devices and interfaces", big(0, 64, 64), 4000, true, std::nullopt},
  };
  for (const Case& c : cases) {
    bool trimmed = false;
    auto json = EncodeWithin(c.in, c.limit, &trimmed);
    ASSERT_TRUE(json.ok()) << c.what;
    EXPECT_LE(json.value().size(), c.limit) << c.what;
    EXPECT_EQ(trimmed, c.trimmed) << c.what;
    models::AgentMetrics back;
    ASSERT_TRUE(models::FromJSON(json.value(), models::ReadMode::kWhole, &back).ok()) << c.what;
    const size_t kept = back.Containers->size() + back.Devices->size() + back.Interfaces->size() +
                        back.Disks->size();
    const size_t sent = c.in.Containers->size() + c.in.Devices->size() + c.in.Interfaces->size() +
                        c.in.Disks->size();
    const models::DroppedCounts d = back.Dropped.value_or(models::DroppedCounts{});
    EXPECT_EQ(static_cast<int64_t>(kept) + d.Containers + d.Devices + d.Interfaces + d.Disks,
              static_cast<int64_t>(sent))
        << c.what;
    if (!trimmed) continue;
    // Nothing of a later list went while an earlier one still had entries.
    EXPECT_TRUE(d.Devices == 0 || back.Containers->empty()) << c.what;
    EXPECT_TRUE(d.Interfaces == 0 || back.Devices->empty()) << c.what;
    EXPECT_TRUE(d.Disks == 0 || back.Interfaces->empty()) << c.what;
    // No more went than needed: the room left is less than one entry (about 300 bytes).
    EXPECT_GT(json.value().size() + 320, c.limit) << c.what;
  }
  // The list bounds apply before the size: 300 containers keep at most 256.
  bool trimmed = false;
  models::AgentMetrics many = fullSample();
  many.Containers = std::vector<models::ContainerMetrics>(300);
  auto json = EncodeWithin(many, kMaxDatagramBytes, &trimmed);
  EXPECT_FALSE(trimmed);
  EXPECT_NE(json.value().find(R"("dropped":{"containers":44})"), std::string::npos);
}

}  // namespace
}  // namespace tallowmarch::agent
