#include "agent/settings.h"

#include <gtest/gtest.h>

namespace tallowmarch::agent {
namespace {

TEST(SettingsTest, Defaults) {
  auto s = LoadSettings({{"HOME", "/home/pi"}}, "box1");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s.value().id, "box1");
  EXPECT_EQ(s.value().udpHost, "127.0.0.1");
  EXPECT_EQ(s.value().udpPort, 9999);
  EXPECT_EQ(s.value().http.host, "127.0.0.1");
  EXPECT_EQ(s.value().http.port, 8080);
  EXPECT_EQ(s.value().http.pathPrefix, "");
  EXPECT_EQ(s.value().broker.serverURI, "tcp://127.0.0.1:1883");
  EXPECT_EQ(s.value().topicBase, "tallowmarch/agents");
  EXPECT_EQ(s.value().interval, std::chrono::seconds(5));
  EXPECT_EQ(s.value().mount, "/");
  EXPECT_EQ(s.value().smartDevice, "");
  EXPECT_EQ(s.value().stateFile, "/home/pi/.local/state/tallowmarch-agent/state.json");
  EXPECT_EQ(s.value().token, "");

  auto xdg = LoadSettings({{"HOME", "/home/pi"}, {"XDG_STATE_HOME", "/var/st"}}, "b");
  EXPECT_EQ(xdg.value().stateFile, "/var/st/tallowmarch-agent/state.json");
  EXPECT_EQ(LoadSettings({}, "b").value().stateFile, "/var/lib/tallowmarch-agent/state.json");
  // Empty means the default.
  EXPECT_EQ(LoadSettings({{"AGENT_INTERVAL", ""}}, "b").value().interval.count(), 5);
}

TEST(SettingsTest, ValuesGiven) {
  auto s = LoadSettings({{"AGENT_ID", "router"},
                         {"AGENT_SERVER_UDP", "[::1]:7000"},
                         {"AGENT_SERVER_HTTP", "http://mon.lan/tallow/"},
                         {"AGENT_MQTT_BROKER", "u:p%40ss@broker.lan:1884"},
                         {"AGENT_TOPIC_BASE", "home/agents"},
                         {"AGENT_INTERVAL", "1"},
                         {"AGENT_MOUNT", "/srv"},
                         {"AGENT_SMART_DEVICE", "/dev/sda"},
                         {"AGENT_STATE_FILE", "/tmp/s.json"},
                         {"AGENT_TOKEN", "s3cr3t"},
                         {"AGENT_ROOT", "/host/"},
                         {"AGENT_DISK_INCLUDE", "/, /srv"},
                         {"AGENT_DISK_EXCLUDE", "/mnt/*"},
                         {"AGENT_INTERFACE_INCLUDE", "br-lan,docker0"}},
                        "ignored");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s.value().id, "router");
  EXPECT_EQ(s.value().udpHost, "::1");
  EXPECT_EQ(s.value().udpPort, 7000);
  EXPECT_EQ(s.value().http.host, "mon.lan");
  EXPECT_EQ(s.value().http.port, 80);
  EXPECT_EQ(s.value().http.pathPrefix, "/tallow");
  EXPECT_EQ(s.value().broker.serverURI, "tcp://broker.lan:1884");
  EXPECT_EQ(s.value().broker.username, "u");
  EXPECT_EQ(s.value().broker.password, "p@ss");
  EXPECT_EQ(s.value().broker.display.find("p%40ss"), std::string::npos);
  EXPECT_EQ(s.value().interval.count(), 1);
  EXPECT_EQ(s.value().token, "s3cr3t");
  EXPECT_EQ(s.value().root, "/host");
  EXPECT_EQ(s.value().diskInclude, (std::vector<std::string>{"/", "/srv"}));
  EXPECT_EQ(s.value().diskExclude, (std::vector<std::string>{"/mnt/*"}));
  EXPECT_EQ(s.value().interfaceInclude, (std::vector<std::string>{"br-lan", "docker0"}));
  EXPECT_EQ(LoadSettings({{"AGENT_ROOT", "/"}}, "b").value().root, "");
}

TEST(SettingsTest, BadValuesNameTheVariable) {
  struct Case {
    const char* var;
    const char* value;
  } cases[] = {
      {"AGENT_INTERVAL", "0"},
      {"AGENT_INTERVAL", "-3"},
      {"AGENT_INTERVAL", "1.5"},
      {"AGENT_INTERVAL", "5s"},
      {"AGENT_SERVER_UDP", "localhost"},
      {"AGENT_SERVER_UDP", "localhost:0"},
      {"AGENT_SERVER_UDP", "localhost:99999"},
      {"AGENT_SERVER_UDP", ":9999"},
      {"AGENT_SERVER_HTTP", "https://mon.lan"},
      {"AGENT_SERVER_HTTP", "mon.lan:8080"},
      {"AGENT_SERVER_HTTP", "http://"},
      {"AGENT_SERVER_HTTP", "http://mon.lan:0"},
      {"AGENT_MQTT_BROKER", "tcp://bro ker:1883"},
      {"AGENT_TOPIC_BASE", "a/+/b"},
      {"AGENT_ID", "a/b"},
      {"AGENT_ID", "box#1"},
      {"AGENT_MOUNT", "relative"},
      {"AGENT_SMART_DEVICE", "--scan"},
      {"AGENT_TOKEN", "two words"},
      {"AGENT_ROOT", "host"},
  };
  for (const Case& c : cases) {
    auto s = LoadSettings({{c.var, c.value}}, "box");
    ASSERT_FALSE(s.ok()) << c.var << "=" << c.value;
    EXPECT_EQ(s.error().message().rfind(c.var, 0), 0u) << s.error().message();
  }
  auto pw = LoadSettings({{"AGENT_MQTT_BROKER", "tcp://u:hunter2@bro ker:1883"}}, "box");
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.error().message().find("hunter2"), std::string::npos);
  auto tok = LoadSettings({{"AGENT_TOKEN", "hunter2 x"}}, "box");
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().message().find("hunter2"), std::string::npos);
  EXPECT_FALSE(LoadSettings({}, "").ok());
}

