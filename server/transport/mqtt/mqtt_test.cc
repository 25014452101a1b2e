#include "server/transport/mqtt/mqtt.h"

#include <MQTTAsync.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/log/testing/capture.h"
#include "platform/runtime/runtime.h"
#include "server/transport/mqtt/mqtt_internal.h"
#include "server/transport/mqtt/testing/fake_broker.h"
#include "tests/support/mosquitto.h"

namespace tallowmarch::mqtt {
namespace {

using namespace std::chrono_literals;
using fake::FakeBroker;
using fake::FakeBrokerOptions;
using testsupport::Mosquitto;
using testsupport::MosquittoOptions;

constexpr auto kWait = 20s;
const std::string kBase = "tallowmarch/agents";

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  return FakeBroker::WaitFor(pred, timeout);
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Captures the log for the life of the object, and shows it on standard error afterwards.
class TestLog {
 public:
  ~TestLog() {
    capture_.Stop();
    std::string text = Text();
    if (!text.empty()) std::fprintf(stderr, "--- log ---\n%s--- end of log ---\n", text.c_str());
  }
  std::string Text() const { return capture_.Text(); }
  size_t Count(const std::string& needle) const { return countOf(Text(), needle); }
  bool WaitFor(const std::string& needle, size_t times = 1) const {
    return waitUntil([&] { return Count(needle) >= times; });
  }

