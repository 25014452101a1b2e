// The MQTT transport of the running binary against a real mosquitto broker: reports in
// through the broker, settings out to agents, the broker down at start and restarted.
// Agents are played by Debian's mosquitto_pub and mosquitto_sub.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/child.h"
#include "tests/e2e/harness.h"
#include "tests/support/mosquitto.h"

namespace tallowmarch::e2e {
namespace {

using testsupport::Mosquitto;
using testsupport::MosquittoOptions;

// A command-line client run as a child process, its standard output kept in a file (its
// standard error beside it, with ".err" added); nullptr when it cannot be started.
std::unique_ptr<Child> spawn(const std::vector<std::string>& args, const std::string& outPath) {
  auto c = std::make_unique<Child>(args, Env{}, outPath, outPath + ".err");
  if (!c->started()) return nullptr;
  return c;
}

// Publishes one message at QoS 1: when this returns true the broker has taken it.
bool publish(const Mosquitto& broker, const std::string& topic, const std::string& payload) {
  std::vector<std::string> args = {"mosquitto_pub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(broker.port()),
                                   "-i",
                                   "e2e-pub",
                                   "-q",
                                   "1",
                                   "-t",
                                   topic};
  if (payload.empty()) {
    args.push_back("-n");
  } else {
    args.insert(args.end(), {"-m", payload});
  }
  auto c = spawn(args, broker.dir() + "/pub.out");
  return c && c->Wait(10s) == 0;
}

// Starts mosquitto_sub printing "topic|qos|retained|payload" for each message.
std::unique_ptr<Child> subscribe(const Mosquitto& broker, const std::string& id,
                                 const std::vector<std::string>& topics,
                                 const std::vector<std::string>& more) {
  std::vector<std::string> args = {
      "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-i", id, "-F",
      "%t|%q|%r|%p"};
  for (const auto& t : topics) args.insert(args.end(), {"-t", t});
  args.insert(args.end(), more.begin(), more.end());
  return spawn(args, broker.dir() + "/" + id + ".out");
}

// The broker has acknowledged `times` subscriptions of this client.
bool waitSubscribed(const Mosquitto& broker, const std::string& id, size_t times = 1) {
  for (int i = 0; i < 1000; ++i) {
    if (CountOf(broker.Log(), "Sending SUBACK to " + id + "\n") >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A settings record as a dashboard might send it: spread over lines, with a member the
// record lacks. What is stored and pushed is the record, in compact form.
const std::string kConfigBody = R"({
  "metrics": {"cpu": {"udp": false, "mqtt": true}},
  "protocols": {"mqtt": {"enabled": true, "host": "broker.lan", "port": 1883,
                         "topic_base": "x/y"}},
  "unknown": 1
})";

// Stores kConfigBody for the agent; the stored record's JSON without its final newline.
std::string putConfig(ServerProcess& srv, const std::string& id) {
  HTTPReply put = HTTPDo(srv.httpPort(), "PUT", "/api/agents/" + id + "/config", kConfigBody);
  EXPECT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(put.body, "");
  HTTPReply got = HTTPDo(srv.httpPort(), "GET", "/api/agents/" + id + "/config");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find(R"("host":"broker.lan")"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("unknown"), std::string::npos) << got.body;
  if (got.body.empty() || got.body.back() != '\n') {
    ADD_FAILURE() << "no final newline: " << got.body;
    return got.body;
  }
  return got.body.substr(0, got.body.size() - 1);
}

// One broker and one server on the topic base "e2e/site", shared by the suite.
class MQTTE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = Mosquitto::Start();
    if (!b.ok()) {
      setupError_ = new std::string(b.error().message());
      return;
    }
    broker_ = b.value().release();
    srv_ = new ServerProcess(Env{{"MQTT_BROKER", broker_->url()}, {"MQTT_TOPIC_BASE", kBase}});
    ready_ = srv_->Start() && srv_->WaitForLog("[mqtt] connecté à " + broker_->url() + "\n") &&
             waitSubscribed(*broker_, "tallowmarch-server");
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete broker_;
    delete setupError_;
    srv_ = nullptr;
    broker_ = nullptr;
    setupError_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
    ASSERT_TRUE(ready_) << srv_->Log() << broker_->Log();
  }