TEST(SettingsTest, ReceivedHostAndPortReplaceTheBrokers) {
  auto b = mqtturl::ParseBrokerURL("tcp://u:p@127.0.0.1:1883").value();
  models::MQTTConfig c;
  EXPECT_EQ(EffectiveServerURI(b, c).value(), "tcp://127.0.0.1:1883");
  c.Port = 1999;
  EXPECT_EQ(EffectiveServerURI(b, c).value(), "tcp://127.0.0.1:1999");
  c.Host = "broker.lan";
  EXPECT_EQ(EffectiveServerURI(b, c).value(), "tcp://broker.lan:1999");
  c.Port = 0;
  c.Host = "::1";
  EXPECT_EQ(EffectiveServerURI(b, c).value(), "tcp://[::1]:1883");
  c.Host = "evil/../x";
  EXPECT_FALSE(EffectiveServerURI(b, c).ok());
  c.Host = "";
  c.Port = 70000;  // out of range: not a usable port, the configured one stays
  EXPECT_EQ(EffectiveServerURI(b, c).value(), "tcp://127.0.0.1:1883");

  Settings s;
  s.topicBase = "tallowmarch/agents";
  models::MQTTConfig m;
  EXPECT_EQ(EffectiveTopicBase(s, m), "tallowmarch/agents");
  m.TopicBase = "lab";
  EXPECT_EQ(EffectiveTopicBase(s, m), "lab");
}

}  // namespace
}  // namespace tallowmarch::agent

namespace tallowmarch::agent {
namespace {

// The identities the server would refuse or store under another name stop the agent at
// start; the rest pass.
TEST(SettingsTest, AgentIDIsCheckedAgainstWhatTheServerTakes) {
  struct Case {
    std::string id;
    const char* why;  // nullptr: accepted
  } cases[] = {
      {"box-1.lan", nullptr},
      {"caf\xc3\xa9 <&> %20", nullptr},
      {std::string(kMaxAgentIDBytes, 'a'), nullptr},
      {".", "\".\" or \"..\""},
      {"..", "\".\" or \"..\""},
      {"a/b", "\"/\""},
      {"a+b", "wildcard"},
      {"a#", "wildcard"},
      {"tab\there", "control character"},
      {"\xff\xfe", "not valid UTF-8"},
      {"\xc0\xaf", "not valid UTF-8"},      // an overlong "/"
      {"\xed\xa0\x80", "not valid UTF-8"},  // a surrogate
      {"caf\xc3", "not valid UTF-8"},       // cut short
      {std::string(70000, 'a'), "70000 bytes long, 255 at most"},
  };
  for (const Case& c : cases) {
    auto s = LoadSettings({{"AGENT_ID", c.id}}, "host");
    if (c.why == nullptr) {
      EXPECT_TRUE(s.ok()) << c.id << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s.ok()) << c.id;
    const std::string& msg = s.error().message();
    EXPECT_EQ(msg.rfind("AGENT_ID=\"", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.why), std::string::npos) << msg;
    EXPECT_LT(msg.size(), 400u) << "the value is cut short in the message";
  }
}

TEST(SettingsTest, ASettingsDocumentWithoutTheRecordsMembersIsRefused) {
  const std::string full =
      R"({"metrics":{"cpu":{"udp":true,"mqtt":false}},"protocols":{"udp":{"enabled":true},)"
      R"("mqtt":{"enabled":false}}})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {full, true},
      {R"({"METRICS":{},"Protocols":{"UDP":{},"mqtt":{}}})", true},  // keys as the reader matches
      {"null", false},
      {"{}", false},
      {"[]", false},
      {"42", false},
      {R"({"metrics":{}})", false},
      {R"({"metrics":{},"protocols":{}})", false},
      {R"({"metrics":null,"protocols":{"udp":{},"mqtt":{}}})", false},
      {R"({"metrics":{},"protocols":{"udp":{},"mqtt":[]}})", false},
      {R"({"metrics":{},"protocols":{"udp":{},"mqtt":{}}} trailing)", false},
  };
  for (const Case& c : cases) {
    models::AgentConfig cfg;
    Status s = ReadAgentConfig(c.text, &cfg);
    EXPECT_EQ(s.ok(), c.ok) << c.text << ": " << (s.ok() ? "" : s.error().message());
  }
  models::AgentConfig cfg;
  ASSERT_TRUE(ReadAgentConfig(full, &cfg).ok());
  EXPECT_TRUE(cfg.Metrics.CPU.UDP);
  EXPECT_TRUE(cfg.Protocols.UDP.Enabled);
}

}  // namespace
}  // namespace tallowmarch::agent