 private:
  log::testing::LogCapture capture_;
};

using ReportHandler = std::function<void(const models::AgentMetrics&)>;

// The runtime the clients' background attempts run on; it lives as long as the test process.
runtime::Runtime& testRuntime() {
  static runtime::Runtime* rt = [] {
    auto* r = new runtime::Runtime(1, 1);
    r->Start();
    return r;
  }();
  return *rt;
}

// Starts a client as the server does, with a sink that decodes each message as the server's
// ingestion does (DecodeMessage) and hands the report, if any, to handler. Fails when the
// first attempt fails; the client is then destroyed, which ends its background attempts.
Result<std::unique_ptr<MQTTClient>> startDecoding(const std::string& broker,
                                                  const std::string& topicBase,
                                                  ReportHandler handler) {
  Started started =
      StartMQTT(testRuntime(), broker, topicBase,
                [handler = std::move(handler)](std::string topic, std::string payload) {
                  std::optional<models::AgentMetrics> m = DecodeMessage(topic, payload);
                  if (m && handler) handler(*m);
                  return true;
                });
  if (!started.first.ok()) return started.first.error();
  return std::move(started.client);
}

// The handler under test: records every report it is given.
class Recorder {
 public:
  ReportHandler handler() {
    return [this](const models::AgentMetrics& m) {
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(m);
    };
  }
  std::vector<models::AgentMetrics> got() const {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  bool WaitForHost(const std::string& host) const {
    return waitUntil([&] {
      for (const auto& m : got()) {
        if (m.Hostname == host) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<models::AgentMetrics> got_;
};

// A second client on the broker, standing for an agent.
class Peer {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retained = false;
  };

  // Connects and waits for the outcome. With cleanSession off the broker keeps the peer's
  // subscriptions and queues its messages while it is away.
  static std::unique_ptr<Peer> Connect(const std::string& url, const std::string& id,
                                       bool cleanSession = true) {
    std::unique_ptr<Peer> p(new Peer());
    if (MQTTAsync_create(&p->client_, url.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                         nullptr) != MQTTASYNC_SUCCESS) {
      return nullptr;
    }
    MQTTAsync_setCallbacks(p->client_, p.get(), nullptr, &Peer::onMessage, nullptr);
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.cleansession = cleanSession ? 1 : 0;
    opts.automaticReconnect = 1;
    opts.minRetryInterval = 1;
    opts.maxRetryInterval = 2;
    if (!p->call([&](MQTTAsync_responseOptions& r) {
          opts.onSuccess = r.onSuccess;
          opts.onFailure = r.onFailure;
          opts.context = r.context;
          return MQTTAsync_connect(p->client_, &opts);
        })) {
      return nullptr;
    }
    return p;
  }

  ~Peer() {
    if (client_ != nullptr) MQTTAsync_destroy(&client_);
  }

  bool Subscribe(const std::string& filter, int qos) {
    return call([&](MQTTAsync_responseOptions& r) {
      return MQTTAsync_subscribe(client_, filter.c_str(), qos, &r);
    });
  }

  bool Publish(const std::string& topic, const std::string& payload, int qos = 1) {
    return call([&](MQTTAsync_responseOptions& r) {
      MQTTAsync_message msg = MQTTAsync_message_initializer;
      msg.payload = const_cast<char*>(payload.data());
      msg.payloadlen = static_cast<int>(payload.size());
      msg.qos = qos;
      return MQTTAsync_sendMessage(client_, topic.c_str(), &msg, &r);
    });
  }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }
  bool WaitForMessages(size_t n) const {
    return waitUntil([&] { return messages().size() >= n; });
  }

 private:
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    int state = 0;  // 0 waiting, 1 success, 2 failure
  };

  Peer() = default;

  // Runs one request and waits (bounded) for its outcome.
  bool call(const std::function<int(MQTTAsync_responseOptions&)>& request) {
    auto outcome = std::make_shared<Outcome>();
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    r.onSuccess = [](void* c, MQTTAsync_successData*) { finish(c, 1); };
    r.onFailure = [](void* c, MQTTAsync_failureData*) { finish(c, 2); };
    // Kept alive until the library has answered, even after a timed-out wait.
    r.context = new std::shared_ptr<Outcome>(outcome);
    if (request(r) != MQTTASYNC_SUCCESS) {
      delete static_cast<std::shared_ptr<Outcome>*>(r.context);
      return false;
    }
    std::unique_lock<std::mutex> lock(outcome->mu);
    return outcome->cv.wait_for(lock, kWait, [&] { return outcome->state != 0; }) &&
           outcome->state == 1;
  }

  static void finish(void* context, int state) {
    auto* holder = static_cast<std::shared_ptr<Outcome>*>(context);
    {
      std::lock_guard<std::mutex> lock((*holder)->mu);
      (*holder)->state = state;
      (*holder)->cv.notify_all();
    }
    delete holder;
  }

  static int onMessage(void* context, char* topic, int topicLen, MQTTAsync_message* m) {
    auto* self = static_cast<Peer*>(context);
    Message msg;
    msg.topic.assign(topic, topicLen > 0 ? static_cast<size_t>(topicLen) : std::strlen(topic));
    msg.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    msg.qos = m->qos;
    msg.retained = m->retained != 0;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->messages_.push_back(std::move(msg));
    }
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
  }

  MQTTAsync client_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

models::AgentConfig sampleConfig(int64_t port) {
  models::AgentConfig c;
  c.Metrics.CPU.MQTT = true;
  c.Metrics.Disk.UDP = true;
  c.Protocols.MQTT.Enabled = true;
  c.Protocols.MQTT.Host = "broker.lan";
  c.Protocols.MQTT.Port = port;
  c.Protocols.MQTT.TopicBase = kBase;
  return c;
}

std::string jsonOf(const models::AgentConfig& c) { return models::ToJSON(c).value(); }

// --- URL and topic rules ----------------------------------------------------------------

TEST(MQTTURLTest, BrokerForms) {
  struct Case {
    std::string configured;
    std::string serverURI;
    std::string display;
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {":1883", "tcp://127.0.0.1:1883", ":1883", {}, {}},
      {"broker.lan:1883", "tcp://broker.lan:1883", "broker.lan:1883", {}, {}},
      {"tcp://broker.lan:1883", "tcp://broker.lan:1883", "tcp://broker.lan:1883", {}, {}},
      {"ws://broker.lan:8080/mqtt",
       "ws://broker.lan:8080/mqtt",
       "ws://broker.lan:8080/mqtt",
       {},
       {}},
      {"tcp://agent:secret@broker.lan:1883", "tcp://broker.lan:1883",
       "tcp://agent:xxxxx@broker.lan:1883", "agent", "secret"},
      {"agent:p%40ss%3Aw@broker.lan:1883", "tcp://broker.lan:1883", "agent:xxxxx@broker.lan:1883",
       "agent", "p@ss:w"},
      {"tcp://agent@broker.lan:1883",
       "tcp://broker.lan:1883",
       "tcp://agent@broker.lan:1883",
       "agent",
       {}},
      {"tcp://:secret@broker.lan:1883", "tcp://broker.lan:1883", "tcp://:xxxxx@broker.lan:1883", "",
       "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    auto r = internal::ParseBrokerURL(c.configured);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().serverURI, c.serverURI);
    EXPECT_EQ(r.value().display, c.display);
    EXPECT_EQ(r.value().username, c.user);
    EXPECT_EQ(r.value().password, c.password);
  }
}

TEST(MQTTURLTest, ValueThatIsNoURLFailsWithoutQuotingIt) {
  auto r = internal::ParseBrokerURL("tcp://agent:se cret@broker.lan:1883");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("invalid broker URL", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().find("se cret"), std::string::npos);

  auto s = startDecoding("tcp://agent:se cret@broker.lan:1883", kBase, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("mqtt connect: invalid broker URL", 0), 0u);
}

TEST(MQTTURLTest, SchemeTheClientCannotSpeakFailsAtStart) {
  for (const char* url : {"foo://127.0.0.1:1883", "ssl://127.0.0.1:1883"}) {
    SCOPED_TRACE(url);
    auto r = startDecoding(url, kBase, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("mqtt connect: ", 0), 0u) << r.error().message();
  }
}

TEST(MQTTTopicTest, WildcardsAndNUL) {
  struct Case {
    std::string topic;
    bool publishOK;
    bool filterOK;
  };
  const Case cases[] = {
      {"tallowmarch/agents/box1/config", true, true},
      {"tallowmarch/agents//config", true, true},
      {"tallowmarch/agents/a+b/config", false, false},
      {"tallowmarch/agents/a#/config", false, false},
      {"tallowmarch/agents/+/metrics", false, true},
      {"tallowmarch/#", false, true},
      {"tallowmarch/#/metrics", false, false},
      {std::string("tallowmarch/a\0b/config", 22), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(internal::CheckPublishTopic(c.topic).ok(), c.publishOK);
    EXPECT_EQ(internal::CheckTopicFilter(c.topic).ok(), c.filterOK);
  }
}

// --- against mosquitto -------------------------------------------------------------------

class MQTTBrokerTest : public ::testing::Test {
 protected:
  void startBroker(MosquittoOptions options = {}) {
    auto b = Mosquitto::Start(std::move(options));
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(b.value());
  }

  std::unique_ptr<MQTTClient> startClient(const std::string& url) {
    auto c = startDecoding(url, kBase, recorder_.handler());
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    return std::move(c.value());
  }

  // The broker has taken the server's subscription `times` times (once per connection).
  bool waitSubscribed(size_t times = 1) {
    return waitUntil(
        [&] { return countOf(broker_->Log(), "Sending SUBACK to tallowmarch-server") >= times; });
  }

  std::unique_ptr<Peer> peer(const std::string& id, bool cleanSession = true) {
    auto p = Peer::Connect(broker_->url(), id, cleanSession);
    EXPECT_NE(p, nullptr) << "peer " << id << " did not connect";
    return p;
  }

  TestLog log_;
  Recorder recorder_;
  std::unique_ptr<Mosquitto> broker_;
};

TEST_F(MQTTBrokerTest, ReportIsHandledUnderTheHostnameItCarries) {
  startBroker();
  auto client = startClient(broker_->url());
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(log_.WaitFor("[mqtt] connecté à " + broker_->url() + "\n"));
  // The settings the server connects with, as the broker saw them: MQTT 3.1.1, clean
  // session, keep-alive 30 s.
  EXPECT_NE(broker_->Log().find("as tallowmarch-server (p2, c1, k30)"), std::string::npos)
      << broker_->Log();
  ASSERT_TRUE(waitSubscribed());

  auto agent = peer("agent-a");
  ASSERT_NE(agent, nullptr);
  // The middle level of the topic plays no part: the report names its own host.
  ASSERT_TRUE(agent->Publish(kBase + "/agent-a/metrics",
                             R"({"hostname":"box-b","cpu_percent":12.5,"memory_used":42})", 0));
  ASSERT_TRUE(recorder_.WaitForHost("box-b"));
  auto got = recorder_.got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].CPUPercent, 12.5);
  EXPECT_EQ(got[0].MemoryUsed, 42);
  EXPECT_EQ(client->dropped(), 0u);
}

TEST_F(MQTTBrokerTest, BadPayloadsAreLoggedWithTheirTopicAndNamelessOnesDroppedSilently) {
  startBroker();
  auto client = startClient(broker_->url());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(waitSubscribed());
  auto agent = peer("agent-a");
  ASSERT_NE(agent, nullptr);

  const std::pair<std::string, std::string> sent[] = {
      {"not-json", "cpu=12"},
      {"empty", "{}"},
      {"null-host", R"({"hostname":null,"cpu_percent":1})"},
      {"empty-host", R"({"hostname":"","cpu_percent":1})"},
      {"wrong-kind", R"({"hostname":"box","cpu_percent":"high"})"},
      {"empty-payload", ""},
      {"last", R"({"hostname":"last"})"},
  };
  // From one publisher at QoS 0 the broker keeps the order, and the client hands reports on
  // in arrival order: once "last" is in, every earlier one has been dealt with.
  for (const auto& [id, payload] : sent) {
    ASSERT_TRUE(agent->Publish(kBase + "/" + id + "/metrics", payload, 0));
  }
  ASSERT_TRUE(recorder_.WaitForHost("last"));
  auto got = recorder_.got();
  ASSERT_EQ(got.size(), 1u) << "only the report with a host name is handled";

  std::string text = log_.Text();
  EXPECT_EQ(countOf(text, "[mqtt] JSON invalide sur " + kBase + "/not-json/metrics: "), 1u) << text;
  EXPECT_EQ(countOf(text, "[mqtt] JSON invalide sur " + kBase + "/wrong-kind/metrics: "), 1u)
      << text;
  EXPECT_EQ(countOf(text, "[mqtt] JSON invalide sur " + kBase + "/empty-payload/metrics: "), 1u)
      << text;
  EXPECT_EQ(countOf(text, "[mqtt] "), 4u) << "connect line and three decoding errors only:\n"
                                          << text;
}

TEST_F(MQTTBrokerTest, PushReachesSubscriberAtQoS1WithoutRetainAsCompactJSON) {
  startBroker();
  auto client = startClient(broker_->url());
  ASSERT_NE(client, nullptr);
  auto agent = peer("agent-1");
  ASSERT_NE(agent, nullptr);
  // Subscribed at QoS 2, so the QoS it receives is the one the server published with.
  ASSERT_TRUE(agent->Subscribe(kBase + "/+/config", 2));

  auto cfg = sampleConfig(1883);
  Status s = client->PushConfig("agent-1", cfg);
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(agent->WaitForMessages(1));
  auto msgs = agent->messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].topic, "tallowmarch/agents/agent-1/config");
  EXPECT_EQ(msgs[0].qos, 1);
  EXPECT_EQ(msgs[0].payload, jsonOf(cfg));
  EXPECT_EQ(msgs[0].payload.find('\n'), std::string::npos);

