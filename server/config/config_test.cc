#include "server/config/config.h"

#include <gtest/gtest.h>

#include <map>

namespace tallowmarch::config {
namespace {

Config loadFromMap(const std::map<std::string, std::string>& env) {
  // Capturing env by reference is enough because LoadFrom finishes all its lookups before it
  // returns.
  return LoadFrom([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // A missing key reads as unset, while a key mapped to "" reads as set but empty; the first
    // test needs both cases.
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ConfigTest, UnsetAndEmptyGiveDefaults) {
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"UDP_ADDR", ""},
                                                             {"DB_PATH", ""},
                                                             {"HTTP_ADDR", ""},
                                                             {"MQTT_BROKER", ""},
                                                             {"MQTT_TOPIC_BASE", ""},
                                                             {"DASHBOARD_DIR", ""},
                                                             {"MQTT_CLIENT_ID", ""}}}) {
    Config c = loadFromMap(env);
    EXPECT_EQ(c.UDPAddr, "0.0.0.0:9999");
    EXPECT_EQ(c.DBPath, "/data/tallowmarch.db");
    EXPECT_EQ(c.HTTPAddr, "0.0.0.0:8080");
    EXPECT_EQ(c.MQTTBroker, "tcp://127.0.0.1:1883");
    EXPECT_EQ(c.MQTTTopicBase, "tallowmarch/agents");
    EXPECT_EQ(c.DashboardDir, "");
    EXPECT_EQ(c.PublicURL, "");
    EXPECT_EQ(c.MQTTClientID, "tallowmarch-server");
  }
}

TEST(ConfigTest, ValuesTakenVerbatim) {
  Config c = loadFromMap({{"UDP_ADDR", " :1 "},
                          {"DB_PATH", "file:x.db?mode=rwc"},
                          {"HTTP_ADDR", "127.0.0.1:0"},
                          {"MQTT_BROKER", ":1884"},
                          {"MQTT_TOPIC_BASE", "a/b/"},
                          {"DASHBOARD_DIR", "./dash"},
                          {"PUBLIC_URL", "https://mon.example.net/"},
                          {"MQTT_CLIENT_ID", "server-2"}});
  EXPECT_EQ(c.UDPAddr, " :1 ");
  EXPECT_EQ(c.DBPath, "file:x.db?mode=rwc");
  EXPECT_EQ(c.HTTPAddr, "127.0.0.1:0");
  EXPECT_EQ(c.MQTTBroker, ":1884");
  EXPECT_EQ(c.MQTTTopicBase, "a/b/");
  EXPECT_EQ(c.DashboardDir, "./dash");
  EXPECT_EQ(c.PublicURL, "https://mon.example.net/");
  EXPECT_EQ(c.MQTTClientID, "server-2");
}

}  // namespace
}  // namespace tallowmarch::config