  static constexpr const char* kBase = "e2e/site";
  static ServerProcess* srv_;
  static Mosquitto* broker_;
  static std::string* setupError_;
  static bool ready_;
};
ServerProcess* MQTTE2ETest::srv_ = nullptr;
Mosquitto* MQTTE2ETest::broker_ = nullptr;
std::string* MQTTE2ETest::setupError_ = nullptr;
bool MQTTE2ETest::ready_ = false;

TEST_F(MQTTE2ETest, ReportThroughTheBrokerIsStoredExportedAndBroadcast) {
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv_->httpPort()));
  // Under the default base, which this server does not use: never delivered.
  ASSERT_TRUE(publish(*broker_, "tallowmarch/agents/x/metrics", R"({"hostname":"wrong-base"})"));
  // The middle level of the topic plays no part: the report names its host.
  ASSERT_TRUE(publish(*broker_, "e2e/site/agent-topic/metrics",
                      R"({"hostname":"mq-box","status":"online","cpu_percent":33.5,)"
                      R"("memory_used":1024})"));
  auto ev = ws.ReadUntil(R"("agent_id":"mq-box")", 15s);
  ASSERT_TRUE(ev) << srv_->Log();
  EXPECT_EQ(ev->rfind(R"({"type":"metrics_update","agent_id":"mq-box","data":{"hostname":"mq-box",)"
                      R"("ip":"","status":"online","version":"","cpu_percent":33.5,)"
                      R"("memory_used":1024,)",
                      0),
            0u)
      << *ev;

  EXPECT_EQ(QueryText(srv_->dbPath(), "SELECT status FROM agents WHERE id='mq-box'"), "online");
  EXPECT_EQ(QueryText(srv_->dbPath(),
                      "SELECT count(*) FROM metrics WHERE agent_id='mq-box' "
                      "AND cpu_percent=33.5 AND memory_used=1024"),
            "1");
  EXPECT_EQ(QueryText(srv_->dbPath(),
                      "SELECT count(*) FROM agents WHERE id IN ('agent-topic', 'wrong-base')"),
            "0");
  HTTPReply scrape = HTTPDo(srv_->httpPort(), "GET", "/metrics");
  EXPECT_NE(scrape.body.find("tallowmarch_cpu_percent{agent=\"mq-box\"} 33.5\n"),
            std::string::npos);
}

TEST_F(MQTTE2ETest, PayloadThatIsNotJSONIsLoggedAndNamelessReportsAreDropped) {
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv_->httpPort()));
  const size_t from = srv_->Log().size();
  // Each publication is taken by the broker before the next, and the server handles them
  // in arrival order: once "after-bad" is in, the others have been dealt with.
  const std::pair<std::string, std::string> sent[] = {
      {"e2e/site/bad/metrics", "not json"},
      {"e2e/site/empty/metrics", "{}"},
      {"e2e/site/null-host/metrics", R"({"hostname":null,"cpu_percent":5})"},
      {"e2e/site/empty-host/metrics", R"({"hostname":"","cpu_percent":5})"},
      {"e2e/site/last/metrics", R"({"hostname":"after-bad"})"},
  };
  for (const auto& [topic, payload] : sent) ASSERT_TRUE(publish(*broker_, topic, payload));
  ASSERT_TRUE(ws.ReadUntil(R"("agent_id":"after-bad")", 15s)) << srv_->Log();
  ASSERT_TRUE(srv_->WaitForLog("[mqtt] JSON invalide sur e2e/site/bad/metrics: ", 5s, from))
      << srv_->Log();
  std::string log = srv_->Log().substr(from);
  EXPECT_EQ(CountOf(log, "[mqtt]"), 1u) << log;
  EXPECT_EQ(QueryText(srv_->dbPath(), "SELECT count(*) FROM agents WHERE id=''"), "0");
  EXPECT_EQ(QueryText(srv_->dbPath(), "SELECT count(*) FROM metrics WHERE cpu_percent=5"), "0");
}

TEST_F(MQTTE2ETest, ConfigPutIsPushedToTheAgentTopicAtQoS1NotRetained) {
  // Subscribed at QoS 2, so the QoS it gets is the one the server published with.
  auto agent =
      subscribe(*broker_, "e2e-agent", {"e2e/site/+/config"}, {"-q", "2", "-C", "1", "-W", "20"});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(waitSubscribed(*broker_, "e2e-agent")) << broker_->Log();

  std::string stored = putConfig(*srv_, "cfg-box");
  ASSERT_EQ(agent->Wait(25s), 0) << agent->Out() << srv_->Log();
  EXPECT_EQ(agent->Out(), "e2e/site/cfg-box/config|1|0|" + stored + "\n");
  EXPECT_EQ(stored.find('\n'), std::string::npos);

  // A later subscriber gets nothing retained: its marker, published after its subscription,
  // comes first.
  auto late = subscribe(*broker_, "e2e-late", {"e2e/site/cfg-box/config", "e2e/marker"},
                        {"-q", "1", "-C", "1", "-W", "20"});
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(waitSubscribed(*broker_, "e2e-late"));
  ASSERT_TRUE(publish(*broker_, "e2e/marker", "m"));
  ASSERT_EQ(late->Wait(25s), 0);
  EXPECT_EQ(late->Out(), "e2e/marker|1|0|m\n");
  EXPECT_EQ(srv_->Log().find("[mqtt] push config"), std::string::npos) << srv_->Log();
}