  // Not retained: a subscriber that comes later gets nothing for that topic. Its own marker,
  // published after its subscription, comes after anything retained would have.
  auto late = peer("late");
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(late->Subscribe(kBase + "/agent-1/config", 1));
  ASSERT_TRUE(late->Subscribe("marker", 1));
  ASSERT_TRUE(late->Publish("marker", "m", 1));
  ASSERT_TRUE(late->WaitForMessages(1));
  auto lateMsgs = late->messages();
  ASSERT_EQ(lateMsgs.size(), 1u);
  EXPECT_EQ(lateMsgs[0].topic, "marker");
  EXPECT_EQ(log_.Count("[mqtt] push config"), 0u);
}

TEST_F(MQTTBrokerTest, WildcardIdentifierIsRefusedAndTheConnectionStays) {
  startBroker();
  auto client = startClient(broker_->url());
  ASSERT_NE(client, nullptr);
  auto agent = peer("agent-ok");
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->Subscribe(kBase + "/#", 1));

  Status s = client->PushConfig("a+b", sampleConfig(1));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("wildcard"), std::string::npos) << s.error().message();

  client->QueuePush("a#", sampleConfig(2));
  ASSERT_TRUE(log_.WaitFor("[mqtt] push config to a#: topic \"tallowmarch/agents/a#/config\""));

