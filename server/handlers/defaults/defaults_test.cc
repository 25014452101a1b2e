#include "server/handlers/defaults/defaults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/handlers/common/testing/handler_testing.h"

namespace tallowmarch::defaults {
namespace {

using handlertesting::MakeRequest;
using handlertesting::TempDB;

class DefaultsTest : public ::testing::Test {
 protected:
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    http::Request req = MakeRequest(method, path, "", body);
    return path == kApplyPath ? apply_(req) : defaults_(req);
  }
  std::string agentConfig(const std::string& id) {
    return config_(MakeRequest("GET", "/api/agents/" + id + "/config", "", "")).body;
  }
  static std::string json(const models::AgentConfig& c) { return models::ToJSON(c).value(); }
  // A record that differs from the built-in default: network and temperature on, MQTT on.
  static models::AgentConfig homeLab() {
    models::AgentConfig c = models::DefaultAgentConfig();
    c.Metrics.Network.UDP = true;
    c.Metrics.Temperature.UDP = true;
    c.Protocols.MQTT.Enabled = true;
    c.Protocols.MQTT.AutoDiscovery = true;
    return c;
  }

  TempDB tmp_;
  std::vector<std::string> pushed_;  // "id json"
  confighandlers::ConfigPusher push_ = [this](const std::string& id, const models::AgentConfig& c) {
    pushed_.push_back(id + " " + json(c));
  };
  http::Handler defaults_ = DefaultsHandler(tmp_.db(), push_);
  http::Handler apply_ = ApplyHandler(tmp_.db(), push_);
  http::Handler config_ = confighandlers::AgentConfigHandler(tmp_.db(), push_);
};

TEST_F(DefaultsTest, NoDefaultStoredLeavesAgentRepliesAsBuiltIn) {
  const std::string builtIn = json(models::DefaultAgentConfig()) + "\n";
  EXPECT_EQ(agentConfig("fresh"), builtIn);
  http::Response got = call("GET", kDefaultsPath);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"stored\":false,\"config\":" + json(models::DefaultAgentConfig()) + "}\n");
}

TEST_F(DefaultsTest, StoredDefaultReachesAgentsWithoutOwnSettingsOnly) {
  // "own" has settings of its own; "bare" only reported.
  ASSERT_EQ(config_(MakeRequest("PUT", "/api/agents/own/config", "", "{}")).status, 204);
  models::AgentMetrics m;
  m.Hostname = "bare";
  ASSERT_TRUE(tmp_.db().UpsertAgent(m, 1).ok());
  pushed_.clear();

  ASSERT_EQ(call("PUT", kDefaultsPath, json(homeLab())).status, 204);
  EXPECT_EQ(pushed_, std::vector<std::string>{"bare " + json(homeLab())});
  EXPECT_EQ(agentConfig("bare"), json(homeLab()) + "\n");
  EXPECT_EQ(agentConfig("never-seen"), json(homeLab()) + "\n");
  EXPECT_NE(agentConfig("own"), json(homeLab()) + "\n");
  EXPECT_EQ(call("GET", kDefaultsPath).body,
            "{\"stored\":true,\"config\":" + json(homeLab()) + "}\n");

  // Removing it gives the built-in default back, and tells the agents that follow it.
  pushed_.clear();
  ASSERT_EQ(call("DELETE", kDefaultsPath).status, 204);
  EXPECT_EQ(pushed_, std::vector<std::string>{"bare " + json(models::DefaultAgentConfig())});
  EXPECT_EQ(agentConfig("bare"), json(models::DefaultAgentConfig()) + "\n");
}

TEST_F(DefaultsTest, ApplyGivesTheDefaultToEveryAgent) {
  ASSERT_EQ(config_(MakeRequest("PUT", "/api/agents/own/config", "", "{}")).status, 204);
  ASSERT_EQ(call("PUT", kDefaultsPath, json(homeLab())).status, 204);
  pushed_.clear();
  http::Response r = call("POST", kApplyPath);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"applied\":1}\n");
  EXPECT_EQ(pushed_, std::vector<std::string>{"own " + json(homeLab())});
  EXPECT_EQ(agentConfig("own"), json(homeLab()) + "\n");
  EXPECT_EQ(tmp_.QueryInt("SELECT count(*) FROM agent_configs"), 1);
}

TEST_F(DefaultsTest, RefusalsStoreNothing) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"PUT", kDefaultsPath, "", 400},
      {"PUT", kDefaultsPath, "{\"protocols\":{\"mqtt\":{\"port\":\"1\"}}}", 400},
      {"POST", kDefaultsPath, "{}", 405},
      {"put", kDefaultsPath, "{}", 405},
      {"GET", kApplyPath, "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(call(c.method, c.path, c.body).status, c.status);
  }
  EXPECT_EQ(call("GET", kDefaultsPath).body.rfind("{\"stored\":false", 0), 0u);
  EXPECT_TRUE(pushed_.empty());
}

}  // namespace
}  // namespace tallowmarch::defaults