TEST_F(MQTTE2ETest, PushForAnIdentifierWithAWildcardIsRefusedAndTheConnectionStays) {
  const size_t from = srv_->Log().size();
  putConfig(*srv_, "a%2Bb");
  ASSERT_TRUE(srv_->WaitForLog("[mqtt] push config to a+b: ", 10s, from)) << srv_->Log();

  auto agent = subscribe(*broker_, "e2e-after-wildcard", {"e2e/site/fine/config"},
                         {"-q", "1", "-C", "1", "-W", "20"});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(waitSubscribed(*broker_, "e2e-after-wildcard"));
  std::string stored = putConfig(*srv_, "fine");
  ASSERT_EQ(agent->Wait(25s), 0) << srv_->Log();
  EXPECT_EQ(agent->Out(), "e2e/site/fine/config|1|0|" + stored + "\n");
  EXPECT_EQ(srv_->Log().find("[mqtt] connexion perdue"), std::string::npos) << srv_->Log();
}

TEST_F(MQTTE2ETest, OversizedAndUnaddressableReportsAreRefusedWithALine) {
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv_->httpPort()));
  const size_t from = srv_->Log().size();
  // One byte over what a UDP datagram can carry, and the largest that is taken.
  const std::string head = R"({"hostname":"big-box","ip":")";
  const std::string over = head + std::string(65536 - head.size() - 2, 'x') + R"("})";
  const std::string fits = head + std::string(65535 - head.size() - 2, 'y') + R"("})";
  ASSERT_EQ(over.size(), 65536u);
  ASSERT_TRUE(publish(*broker_, "e2e/site/big/metrics", over));
  ASSERT_TRUE(publish(*broker_, "e2e/site/slash/metrics", R"({"hostname":"a/b"})"));
  ASSERT_TRUE(publish(*broker_, "e2e/site/dots/metrics", R"({"hostname":".."})"));
  ASSERT_TRUE(publish(*broker_, "e2e/site/big/metrics", fits));
  ASSERT_TRUE(ws.ReadUntil(R"("agent_id":"big-box")", 15s)) << srv_->Log();
  for (
      const std::string line :
      {"[mqtt] rapport trop volumineux sur e2e/site/big/metrics: 65536 octets (65535 au plus)",
       R"([mqtt] nom d'hôte refusé sur e2e/site/slash/metrics: "a/b": the host name holds "/")",
       R"([mqtt] nom d'hôte refusé sur e2e/site/dots/metrics: "..": the host name is "." or "..")"}) {
    EXPECT_TRUE(srv_->WaitForLog(line, 5s, from)) << line << "\n" << srv_->Log();
  }
  EXPECT_EQ(CountOf(srv_->Log().substr(from), "[mqtt]"), 3u) << srv_->Log().substr(from);
  EXPECT_EQ(QueryText(srv_->dbPath(), "SELECT length(ip) FROM agents WHERE id='big-box'"),
            std::to_string(65535 - head.size() - 2));
  EXPECT_EQ(QueryText(srv_->dbPath(), "SELECT count(*) FROM agents WHERE id IN ('a/b', '..')"),
            "0");

  // A flood of oversized reports is logged at most once a second; the lines account for
  // every refused report, the last one naming how many it stands for.
  const size_t burstFrom = srv_->Log().size();
  constexpr int kBurst = 20;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(publish(*broker_, "e2e/site/big/metrics", over));
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(publish(*broker_, "e2e/site/big/metrics", over));
  ASSERT_TRUE(srv_->WaitForLog(" refusés\n", 10s, burstFrom)) << srv_->Log().substr(burstFrom);
  const std::string burst = srv_->Log().substr(burstFrom);
  std::istringstream lines(burst);
  uint64_t accounted = 0;
  int logged = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("rapport trop volumineux") == std::string::npos) continue;
    ++logged;
    size_t semi = line.find("; ");
    accounted += semi == std::string::npos ? 1 : std::stoull(line.substr(semi + 2));
  }
  // The first report of the burst may still fall in the second after the earlier line.
  EXPECT_LT(logged, kBurst) << burst;
  EXPECT_EQ(accounted, static_cast<uint64_t>(kBurst + 1)) << burst;
}