  Status ok = client->PushConfig("fine", sampleConfig(3));
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_TRUE(agent->WaitForMessages(1));
  for (const auto& m : agent->messages()) EXPECT_EQ(m.topic, kBase + "/fine/config");
  EXPECT_EQ(log_.Count("[mqtt] connexion perdue"), 0u);
  EXPECT_EQ(log_.Count("[mqtt] connecté à"), 1u);
}

TEST_F(MQTTBrokerTest, ReconnectsAfterBrokerRestartAndSendsThePushHeldMeanwhile) {
  // Persistence keeps the agent's session, so the held push waits for it at the broker.
  startBroker({.persistence = true});
  auto client = startClient(broker_->url());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(waitSubscribed(1));
  auto agent = peer("agent-9", /*cleanSession=*/false);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->Subscribe(kBase + "/agent-9/config", 1));

  ASSERT_TRUE(broker_->Stop().ok());
  ASSERT_TRUE(log_.WaitFor("[mqtt] connexion perdue: "));

  // Issued while the client reconnects: queued, returns at once, sent after the reconnection.
  auto cfg = sampleConfig(9);
  client->QueuePush("agent-9", cfg);

  Status restarted = broker_->Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  ASSERT_TRUE(log_.WaitFor("[mqtt] connecté à " + broker_->url(), 2));
  ASSERT_TRUE(waitSubscribed(2)) << "subscribed again on the new connection";

  ASSERT_TRUE(agent->WaitForMessages(1)) << broker_->Log();
  auto msgs = agent->messages();
  EXPECT_EQ(msgs[0].topic, kBase + "/agent-9/config");
  EXPECT_EQ(msgs[0].payload, jsonOf(cfg));

  auto reporter = peer("reporter");
  ASSERT_NE(reporter, nullptr);
  ASSERT_TRUE(reporter->Publish(kBase + "/box-r/metrics", R"({"hostname":"box-r"})", 0));
  ASSERT_TRUE(recorder_.WaitForHost("box-r"));
  EXPECT_EQ(log_.Count("[mqtt] push config"), 0u);
}

