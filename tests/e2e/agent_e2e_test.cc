// tallowmarch-agent against the real server binary and a real mosquitto broker on loopback:
// its reports in the server's API, settings changed through the server, the state file across
// a restart, birth and last will, Home Assistant discovery, and a broker restart. The broker
// side is watched with Debian's mosquitto_sub and mosquitto_pub.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "platform/json/json.h"
#include "tests/e2e/child.h"
#include "tests/e2e/harness.h"
#include "tests/support/mosquitto.h"
#include "tests/support/paths.h"

namespace tallowmarch::e2e {
namespace {

using testsupport::Mosquitto;

struct Message {
  std::string topic;
  bool retained = false;
  std::string payload;
};

// Parses mosquitto_sub output written with -F "%t|%r|%l|%p".
std::vector<Message> parseMessages(const std::string& out) {
  std::vector<Message> msgs;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t a = out.find('|', pos);
    // A missing separator carries npos on through b and c, so a line cut off before its third bar
    // ends the loop instead of being misread.
    size_t b = a == std::string::npos ? a : out.find('|', a + 1);
    size_t c = b == std::string::npos ? b : out.find('|', b + 1);
    if (c == std::string::npos) break;
    Message m;
    m.topic = out.substr(pos, a - pos);
    m.retained = out.substr(a + 1, b - a - 1) == "1";
    // The payload is cut by its byte length, so bars and newlines inside it do no harm. For
    // "a/b|1|6|online" the bars are at 3, 5 and 7, the payload takes bytes 8 to 13, and after the
    // newline at 14 the next message starts at 15.
    size_t len = std::stoul(out.substr(b + 1, c - b - 1));
    m.payload = out.substr(c + 1, len);
    msgs.push_back(m);
    pos = c + 1 + len + 1;  // the newline mosquitto_sub adds
  }
  return msgs;
}

class AgentE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Mosquitto::Start();
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(b).value();
    // The broker comes up first because the server is given its address, and its port is known
    // only then.
    server_ = std::make_unique<ServerProcess>(Env{{"MQTT_BROKER", broker_->url()}});
    ASSERT_TRUE(server_->Start()) << server_->Log();
    // Settings reach the agent through the server's broker connection, so no test may PUT any
    // before that connection stands.
    ASSERT_TRUE(server_->WaitForLog("[mqtt] connecté à")) << server_->Log();
    dir_ = MakeTempDir();
    // The test's name makes the id, for example agent-BirthWillAndDiscovery, and so appears in the
    // topics and API paths.
    id_ = std::string("agent-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    statePath_ = dir_ + "/state/state.json";
  }
  void TearDown() override {
    // The agent is stopped before its directory goes, since its logs and state file are in there.
    agent_.reset();
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Env agentEnv() const {
    return {{"AGENT_ID", id_},
            {"AGENT_SERVER_UDP", "127.0.0.1:" + std::to_string(server_->udpPort())},
            {"AGENT_SERVER_HTTP", "http://127.0.0.1:" + std::to_string(server_->httpPort())},
            {"AGENT_MQTT_BROKER", broker_->url()},
            {"AGENT_INTERVAL", "1"},
            {"AGENT_MOUNT", "/"},
            {"AGENT_STATE_FILE", statePath_}};
  }

  // Starts the agent and waits until it is connected to the broker.
  void startAgent(Env overrides = {}) {
    Env env = agentEnv();
    for (auto& [k, v] : overrides) env[k] = v;
    // Each run logs to files of its own, so the wait for the connection line below cannot be met
    // by a line from the run before a restart.
    ++runs_;
    std::string base = dir_ + "/agent" + std::to_string(runs_);
    agent_ = std::make_unique<Child>(
        std::vector<std::string>{testsupport::BinaryDir() + "/tallowmarch-agent"}, env,
        base + ".out", base + ".err");
    ASSERT_TRUE(agent_->started());
    ASSERT_TRUE(agent_->WaitForErr("[agent] connecté à", 20s)) << agent_->Err();
  }

  // PUTs settings and waits until the agent has applied them (pushed over MQTT).
  void putConfig(const std::string& json) {
    // Measured before the PUT, so the line logged for an earlier change cannot satisfy the wait
    // below.
    size_t from = agent_->Err().size();
    auto r = HTTPDo(server_->httpPort(), "PUT", "/api/agents/" + id_ + "/config", json);
    ASSERT_EQ(r.status, 204) << r.body;
    ASSERT_TRUE(agent_->WaitForErr("[agent] réglages modifiés (MQTT)", 15s, from)) << agent_->Err();
  }

  // Runs mosquitto_sub for topic until it has `count` messages or `waitSeconds` passed.
  std::vector<Message> sub(const std::string& topic, int count, int waitSeconds,
                           std::vector<std::string> extra = {}) {
    auto c = startSub(topic, count, waitSeconds, std::move(extra));
    // mosquitto_sub ends by itself after waitSeconds; the five seconds on top give it time to
    // start and exit before its output is read.
    c->Wait(std::chrono::seconds(waitSeconds + 5));
    return parseMessages(c->Out());
  }
  std::unique_ptr<Child> startSub(const std::string& topic, int count, int waitSeconds,
                                  std::vector<std::string> extra = {}) {
    ++subs_;
    std::string base = dir_ + "/sub" + std::to_string(subs_);
    std::vector<std::string> args = {"mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(broker_->port()),
                                     "-t",
                                     topic,
                                     "-W",
                                     std::to_string(waitSeconds),
                                     "-F",
                                     "%t|%r|%l|%p"};
    // With -C mosquitto_sub exits after that many messages. A count of 0 leaves it out, so the
    // child collects until -W runs out, which suits a caller that cannot know how many will come.
    if (count > 0) {
      args.push_back("-C");
      args.push_back(std::to_string(count));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, Env{}, base + ".out", base + ".err");
  }

  // The metrics the server has stored for the agent, newest last.
  std::vector<json::Value> history() {
    auto r = HTTPDo(server_->httpPort(), "GET", "/api/agents/" + id_ + "/history");
    // A refused request, an unreadable body and a reply that is not an array all give an empty
    // list, so callers can simply poll until rows appear.
    if (r.status != 200) return {};
    auto v = json::Parse(r.body, json::ParseMode::kWhole);
    if (!v.ok() || v.value().kind != json::Kind::kArray) return {};
    return v.value().items;
  }

  std::string metricsTopic() const { return "tallowmarch/agents/" + id_ + "/metrics"; }
  std::string statusTopic() const { return "tallowmarch/agents/" + id_ + "/status"; }

  // Members are destroyed in reverse order, so the server goes down before the broker it is
  // connected to.
  std::unique_ptr<Mosquitto> broker_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Child> agent_;
  std::string dir_, id_, statePath_;
  int runs_ = 0, subs_ = 0;
};

std::optional<std::string> number(const json::Value& v, const std::string& key) {
  const json::Value* m = json::Find(v, key);
  if (m == nullptr || m->kind != json::Kind::kNumber) return std::nullopt;
  return m->text;
}

json::Value parse(const std::string& text) {
  auto v = json::Parse(text, json::ParseMode::kWhole);
  EXPECT_TRUE(v.ok()) << text;
  // A parse failure is recorded but does not stop the caller, which goes on with an empty value.
  return v.ok() ? v.value() : json::Value{};
}

// Linux puts "MemTotal: <n> kB" on the first line of /proc/meminfo, so two reads are enough. The
// unit is 1024 bytes: 16384 there becomes 16777216.
int64_t memTotalFromProc() {
  std::istringstream in(readAll("/proc/meminfo"));
  std::string key;
  int64_t kb = 0;
  in >> key >> kb;
  EXPECT_EQ(key, "MemTotal:");
  return kb * 1024;
}

// A default configuration with changes, as a dashboard would PUT it.
std::string config(bool udp, bool mqtt, const std::string& udpOff = "",
                   const std::string& mqttOn = "", const std::string& mqttExtra = "") {
  std::string metrics;
  for (const char* m : {"cpu", "memory", "disk", "network", "uptime", "temperature", "smart"}) {
    std::string name = m;
    bool defaultUDP = name != "network" && name != "temperature";
    // udpOff can only switch a metric off, not on. Names are found as substrings, which works
    // because none of the seven contains another. With udpOff "cpu" and mqttOn "cpu network", cpu
    // and network both get udp false and mqtt true.
    bool u = defaultUDP && udpOff.find(name) == std::string::npos;
    bool q = mqttOn.find(name) != std::string::npos;
    if (!metrics.empty()) metrics += ",";
    metrics += "\"" + name + "\":{\"udp\":" + (u ? "true" : "false") +
               ",\"mqtt\":" + (q ? "true" : "false") + "}";
  }
  // mqttExtra lands right behind the "enabled" member inside the mqtt object, so it has to start
  // with a comma.
  return "{\"metrics\":{" + metrics +
         "},\"protocols\":{\"udp\":{\"enabled\":" + (udp ? "true" : "false") +
         "},\"mqtt\":{\"enabled\":" + (mqtt ? "true" : "false") + mqttExtra + "}}}";
}

TEST_F(AgentE2ETest, ReportsMatchTheMachine) {
  startAgent();
  // Listed by the server, with its identity, status and version.
  bool listed = false;
  // Polls for about ten seconds, since the agent is listed only once the server has heard of it.
  // Status and version are checked in the same reply that first lists it.
  for (int i = 0; i < 100 && !listed; ++i) {
    auto r = HTTPDo(server_->httpPort(), "GET", "/api/agents");
    listed = r.body.find("\"id\":\"" + id_ + "\"") != std::string::npos;
    if (listed) {
      EXPECT_NE(r.body.find("\"status\":\"online\""), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("\"version\":\"0.1.0\""), std::string::npos) << r.body;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(listed) << agent_->Err();

  std::vector<json::Value> rows;
  for (int i = 0; i < 100 && rows.size() < 2; ++i) {
    rows = history();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(rows.size(), 2u) << agent_->Err();
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  const json::Value& last = rows.back();
  EXPECT_EQ(number(last, "memory_total"), std::to_string(memTotalFromProc()));
  // f_blocks counts units of f_frsize bytes, so the product is the size of the file system in
  // bytes: 1000 blocks of 4096 make 4096000.
  EXPECT_EQ(number(last, "hdd_total"), std::to_string(st.f_blocks * st.f_frsize));
  auto cpu = number(last, "cpu_percent");
  ASSERT_TRUE(cpu);
  EXPECT_GE(std::stod(*cpu), 0.0);
  EXPECT_LE(std::stod(*cpu), 100.0);
  auto used = number(last, "memory_used");
  ASSERT_TRUE(used);
  EXPECT_LT(std::stoll(*used), memTotalFromProc());
  EXPECT_NE(agent_->Err().find("[agent] démarrage de tallowmarch-agent"), std::string::npos);
}

TEST_F(AgentE2ETest, SettingsFromTheServerSurviveARestart) {
  startAgent();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(server_->httpPort()));

  // cpu off for UDP: the following UDP reports lack it and still carry the rest.
  putConfig(config(true, false, "cpu"));
  int checked = 0;
  for (int i = 0; i < 20 && checked < 2; ++i) {
    auto msg = ws.ReadUntil("\"agent_id\":\"" + id_ + "\"", 5s);
    ASSERT_TRUE(msg) << agent_->Err();
    json::Value data = *json::Find(parse(*msg), "data");
    if (json::Find(data, "cpu_percent")->kind != json::Kind::kNull && checked == 0) continue;
    EXPECT_EQ(json::Find(data, "cpu_percent")->kind, json::Kind::kNull) << *msg;
    EXPECT_TRUE(number(data, "memory_total")) << *msg;
    ++checked;
  }
  EXPECT_EQ(checked, 2);

  // MQTT on (UDP off), cpu and network over MQTT: reports come through the broker.
  putConfig(config(false, true, "cpu", "cpu network"));
  auto msgs = sub(metricsTopic(), 1, 10);
  ASSERT_EQ(msgs.size(), 1u) << agent_->Err();
  json::Value report = parse(msgs[0].payload);
  EXPECT_EQ(json::Find(report, "hostname")->text, id_);
  EXPECT_TRUE(number(report, "cpu_percent")) << msgs[0].payload;
  EXPECT_TRUE(number(report, "network_rx")) << msgs[0].payload;
  EXPECT_EQ(json::Find(report, "memory_total")->kind, json::Kind::kNull) << msgs[0].payload;
  // The server ingests them.
  ASSERT_TRUE(ws.ReadUntil("\"network_rx\":", 10s));

  // A restart while the server cannot be reached starts from the state file.
  agent_->Kill();
  EXPECT_NE(readAll(statePath_).find("\"mqtt\":{\"enabled\":true"), std::string::npos);
  startAgent({{"AGENT_SERVER_HTTP", "http://127.0.0.1:" + std::to_string(FreeTCPPort())}});
  EXPECT_NE(agent_->Err().find("[agent] réglages repris du fichier d'état"), std::string::npos)
      << agent_->Err();
  msgs = sub(metricsTopic(), 1, 10);
  ASSERT_EQ(msgs.size(), 1u) << agent_->Err();
  EXPECT_TRUE(number(parse(msgs[0].payload), "network_rx")) << msgs[0].payload;

  // A malformed settings message is logged and changes nothing.
  size_t from = agent_->Err().size();
  for (const char* bad : {"not json", "{\"protocols\":{\"mqtt\":{\"port\":\"1883\"}}}",
                          "{\"protocols\":{\"mqtt\":{\"topic_base\":\"a/#\"}}}"}) {
    Child pub({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->port()), "-t",
               "tallowmarch/agents/" + id_ + "/config", "-q", "1", "-m", bad},
              Env{}, dir_ + "/pub.out", dir_ + "/pub.err");
    ASSERT_EQ(pub.Wait(10s), 0);
    ASSERT_TRUE(agent_->WaitForErr("[agent] réglages invalides", 10s, from)) << agent_->Err();
    from = agent_->Err().size();
  }
  msgs = sub(metricsTopic(), 2, 10);
  ASSERT_EQ(msgs.size(), 2u) << agent_->Err();
  EXPECT_TRUE(number(parse(msgs[1].payload), "network_rx")) << msgs[1].payload;
  EXPECT_EQ(agent_->Err().find("[agent] réglages modifiés", from), std::string::npos);
  EXPECT_NE(readAll(statePath_).find("\"mqtt\":{\"enabled\":true"), std::string::npos);
}

// What Home Assistant requires of each entity, by the key of its object id: component, device
// class, unit, state class ("-" for none) and the report member its value template reads.
struct EntityRule {
  const char* key;
  const char* component;
  const char* deviceClass;
  const char* unit;
  const char* stateClass;
  const char* field;
};
constexpr EntityRule kEntityRules[] = {
    {"cpu_percent", "sensor", "-", "%", "measurement", "cpu_percent"},
    {"memory_used", "sensor", "data_size", "B", "measurement", "memory_used"},
    {"memory_free", "sensor", "data_size", "B", "measurement", "memory_free"},
    {"memory_total", "sensor", "data_size", "B", "measurement", "memory_total"},
    {"hdd_used", "sensor", "data_size", "B", "measurement", "hdd_used"},
    {"hdd_free", "sensor", "data_size", "B", "measurement", "hdd_free"},
    {"hdd_total", "sensor", "data_size", "B", "measurement", "hdd_total"},
    {"network_rx", "sensor", "data_size", "B", "total_increasing", "network_rx"},
    {"network_tx", "sensor", "data_size", "B", "total_increasing", "network_tx"},
    {"uptime", "sensor", "timestamp", "-", "-", "uptime"},
    {"temperature", "sensor", "temperature", "°C", "measurement", "temperature"},
};

std::string textOr(const json::Value& v, const std::string& key, const std::string& absent) {
  const json::Value* m = json::Find(v, key);
  return m != nullptr && m->kind == json::Kind::kString ? m->text : absent;
}

// The retained discovery messages of agent id, by topic, empty ones left out.
std::map<std::string, std::string> liveEntities(const std::vector<Message>& msgs,
                                                const std::string& id) {
  std::map<std::string, std::string> out;
  for (const Message& m : msgs) {
    EXPECT_TRUE(m.retained) << m.topic;
    if (m.topic.find("/" + id + "_") == std::string::npos || m.payload.empty()) continue;
    out[m.topic] = m.payload;
  }
  return out;
}

TEST_F(AgentE2ETest, DiscoveryAsHomeAssistantExpectsAndWillOnlyStaysOnline) {
  startAgent();
  // The will without the birth message.
  putConfig(config(true, true, "", "cpu memory disk network uptime temperature",
                   ",\"auto_discovery\":true,\"birth_message\":false,\"last_will\":true"));
  // The will is part of the connection, so new settings bring a new one.
  ASSERT_TRUE(agent_->WaitForErr("[agent] connecté à", 10s, agent_->Err().rfind("réglages")));

  auto status = sub(statusTopic(), 1, 10);
  ASSERT_EQ(status.size(), 1u) << agent_->Err();
  EXPECT_EQ(status[0].payload, "online");
  EXPECT_TRUE(status[0].retained);

  auto reports = sub(metricsTopic(), 1, 10);
  ASSERT_EQ(reports.size(), 1u) << agent_->Err();
  json::Value report = parse(reports[0].payload);
  const bool hasTemperature = number(report, "temperature").has_value();

  std::map<std::string, std::string> live = liveEntities(sub("homeassistant/#", 0, 2), id_);
  std::set<std::string> uniqueIDs;
  for (const EntityRule& r : kEntityRules) {
    std::string topic =
        std::string("homeassistant/") + r.component + "/" + id_ + "_" + r.key + "/config";
    SCOPED_TRACE(topic);
    if (std::string(r.key) == "temperature" && !hasTemperature) {
      EXPECT_FALSE(live.count(topic)) << "no entity for a figure the machine cannot measure";
      continue;
    }
    ASSERT_TRUE(live.count(topic)) << agent_->Err();
    json::Value v = parse(live[topic]);
    EXPECT_EQ(textOr(v, "device_class", "-"), r.deviceClass);
    EXPECT_EQ(textOr(v, "unit_of_measurement", "-"), r.unit);
    EXPECT_EQ(textOr(v, "state_class", "-"), r.stateClass);
    EXPECT_FALSE(json::Find(v, "object_id"));
    EXPECT_EQ(textOr(v, "default_entity_id", ""),
              std::string(r.component) + "." + id_ + "_" + r.key);
    // The template reads a member the real reports on its state topic carry as a number.
    EXPECT_EQ(textOr(v, "state_topic", ""), metricsTopic());
    EXPECT_NE(textOr(v, "value_template", "").find(std::string("value_json.") + r.field),
              std::string::npos);
    EXPECT_TRUE(number(report, r.field)) << reports[0].payload;
    EXPECT_EQ(textOr(v, "availability_topic", ""), statusTopic());
    EXPECT_EQ(textOr(v, "payload_available", ""), "online");
    EXPECT_EQ(textOr(v, "payload_not_available", ""), "offline");
    ASSERT_TRUE(number(v, "expire_after"));
    EXPECT_EQ(*number(v, "expire_after"), "3");
    const json::Value* origin = json::Find(v, "origin");
    ASSERT_TRUE(origin);
    EXPECT_EQ(textOr(*origin, "name", ""), "tallowmarch-agent");
    EXPECT_EQ(textOr(*origin, "sw_version", ""), "0.1.0");
    const json::Value* dev = json::Find(v, "device");
    ASSERT_TRUE(dev);
    EXPECT_EQ(textOr(*dev, "name", ""), id_);
    uniqueIDs.insert(textOr(v, "unique_id", ""));
  }
  EXPECT_EQ(live.size(), uniqueIDs.size()) << "no entity outside the table";

  // kill -9: the broker publishes the will, retained.
  agent_->Kill();
  bool offline = false;
  for (int i = 0; i < 20 && !offline; ++i) {
    auto s = sub(statusTopic(), 1, 1);
    offline = !s.empty() && s[0].payload == "offline" && s[0].retained;
  }
  ASSERT_TRUE(offline);

  // Back again: "online" is retained once more, and the entities keep their unique ids.
  startAgent();
  bool online = false;
  for (int i = 0; i < 20 && !online; ++i) {
    auto s = sub(statusTopic(), 1, 1);
    online = !s.empty() && s[0].payload == "online" && s[0].retained;
  }
  EXPECT_TRUE(online) << agent_->Err();
  std::set<std::string> again;
  for (auto& [topic, payload] : liveEntities(sub("homeassistant/#", 0, 2), id_)) {
    again.insert(textOr(parse(payload), "unique_id", ""));
  }
  EXPECT_EQ(again, uniqueIDs);
}

TEST_F(AgentE2ETest, DefaultsReachAgentsWithoutSettingsOverHTTPAndMQTT) {
  const std::string builtIn =
      "{\"metrics\":{\"cpu\":{\"udp\":true,\"mqtt\":false},\"memory\":{\"udp\":true,\"mqtt\":"
      "false},\"disk\":{\"udp\":true,\"mqtt\":false},\"network\":{\"udp\":false,\"mqtt\":false},"
      "\"uptime\":{\"udp\":true,\"mqtt\":false},\"temperature\":{\"udp\":false,\"mqtt\":false},"
      "\"smart\":{\"udp\":true,\"mqtt\":false}},\"protocols\":{\"udp\":{\"enabled\":true},"
      "\"mqtt\":{\"enabled\":false,\"host\":\"\",\"port\":0,\"topic_base\":\"\","
      "\"auto_discovery\":false,\"birth_message\":false,\"last_will\":false}}}\n";
  // No default stored: today's bytes.
  EXPECT_EQ(HTTPDo(server_->httpPort(), "GET", "/api/agents/" + id_ + "/config").body, builtIn);

  startAgent();
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i) {
    listed = HTTPDo(server_->httpPort(), "GET", "/api/agents").body.find(id_) != std::string::npos;
    if (!listed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listed);

  // Over MQTT: the agent, which has no settings of its own, gets the new default at once.
  const std::string homeLab = config(true, true, "", "cpu network");
  size_t from = agent_->Err().size();
  auto put = HTTPDo(server_->httpPort(), "PUT", "/api/agent-defaults", homeLab);
  ASSERT_EQ(put.status, 204) << put.body;
  ASSERT_TRUE(agent_->WaitForErr("[agent] réglages modifiés (MQTT)", 15s, from)) << agent_->Err();
  auto msgs = sub(metricsTopic(), 1, 10);
  ASSERT_EQ(msgs.size(), 1u) << agent_->Err();
  EXPECT_TRUE(number(parse(msgs[0].payload), "network_rx")) << msgs[0].payload;

  // Over HTTP: a fresh start without a state file reads it from the server.
  agent_->Kill();
  std::filesystem::remove(statePath_);
  startAgent();
  EXPECT_TRUE(agent_->WaitForErr("[agent] réglages modifiés (HTTP)", 10s)) << agent_->Err();
  EXPECT_NE(agent_->Err().find("mqtt on [cpu network]"), std::string::npos) << agent_->Err();

  // Settings of its own win over the default, until "apply to all" replaces them.
  putConfig(config(true, true, "", "cpu"));
  from = agent_->Err().size();
  auto applied = HTTPDo(server_->httpPort(), "POST", "/api/agent-defaults/apply");
  ASSERT_EQ(applied.status, 200);
  EXPECT_NE(applied.body.find("\"applied\":"), std::string::npos) << applied.body;
  ASSERT_TRUE(agent_->WaitForErr("[agent] réglages modifiés (MQTT)", 15s, from)) << agent_->Err();
  EXPECT_NE(agent_->Err().find("mqtt on [cpu network]", from), std::string::npos);
  auto cfg = HTTPDo(server_->httpPort(), "GET", "/api/agents/" + id_ + "/config");
  EXPECT_NE(cfg.body.find("\"network\":{\"udp\":false,\"mqtt\":true}"), std::string::npos)
      << cfg.body;
}

TEST_F(AgentE2ETest, ReconnectsAfterABrokerRestart) {
  startAgent();
  putConfig(config(false, true, "", "cpu memory"));
  ASSERT_EQ(sub(metricsTopic(), 1, 10).size(), 1u) << agent_->Err();

  // Taken before the restart, so the first connection's line cannot pass for the reconnection
  // awaited below.
  size_t from = agent_->Err().size();
  ASSERT_TRUE(broker_->Restart().ok());
  ASSERT_TRUE(agent_->WaitForErr("[agent] connexion MQTT perdue", 15s, from)) << agent_->Err();
  ASSERT_TRUE(agent_->WaitForErr("[agent] connecté à", 40s, from)) << agent_->Err();
  auto msgs = sub(metricsTopic(), 1, 10);
  ASSERT_EQ(msgs.size(), 1u) << agent_->Err();
  EXPECT_TRUE(number(parse(msgs[0].payload), "memory_total"));
}

TEST_F(AgentE2ETest, BadSettingIsAFatalStartLine) {
  // One value is a number that is refused, the other is not a number at all.
  for (const char* interval : {"0", "abc"}) {
    Env env = agentEnv();
    env["AGENT_INTERVAL"] = interval;
    // Both rounds use the same two files; Child truncates them on opening, so the second log holds
    // nothing of the first.
    Child c({testsupport::BinaryDir() + "/tallowmarch-agent"}, env, dir_ + "/bad.out",
            dir_ + "/bad.err");
    // An agent still running after ten seconds gives an empty result and one killed by a signal at
    // least 129, so only a regular exit with 1 passes.
    EXPECT_EQ(c.Wait(10s), 1);
    EXPECT_NE(c.Err().find("[agent] réglage invalide: AGENT_INTERVAL="), std::string::npos)
        << c.Err();
  }
}

// Identities the server would refuse or store under another name, and state files that are
// not regular files, stop the agent at start with one clear line (exit status 1), instead of
// an agent that runs and never works, reads without end or hangs.
TEST_F(AgentE2ETest, HostileIdentitiesAndStateFilesStopTheStart) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* var;
    std::string value;
    const char* line;
  } cases[] = {
      {"AGENT_ID", ".", "AGENT_ID=\".\""},
      {"AGENT_ID", "..", "AGENT_ID=\"..\""},
      {"AGENT_ID", "a/b", "holds \"/\""},
      {"AGENT_ID", "bad\xff", "not valid UTF-8"},
      {"AGENT_ID", std::string(70000, 'x'), "70000 bytes long"},
      {"AGENT_STATE_FILE", "/dev/zero", "AGENT_STATE_FILE: /dev/zero: not a regular file"},
      {"AGENT_STATE_FILE", fifo, "not a regular file"},
  };
  for (const Case& c : cases) {
    Env env = agentEnv();
    env[c.var] = c.value;
    Child child({testsupport::BinaryDir() + "/tallowmarch-agent"}, env, dir_ + "/bad.out",
                dir_ + "/bad.err");
    EXPECT_EQ(child.Wait(10s), 1) << c.var << " " << c.value.substr(0, 20);
    EXPECT_NE(child.Err().find("[agent] réglage invalide: "), std::string::npos) << child.Err();
    EXPECT_NE(child.Err().find(c.line), std::string::npos) << child.Err();
  }
}