TEST(MQTTBrokerLateE2ETest, BrokerStartedAfterTheServerIsReachedAndTakesReportsAndPushes) {
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port.ok()) << port.error().message();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port.value());
  ServerProcess srv(Env{{"MQTT_BROKER", url}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  // Start-up as before: the first attempt fails, the line names the broker, serving goes on.
  ASSERT_TRUE(srv.WaitForLog("[mqtt] non disponible: mqtt connect: ")) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog(" (" + url + ")\n", 1s)) << srv.Log();
  // A push before the broker is there does nothing and says nothing.
  putConfig(srv, "early-box");

  std::this_thread::sleep_for(3s);
  auto b = Mosquitto::Start({.port = port.value()});
  ASSERT_TRUE(b.ok()) << b.error().message();
  Mosquitto& broker = *b.value();
  // The background attempts wait at most 4 s at this point (1 s, 2 s, 4 s).
  ASSERT_TRUE(srv.WaitForLog("[mqtt] connecté à " + url + "\n", 30s)) << srv.Log();
  ASSERT_TRUE(waitSubscribed(broker, "tallowmarch-server")) << broker.Log();

  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  ASSERT_TRUE(publish(broker, "tallowmarch/agents/late/metrics", R"({"hostname":"late-box"})"));
  ASSERT_TRUE(ws.ReadUntil(R"("agent_id":"late-box")", 15s)) << srv.Log();
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE agent_id='late-box'"), "1");

  auto agent = subscribe(broker, "e2e-late-agent", {"tallowmarch/agents/+/config"},
                         {"-q", "1", "-C", "1", "-W", "20"});
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(waitSubscribed(broker, "e2e-late-agent"));
  std::string stored = putConfig(srv, "late-box");
  ASSERT_EQ(agent->Wait(25s), 0) << agent->Out() << srv.Log();
  EXPECT_EQ(agent->Out(), "tallowmarch/agents/late-box/config|1|0|" + stored + "\n");
  EXPECT_EQ(srv.Log().find("[mqtt] push config"), std::string::npos) << srv.Log();
}

TEST(MQTTRestartE2ETest, ReconnectsSubscribesAgainAndSendsThePushHeldMeanwhile) {
  // Persistence keeps the agent's session across the restart, so the held push waits for
  // the agent at the broker.
  auto b = Mosquitto::Start({.persistence = true});
  ASSERT_TRUE(b.ok()) << b.error().message();
  Mosquitto& broker = *b.value();
  ServerProcess srv(Env{{"MQTT_BROKER", broker.url()}});  // the default topic base
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(srv.WaitForLog("[mqtt] connecté à " + broker.url() + "\n")) << srv.Log();
  ASSERT_TRUE(waitSubscribed(broker, "tallowmarch-server"));

  // The agent subscribes with a lasting session and goes away.
  const std::string topic = "tallowmarch/agents/held-box/config";
  auto away = subscribe(broker, "e2e-held", {topic}, {"-c", "-q", "1", "-E"});
  ASSERT_NE(away, nullptr);
  ASSERT_EQ(away->Wait(15s), 0);

  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  ASSERT_TRUE(broker.Stop().ok());
  ASSERT_TRUE(srv.WaitForLog("[mqtt] connexion perdue: ", 30s)) << srv.Log();
  const size_t lost = srv.Log().find("[mqtt] connexion perdue: ");

  // Answered at once while the client reconnects; published after the reconnection.
  std::string stored = putConfig(srv, "held-box");

  Status restarted = broker.Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  ASSERT_TRUE(srv.WaitForLog("[mqtt] connecté à " + broker.url() + "\n", 60s, lost)) << srv.Log();
  ASSERT_TRUE(waitSubscribed(broker, "tallowmarch-server", 2)) << broker.Log();

  ASSERT_TRUE(publish(broker, "tallowmarch/agents/r/metrics", R"({"hostname":"after-restart"})"));
  ASSERT_TRUE(ws.ReadUntil(R"("agent_id":"after-restart")", 15s)) << srv.Log();
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE agent_id='after-restart'"),
            "1");

  auto back = subscribe(broker, "e2e-held", {topic}, {"-c", "-q", "1", "-C", "1", "-W", "20"});
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->Wait(25s), 0) << broker.Log();
  EXPECT_EQ(back->Out(), topic + "|1|0|" + stored + "\n");
  EXPECT_EQ(srv.Log().find("[mqtt] push config"), std::string::npos) << srv.Log();
}

}  // namespace
}  // namespace tallowmarch::e2e