TEST_F(MQTTBrokerTest, CredentialsInTheURLAreSentAndTheLogHidesThePassword) {
  startBroker({.user = "agent", .password = "p@ss:w0rd"});
  const std::string hostPort = broker_->hostPort();

  auto client = startClient("tcp://agent:p%40ss%3Aw0rd@" + hostPort);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(log_.WaitFor("[mqtt] connecté à tcp://agent:xxxxx@" + hostPort + "\n"));
  ASSERT_TRUE(waitSubscribed());
  client.reset();

  for (const std::string& url : {"tcp://agent:wrong@" + hostPort, "tcp://" + hostPort}) {
    SCOPED_TRACE(url);
    auto r = startDecoding(url, kBase, recorder_.handler());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("mqtt connect: connection refused", 0), 0u)
        << r.error().message();
    EXPECT_EQ(r.error().message().find("wrong"), std::string::npos);
  }
  std::string text = log_.Text();
  EXPECT_EQ(text.find("p%40ss"), std::string::npos) << text;
  EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
}

TEST_F(MQTTBrokerTest, ShortURLFormsReachTheBroker) {
  startBroker();
  const std::string port = std::to_string(broker_->port());
  for (const std::string& url : {":" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    auto client = startClient(url);
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(log_.WaitFor("[mqtt] connecté à " + url + "\n"));
  }
}

// A client whose first attempt failed and that is then destroyed leaves no attempt behind.
TEST(MQTTStartTest, BrokerDownAtStartFailsAndADestroyedClientNeverTriesAgain) {
  TestLog log;
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  Recorder recorder;
  auto r =
      startDecoding("tcp://127.0.0.1:" + std::to_string(port.value()), kBase, recorder.handler());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("mqtt connect: ", 0), 0u) << r.error().message();

  // A broker that appears later never sees the destroyed client: its retries ended with it.
  auto broker = Mosquitto::Start({.port = port.value()});
  ASSERT_TRUE(broker.ok()) << broker.error().message();
  std::this_thread::sleep_for(3s);  // longer than the first reconnection delays (1 s, 2 s)
  EXPECT_EQ(broker.value()->Log().find("tallowmarch-server"), std::string::npos)
      << broker.value()->Log();
  EXPECT_EQ(log.Count("[mqtt]"), 0u) << log.Text();
}