// Settings documents without the record's members (null, {}, an object of other things)
// and oversized messages are refused and logged; the agent keeps its settings, its state
// file and its reports.
TEST_F(AgentE2ETest, HostileSettingsDocumentsKeepThePreviousSettings) {
  startAgent();
  putConfig(config(true, true, "", "cpu"));
  const std::string state = readAll(statePath_);
  ASSERT_NE(state.find("\"mqtt\":{\"enabled\":true"), std::string::npos);
  const std::string big = dir_ + "/big.json";
  std::ofstream(big) << config(true, true) << std::string(100 * 1024, ' ');
  struct Case {
    std::vector<std::string> payload;  // mosquitto_pub's arguments for the message
    const char* line;
  } cases[] = {
      {{"-m", "null"}, "[agent] réglages invalides"},
      {{"-m", "{}"}, "[agent] réglages invalides"},
      {{"-m", "{\"other\":1}"}, "[agent] réglages invalides"},
      {{"-m", "{\"metrics\":{},\"protocols\":{}}"}, "[agent] réglages invalides"},
      {{"-f", big}, "octets (65536 au plus)"},
  };
  for (const Case& c : cases) {
    size_t from = agent_->Err().size();
    std::vector<std::string> args = {"mosquitto_pub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(broker_->port()),
                                     "-t",
                                     "tallowmarch/agents/" + id_ + "/config",
                                     "-q",
                                     "1"};
    args.insert(args.end(), c.payload.begin(), c.payload.end());
    Child pub(args, Env{}, dir_ + "/pub.out", dir_ + "/pub.err");
    ASSERT_EQ(pub.Wait(10s), 0) << pub.Err();
    EXPECT_TRUE(agent_->WaitForErr(c.line, 10s, from)) << agent_->Err();
  }
  EXPECT_EQ(agent_->Err().find("[agent] réglages modifiés (MQTT)",
                               agent_->Err().find("réglages invalides")),
            std::string::npos)
      << agent_->Err();
  EXPECT_EQ(readAll(statePath_), state);
  // Still reporting with the settings it had: cpu over MQTT.
  auto msgs = sub(metricsTopic(), 1, 10);
  ASSERT_EQ(msgs.size(), 1u) << agent_->Err();
  EXPECT_TRUE(number(parse(msgs[0].payload), "cpu_percent")) << msgs[0].payload;

  // A restart reads the same state file back.
  agent_->Kill();
  startAgent({{"AGENT_SERVER_HTTP", "http://127.0.0.1:" + std::to_string(FreeTCPPort())}});
  EXPECT_NE(agent_->Err().find("[agent] réglages repris du fichier d'état"), std::string::npos)
      << agent_->Err();
}

// Every metric by both transports (as Home Assistant needs while UDP stays on): each report
// carries one "seq" in both copies and is stored once.
TEST_F(AgentE2ETest, AReportSentByBothTransportsIsStoredOnce) {
  startAgent();
  putConfig(config(true, true, "", "cpu memory disk uptime smart"));
  // From the next report on both copies are the same.
  ASSERT_EQ(sub(metricsTopic(), 1, 10).size(), 1u) << agent_->Err();
  const size_t before = history().size();
  auto msgs = sub(metricsTopic(), 4, 15);
  ASSERT_EQ(msgs.size(), 4u) << agent_->Err();
  std::set<std::string> seqs;
  for (const Message& m : msgs) {
    auto seq = number(parse(m.payload), "seq");
    ASSERT_TRUE(seq) << m.payload;
    seqs.insert(*seq);
  }
  EXPECT_EQ(seqs.size(), 4u);
  std::this_thread::sleep_for(1500ms);
  const size_t added = history().size() - before;
  // Four reports went out while watched, one or two more around the edges; twice as many
  // rows would mean each was stored twice.
  EXPECT_GE(added, 4u);
  EXPECT_LE(added, 6u) << agent_->Err();
}

}  // namespace
}  // namespace tallowmarch::e2e
