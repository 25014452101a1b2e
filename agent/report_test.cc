/*
 * Fixes the exact output for given switches: the JSON for each transport, the discovery messages
 * and the log line. Samples start with every metric present, so an absent field in a result must
 * have been filtered out. The tests build on models::DefaultAgentConfig and flip switches from
 * there, which means that a changed default shows up here. Within a test the same configuration is
 * altered step by step, so the order of the blocks matters.
 */
#include "agent/report.h"

#include <gtest/gtest.h>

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

// Returns null for a missing key, which the checks below use to test for presence.
const json::Value* member(const json::Value& v, const std::string& key) {
  for (const auto& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// The fields Home Assistant needs for an MQTT sensor, and the ones this agent promises.
void expectValidSensor(const DiscoveryMessage& m, const std::string& topicBase,
                       const std::string& id, bool availability) {
  // Adds the topic to failure messages; the helper runs in a loop, where the failing sensor would
  // otherwise be hard to tell.
  SCOPED_TRACE(m.topic);
  auto doc = json::Parse(m.payload, json::ParseMode::kWhole);
  ASSERT_TRUE(doc.ok()) << m.payload;
  const json::Value& v = doc.value();
  // These are asserted, not just expected, because the lines below dereference some of the
  // results. A failed ASSERT leaves this helper only; the caller's loop goes on with the next
  // message.
  for (const char* key : {"name", "unique_id", "state_topic", "value_template"}) {
    const json::Value* f = member(v, key);
    ASSERT_TRUE(f && f->kind == json::Kind::kString && !f->text.empty()) << key;
  }
  EXPECT_EQ(member(v, "state_topic")->text, topicBase + "/" + id + "/metrics");
  // Cuts out the object id: "homeassistant/sensor/" has 21 characters and "/config" has 7. For
  // "homeassistant/sensor/box_uptime/config", 38 characters long, that leaves the 10 of
  // "box_uptime". The next check rebuilds the topic, which proves that the parts cut off were the
  // expected ones.
  std::string objectID = m.topic.substr(21, m.topic.size() - 21 - 7);
  EXPECT_EQ(m.topic, "homeassistant/sensor/" + objectID + "/config");
  // rfind limited to position 0 is a starts-with test. It fits ids that ObjectID leaves unchanged,
  // such as "box".
  EXPECT_EQ(objectID.rfind(id + "_", 0), 0u);
  EXPECT_EQ(member(v, "unique_id")->text, "tallowmarch_" + objectID);
  if (const json::Value* dc = member(v, "device_class")) {
    // Holds the classes used in the sensor table; a sensor with a new device class needs an entry
    // here as well.
    static const std::set<std::string> kClasses = {"data_size", "duration", "temperature"};
    EXPECT_TRUE(kClasses.count(dc->text)) << dc->text;
    EXPECT_TRUE(member(v, "unit_of_measurement")) << "a device class needs a unit";
  }
  if (const json::Value* sc = member(v, "state_class")) {
    EXPECT_TRUE(sc->text == "measurement" || sc->text == "total_increasing") << sc->text;
  }
  if (availability) {
    ASSERT_TRUE(member(v, "availability_topic"));
    EXPECT_EQ(member(v, "availability_topic")->text, topicBase + "/" + id + "/status");
    EXPECT_EQ(member(v, "payload_available")->text, "online");
    EXPECT_EQ(member(v, "payload_not_available")->text, "offline");
  } else {
    // The key has to be missing altogether, since its mere presence would tie the sensor to a
    // status topic.
    EXPECT_FALSE(member(v, "availability_topic"));
  }
  const json::Value* dev = member(v, "device");
  ASSERT_TRUE(dev && dev->kind == json::Kind::kObject);
  const json::Value* ids = member(*dev, "identifiers");
  ASSERT_TRUE(ids && ids->kind == json::Kind::kArray && ids->items.size() == 1);
  EXPECT_EQ(ids->items[0].text, "tallowmarch_" + id);
  EXPECT_EQ(member(*dev, "name")->text, id);
  EXPECT_EQ(member(*dev, "sw_version")->text, "0.1.0");
  EXPECT_TRUE(member(*dev, "model") && member(*dev, "manufacturer"));
}

TEST(DiscoveryTest, OneSensorPerEnabledMetricOthersRemoved) {
  models::AgentConfig cfg = models::DefaultAgentConfig();
  cfg.Protocols.MQTT.Enabled = true;
  cfg.Protocols.MQTT.AutoDiscovery = true;
  cfg.Metrics.CPU.MQTT = true;
  cfg.Metrics.Memory.MQTT = true;
  cfg.Metrics.Temperature.MQTT = true;
  // The first three values are the id, the topic base and the version; expectValidSensor expects
  // that same version.
  DiscoveryInput in{"box", "tallowmarch/agents", "0.1.0", /*availability=*/true,
                    /*smartDevice=*/false};
  auto msgs = DiscoveryMessages(in, cfg);
  std::set<std::string> live, removed;
  for (const auto& m : msgs) {
    if (m.payload.empty()) {
      removed.insert(m.topic);
    } else {
      live.insert(m.topic);
      expectValidSensor(m, in.topicBase, in.id, true);
    }
  }
  // Three metrics make five sensors, because memory alone accounts for three.
  EXPECT_EQ(live, (std::set<std::string>{"homeassistant/sensor/box_cpu_percent/config",
                                         "homeassistant/sensor/box_memory_used/config",
                                         "homeassistant/sensor/box_memory_free/config",
                                         "homeassistant/sensor/box_memory_total/config",
                                         "homeassistant/sensor/box_temperature/config"}));
  EXPECT_TRUE(removed.count("homeassistant/sensor/box_hdd_used/config"));
  EXPECT_TRUE(removed.count("homeassistant/sensor/box_uptime/config"));
  // Five live and six removed: three for disk, two for network and one for uptime. Sets drop
  // duplicates, so a total of 11 also shows that no two sensors share a topic.
  EXPECT_EQ(live.size() + removed.size(), 11u) << "no SMART sensors without a device";

  // With a SMART device its sensors join; without birth/will no availability topic.
  cfg.Metrics.Smart.MQTT = true;
  in.smartDevice = true;
  in.availability = false;
  int smart = 0;
  for (const auto& m : DiscoveryMessages(in, cfg)) {
    if (m.payload.empty()) continue;
    expectValidSensor(m, in.topicBase, in.id, false);
    // Adds 1 for each topic such as "box_smart_passed"; the leading underscore belongs to the
    // separator after the id.
    smart += m.topic.find("_smart_") != std::string::npos;
  }
  EXPECT_EQ(smart, 5);

  // Discovery off, or MQTT off: every sensor is removed.
  cfg.Protocols.MQTT.AutoDiscovery = false;
  for (const auto& m : DiscoveryMessages(in, cfg)) EXPECT_TRUE(m.payload.empty()) << m.topic;
  // Switched back on so that the last loop tests MQTT being off as the sole cause.
  cfg.Protocols.MQTT.AutoDiscovery = true;
  cfg.Protocols.MQTT.Enabled = false;
  for (const auto& m : DiscoveryMessages(in, cfg)) EXPECT_TRUE(m.payload.empty()) << m.topic;
}

// Blank and dot are replaced, while the hyphen of "r-1" has to survive.
TEST(DiscoveryTest, ObjectIDsKeepToSafeCharacters) {
  EXPECT_EQ(ObjectID("my box.lan", "cpu_percent"), "my_box_lan_cpu_percent");
  EXPECT_EQ(ObjectID("r-1", "uptime"), "r-1_uptime");
}

// With the defaults, host and port are both unset and each prints its own "(configured)", hence
// the doubled text around the colon.
TEST(ReportTest, DescribeConfig) {
  EXPECT_EQ(DescribeConfig(models::DefaultAgentConfig()),
            "udp on [cpu memory disk uptime smart], mqtt off [], broker "
            "(configured):(configured), topic base (configured), discovery off, birth off, "
            "will off");
}

}  // namespace
}  // namespace tallowmarch::agent