// --- against the scripted broker --------------------------------------------------------

class MQTTFakeBrokerTest : public ::testing::Test {
 protected:
  void startFake(FakeBrokerOptions options) {
    auto b = FakeBroker::Start(options);
    ASSERT_TRUE(b.ok()) << b.error().message();
    fake_ = std::move(b.value());
  }
  std::vector<int> levels() const { return fake_->connectLevels(); }

  TestLog log_;
  Recorder recorder_;
  std::unique_ptr<FakeBroker> fake_;
};

TEST_F(MQTTFakeBrokerTest, PushConfigReturnsOnlyAfterThePuback) {
  startFake({.holdPubacks = true});
  auto client = startDecoding(fake_->url(), kBase, recorder_.handler());
  ASSERT_TRUE(client.ok()) << client.error().message();

  std::atomic<bool> returned{false};
  Status result;
  std::thread pusher([&] {
    result = client.value()->PushConfig("box1", sampleConfig(1));
    returned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return fake_->publishes().size() == 1; }));
  auto p = fake_->publishes()[0];
  EXPECT_EQ(p.topic, kBase + "/box1/config");
  EXPECT_EQ(p.qos, 1);
  EXPECT_FALSE(p.retain);
  EXPECT_EQ(p.payload, jsonOf(sampleConfig(1)));
  // Published and still unacknowledged: the call is still waiting.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load());
  fake_->ReleasePubacks();
  ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
  pusher.join();
  EXPECT_TRUE(result.ok()) << result.error().message();
}

TEST_F(MQTTFakeBrokerTest, QueuedPushReturnsAtOnceAndKeepsEachAgentsOrder) {
  startFake({.holdPubacks = true});
  auto client = startDecoding(fake_->url(), kBase, recorder_.handler());
  ASSERT_TRUE(client.ok()) << client.error().message();

  // None of these calls waits for the broker, which acknowledges nothing yet.
  client.value()->QueuePush("a", sampleConfig(1));
  client.value()->QueuePush("a", sampleConfig(2));
  client.value()->QueuePush("b", sampleConfig(3));
  auto payloads = [&] {
    std::vector<std::string> out;
    for (const auto& p : fake_->publishes()) out.push_back(p.topic + " " + p.payload);
    return out;
  };
  const std::string a1 = kBase + "/a/config " + jsonOf(sampleConfig(1));
  const std::string a2 = kBase + "/a/config " + jsonOf(sampleConfig(2));
  const std::string b3 = kBase + "/b/config " + jsonOf(sampleConfig(3));
  // Another agent's push does not wait behind a's first one.
  ASSERT_TRUE(waitUntil([&] { return payloads().size() == 2; }));
  std::this_thread::sleep_for(300ms);
  auto first = payloads();
  ASSERT_EQ(first.size(), 2u) << "a's second push waits for the end of its first";
  EXPECT_NE(std::find(first.begin(), first.end(), a1), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), b3), first.end());

  fake_->ReleasePubacks();
  ASSERT_TRUE(waitUntil([&] { return payloads().size() == 3; }));
  EXPECT_EQ(payloads()[2], a2);
  EXPECT_EQ(log_.Count("[mqtt] push config"), 0u);
}

TEST_F(MQTTFakeBrokerTest, PushUnacknowledgedWhenTheConnectionDropsIsSentAgain) {
  startFake({.dropOnPublish = true});
  auto client = startDecoding(fake_->url(), kBase, recorder_.handler());
  ASSERT_TRUE(client.ok()) << client.error().message();
  Status s = client.value()->PushConfig("box1", sampleConfig(1));
  EXPECT_TRUE(s.ok()) << s.error().message();
  auto pubs = fake_->publishes();
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_EQ(pubs[1].payload, pubs[0].payload);
  EXPECT_EQ(log_.Count("[mqtt] connexion perdue: "), 1u);
  EXPECT_EQ(log_.Count("[mqtt] push config"), 0u);
}

TEST_F(MQTTFakeBrokerTest, BrokerRefusing311Gets31AndKeepsItForReconnections) {
  startFake({.refuse311 = true});
  auto client = startDecoding(fake_->url(), kBase, recorder_.handler());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ(levels(), (std::vector<int>{4, 3}));
  ASSERT_TRUE(waitUntil([&] { return fake_->subscribes() == 1; }));

  fake_->DropConnection();
  ASSERT_TRUE(log_.WaitFor("[mqtt] connexion perdue: "));
  ASSERT_TRUE(log_.WaitFor("[mqtt] connecté à " + fake_->url(), 2));
  EXPECT_EQ(levels(), (std::vector<int>{4, 3, 3}));
  ASSERT_TRUE(waitUntil([&] { return fake_->subscribes() == 2; }));
}

TEST_F(MQTTFakeBrokerTest, FailedHandshakeIsTriedOnceMoreWith31) {
  struct Case {
    const char* name;
    FakeBrokerOptions options;
    std::string error;
  };
  const Case cases[] = {
      {"closed on CONNECT", {.closeOnConnect = true}, "mqtt connect: "},
      {"not authorized", {.connackCode = 5}, "mqtt connect: connection refused: not authorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startFake(c.options);
    auto r = startDecoding(fake_->url(), kBase, recorder_.handler());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    // Nothing is left retrying behind the failure.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(levels(), (std::vector<int>{4, 3}));
  }
  EXPECT_EQ(log_.Count("[mqtt]"), 0u);
}

TEST_F(MQTTFakeBrokerTest, SubscriptionRefusedByTheBrokerIsLogged) {
  startFake({.subackCode = 0x80});
  auto client = startDecoding(fake_->url(), kBase, recorder_.handler());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_TRUE(log_.WaitFor("[mqtt] subscribe error: subscription refused by the broker"));
}

}  // namespace
}  // namespace tallowmarch::mqtt
