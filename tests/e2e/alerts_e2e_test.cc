// Alerts on the real binary: agents played over UDP, channels pointing at small HTTP
// receivers on loopback, restarts and kill -9 between queueing and sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "server/alerts/delivery/testing/http_receiver.h"
#include "tests/e2e/harness.h"
#include "tests/support/mosquitto.h"

namespace tallowmarch::e2e {
namespace {

using delivery::testing::HTTPReceiver;
using delivery::testing::ReceivedRequest;
using delivery::testing::Reply;

// What one host reports; an empty hostname sends nothing.
struct Figures {
  double cpu = 10;
  int64_t memUsed = 1 << 20;
  int64_t hddUsed = 10;
  int64_t hddFree = 90;
  double temperature = 40;
  bool smartPassed = true;
  bool quiet = false;  // sends nothing
};

std::string reportJSON(const std::string& host, const Figures& f) {
  return "{\"hostname\":\"" + host +
         "\",\"status\":\"online\",\"cpu_percent\":" + std::to_string(f.cpu) +
         ",\"memory_used\":" + std::to_string(f.memUsed) +
         ",\"memory_total\":" + std::to_string(int64_t{10} << 20) +
         ",\"hdd_used\":" + std::to_string(f.hddUsed) +
         ",\"hdd_free\":" + std::to_string(f.hddFree) +
         ",\"hdd_total\":100,\"temperature\":" + std::to_string(f.temperature) +
         ",\"smart\":{\"passed\":" + (f.smartPassed ? "true" : "false") + "}}";
}

// Plays agents: every 300 ms, one report per host that is not quiet, to the current port.
class Agents {
 public:
  explicit Agents(uint16_t port) : port_(port) {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::map<std::string, Figures> now;
        uint16_t port;
        {
          std::lock_guard<std::mutex> lock(mu_);
          now = hosts_;
          port = port_;
        }
        for (const auto& [host, f] : now) {
          if (!f.quiet) SendUDP(port, reportJSON(host, f));
        }
        std::this_thread::sleep_for(300ms);
      }
    });
  }
  ~Agents() {
    stop_ = true;
    thread_.join();
  }
  void Set(const std::string& host, Figures f) {
    std::lock_guard<std::mutex> lock(mu_);
    hosts_[host] = f;
  }
  void Remove(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu_);
    hosts_.erase(host);
  }
  void SetPort(uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    port_ = port;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Figures> hosts_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A webhook body's members that matter here.
struct Hook {
  std::string agent, rule, state, title;
};
Hook parseHook(const ReceivedRequest& r) {
  Hook h;
  Result<json::Value> v = json::Parse(r.body, json::ParseMode::kWhole);
  if (!v.ok()) return h;
  for (const json::Member& m : v.value().members) {
    if (m.key == "agent") h.agent = m.value.text;
    if (m.key == "rule") h.rule = m.value.text;
    if (m.key == "state") h.state = m.value.text;
    if (m.key == "title") h.title = m.value.text;
  }
  return h;
}
std::vector<std::string> hooks(const HTTPReceiver& rx) {
  std::vector<std::string> out;
  for (const ReceivedRequest& r : rx.Requests()) {
    Hook h = parseHook(r);
    out.push_back(h.agent + ":" + h.rule + ":" + h.state);
  }
  return out;
}

class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<HTTPReceiver>> rx = HTTPReceiver::Start();
    ASSERT_TRUE(rx.ok());
    rx_ = std::move(rx.value());
  }

  HTTPReply api(ServerProcess& srv, const std::string& method, const std::string& target,
                const std::string& body = "") {
    std::map<std::string, std::string> headers;
    if (!admin_.empty()) headers["Authorization"] = "Bearer " + admin_;
    if (!body.empty()) headers["Content-Type"] = "application/json";
    return HTTPDo(srv.httpPort(), method, target, body, headers);
  }
  // A webhook channel to rx_; its id.
  std::string addWebhook(ServerProcess& srv, const std::string& path = "/hook") {
    HTTPReply r =
        api(srv, "POST", "/api/alerts/channels",
            R"({"name":"hook","kind":"webhook","settings":{"url":")" + rx_->URL(path) + "\"}}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  // Fast rules, so that a test need not wait minutes.
  void fastRules(ServerProcess& srv) {
    HTTPReply r = api(srv, "PUT", "/api/alerts/rules",
                      R"({"silent":{"offline_after":5},"cpu":{"for":3},"memory":{"for":3},
                          "temperature":{"enabled":true,"threshold":75,"for":3}})");
    EXPECT_EQ(r.status, 204) << r.body;
  }

  std::unique_ptr<HTTPReceiver> rx_;
  std::string admin_;
};

Figures bad(const char* rule) {
  Figures f;
  const std::string r = rule;
  if (r == "cpu") f.cpu = 97;
  if (r == "memory") f.memUsed = 95 * (int64_t{10} << 20) / 100;
  if (r == "disk") f.hddUsed = 97, f.hddFree = 3;
  if (r == "temperature") f.temperature = 81;
  if (r == "disk_health") f.smartPassed = false;
  if (r == "silent") f.quiet = true;
  return f;
}

TEST_F(AlertsTest, EachRuleFiresOnceAndResolvesOnceOnEveryChannel) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  Result<std::unique_ptr<HTTPReceiver>> ntfy = HTTPReceiver::Start();
  ASSERT_TRUE(ntfy.ok());
  addWebhook(srv);
  ASSERT_EQ(api(srv, "POST", "/api/alerts/channels",
                R"({"name":"phone","kind":"ntfy","settings":{"url":")" +
                    ntfy.value()->URL("/alerts") + "\"}}")
                .status,
            200);
  fastRules(srv);
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));

  const char* rules[] = {"silent", "cpu", "memory", "disk", "temperature", "disk_health"};
  Agents agents(srv.udpPort());
  for (const char* r : rules) agents.Set(std::string("h-") + r, Figures{});
  agents.Set("spiky", Figures{});
  std::this_thread::sleep_for(1500ms);
  for (const char* r : rules) agents.Set(std::string("h-") + r, bad(r));
  // One high figure among normal ones: a rule that must hold for 3 s does not fire.
  agents.Set("spiky", bad("cpu"));
  std::this_thread::sleep_for(400ms);
  agents.Set("spiky", Figures{});

  ASSERT_TRUE(rx_->WaitForRequests(6, 30s)) << srv.Log();
  std::optional<std::string> event = ws.ReadUntil("\"type\":\"alert_update\"", 10s);
  ASSERT_TRUE(event);
  EXPECT_NE(event->find("\"state\":\"firing\""), std::string::npos) << *event;
  EXPECT_NE(HTTPDo(srv.httpPort(), "GET", "/metrics")
                .body.find("tallowmarch_alert_firing{agent=\"h-disk\",rule=\"disk\"} 1"),
            std::string::npos);
  EXPECT_NE(api(srv, "GET", "/api/alerts/firing").body.find("\"agent\":\"h-silent\""),
            std::string::npos);

  for (const char* r : rules) agents.Set(std::string("h-") + r, Figures{});
  ASSERT_TRUE(rx_->WaitForRequests(12, 30s)) << srv.Log();
  // Nothing more comes: no repeat, no second resolution.
  std::this_thread::sleep_for(4s);
  std::vector<std::string> got = hooks(*rx_);
  ASSERT_EQ(got.size(), 12u);
  for (const char* r : rules) {
    const std::string h = std::string("h-") + r + ":" + r + ":";
    auto fired = std::find(got.begin(), got.end(), h + "firing");
    auto resolved = std::find(got.begin(), got.end(), h + "resolved");
    EXPECT_TRUE(fired != got.end() && resolved != got.end() && fired < resolved) << h;
  }
  for (const std::string& g : got) EXPECT_EQ(g.find("spiky"), std::string::npos) << g;

  // The webhook is a JSON POST; the ntfy channel got the same messages, titled alike.
  const std::vector<ReceivedRequest> reqs = rx_->Requests();
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/hook");
  EXPECT_NE(reqs[0].Header("Content-Type").find("application/json"), std::string::npos);
  ASSERT_TRUE(ntfy.value()->WaitForRequests(12, 10s));
  std::multiset<std::string> hookTitles, ntfyTitles;
  for (const ReceivedRequest& r : reqs) hookTitles.insert(parseHook(r).title);
  for (const ReceivedRequest& r : ntfy.value()->Requests()) ntfyTitles.insert(r.Header("Title"));
  EXPECT_EQ(hookTitles, ntfyTitles);
  EXPECT_EQ(hookTitles.count("h-disk: disk 97% (threshold 90%)"), 1u);

  // The recent alerts, newest first.
  const std::string recent = api(srv, "GET", "/api/alerts/recent").body;
  EXPECT_EQ(CountOf(recent, "\"state\":\"firing\""), 6u) << recent;
  EXPECT_EQ(CountOf(recent, "\"state\":\"resolved\""), 6u) << recent;
  EXPECT_LT(recent.find("\"state\":\"resolved\""), recent.find("\"state\":\"firing\""));
  EXPECT_EQ(HTTPDo(srv.httpPort(), "GET", "/metrics").body.find("tallowmarch_alert_firing"),
            std::string::npos);
  EXPECT_TRUE(api(srv, "GET", "/api/alerts/outbox")
                  .body.starts_with("{\"pending\":0,\"sent\":24,\"failed\":0,"));
}

TEST_F(AlertsTest, ReceiverDownThenBackGetsEveryMessageInOrder) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  rx_->SetReply(Reply{503, {}, "down"});
  addWebhook(srv);
  Agents agents(srv.udpPort());
  agents.Set("one", bad("disk"));
  ASSERT_TRUE(rx_->WaitForRequests(1, 20s));
  agents.Set("two", bad("disk"));
  std::this_thread::sleep_for(1500ms);
  agents.Set("one", Figures{});
  std::this_thread::sleep_for(3s);
  // Down all along: only the first message was tried, again and again.
  for (const std::string& h : hooks(*rx_)) EXPECT_EQ(h, "one:disk:firing");
  const size_t failed = rx_->Requests().size();
  EXPECT_GE(failed, 2u);
  rx_->SetReply(Reply{});
  ASSERT_TRUE(rx_->WaitForRequests(failed + 3, 60s)) << srv.Log();
  std::vector<std::string> got = hooks(*rx_);
  got.erase(got.begin(), got.begin() + static_cast<long>(failed) - 1);
  EXPECT_EQ(got, (std::vector<std::string>{"one:disk:firing", "one:disk:firing", "two:disk:firing",
                                           "one:disk:resolved"}));
  EXPECT_NE(srv.Log().find("HTTP 503"), std::string::npos) << srv.Log();
}

TEST_F(AlertsTest, RestartWhileFiringSendsNothingTwice) {
  Result<std::unique_ptr<testsupport::Mosquitto>> broker = testsupport::Mosquitto::Start();
  ASSERT_TRUE(broker.ok());
  auto first = std::make_unique<ServerProcess>(Env{{"MQTT_BROKER", broker.value()->url()}});
  ASSERT_TRUE(first->Start()) << first->Log();
  ASSERT_TRUE(first->WaitForLog("[mqtt] connecté"));
  addWebhook(*first);
  Agents agents(first->udpPort());
  agents.Set("nas", bad("disk"));
  ASSERT_TRUE(rx_->WaitForRequests(1, 20s));

  // Home automations read the alert's state, retained, on <base>/<id>/alerts/<rule>.
  const std::string sub = "mosquitto_sub -h 127.0.0.1 -p " +
                          std::to_string(broker.value()->port()) +
                          " -t tallowmarch/agents/nas/alerts/disk -C 1 -W 10 2>&1";
  std::string retained;
  if (FILE* p = ::popen(sub.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) retained += buf;
    ::pclose(p);
  }
  EXPECT_NE(retained.find("\"state\":\"firing\""), std::string::npos) << retained;

  first->Kill();
  ServerProcess second(Env{{"DB_PATH", first->dbPath()}});
  ASSERT_TRUE(second.Start()) << second.Log();
  agents.SetPort(second.udpPort());
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(hooks(*rx_), std::vector<std::string>{"nas:disk:firing"});
  agents.Set("nas", Figures{});
  ASSERT_TRUE(rx_->WaitForRequests(2, 20s)) << second.Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(hooks(*rx_), (std::vector<std::string>{"nas:disk:firing", "nas:disk:resolved"}));
}

TEST_F(AlertsTest, KillBetweenQueueingAndSendingLosesNothing) {
  auto first = std::make_unique<ServerProcess>();
  ASSERT_TRUE(first->Start()) << first->Log();
  // The receiver takes the message and answers late: the server is killed before it learns
  // the outcome, so the message must go out again.
  rx_->SetReply(Reply{200, {}, "", false, 8s});
  addWebhook(*first);
  Agents agents(first->udpPort());
  agents.Set("nas", bad("disk"));
  ASSERT_TRUE(rx_->WaitForRequests(1, 20s));
  EXPECT_TRUE(
      api(*first, "GET", "/api/alerts/outbox").body.starts_with("{\"pending\":1,\"sent\":0,"));
  first->Kill();
  rx_->SetReply(Reply{});

  ServerProcess second(Env{{"DB_PATH", first->dbPath()}});
  ASSERT_TRUE(second.Start()) << second.Log();
  agents.SetPort(second.udpPort());
  ASSERT_TRUE(rx_->WaitForRequests(2, 30s)) << second.Log();
  EXPECT_EQ(hooks(*rx_), (std::vector<std::string>{"nas:disk:firing", "nas:disk:firing"}));
  std::string outbox;
  for (int i = 0; i < 50; ++i) {
    outbox = api(second, "GET", "/api/alerts/outbox").body;
    if (outbox.starts_with("{\"pending\":0,\"sent\":1,")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(outbox.starts_with("{\"pending\":0,\"sent\":1,")) << outbox;
}

TEST_F(AlertsTest, SecretsNeverInRepliesOrLog) {
  admin_ = "admin-token-0123456789";
  ServerProcess srv(Env{{"ADMIN_TOKEN", admin_}, {"PUBLIC_URL", "http://monitor.lan:8080/"}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::vector<std::string> secrets = {"SECRETHOOK1",    "SECRETNTFY2",  "SECRETGOTIFY3",
                                            "SECRETDISCORD4", "SECRETSLACK5", "SECRETTELEGRAM6",
                                            "SECRETMAIL7"};
  const std::string closed = std::to_string(FreeTCPPort());
  const std::vector<std::string> channels = {
      R"({"name":"w","kind":"webhook","settings":{"url":")" + rx_->URL("/hook/SECRETHOOK1") +
          "\"}}",
      R"({"name":"n","kind":"ntfy","settings":{"url":")" + rx_->URL("/topic") +
          R"(","token":"SECRETNTFY2"}})",
      R"({"name":"g","kind":"gotify","settings":{"url":")" + rx_->URL("") +
          R"(","token":"SECRETGOTIFY3"}})",
      R"({"name":"d","kind":"discord","settings":{"url":")" +
          rx_->URL("/api/webhooks/1/SECRETDISCORD4") + "\"}}",
      R"({"name":"s","kind":"slack","settings":{"url":")" + rx_->URL("/services/T/B/SECRETSLACK5") +
          "\"}}",
      R"({"name":"t","kind":"telegram","settings":{"token":"123456:SECRETTELEGRAM6","chat_id":42,"api_url":")" +
          rx_->URL("") + "\"}}",
      R"({"name":"e","kind":"email","settings":{"host":"127.0.0.1","port":)" + closed +
          R"(,"security":"starttls","username":"u","password":"SECRETMAIL7","from":"tm@example.net","to":["me@example.net"]}})",
  };
  // Changes need the administrator token.
  EXPECT_EQ(HTTPDo(srv.httpPort(), "POST", "/api/alerts/channels", channels[0]).status, 401);
  EXPECT_EQ(HTTPDo(srv.httpPort(), "PUT", "/api/alerts/rules", "{}").status, 401);
  std::string replies;
  for (const std::string& c : channels) {
    HTTPReply r = api(srv, "POST", "/api/alerts/channels", c);
    ASSERT_EQ(r.status, 200) << c << " " << r.body;
    replies += r.body;
    replies +=
        api(srv, "POST", "/api/alerts/channels/" + r.body.substr(6, r.body.find('}') - 6) + "/test")
            .body;
  }
  EXPECT_NE(replies.find("\"outcome\":\"delivered\""), std::string::npos) << replies;
  // An alert to all of them, refused by the receiver: each refusal is logged.
  rx_->SetReply(Reply{400, {}, "no"});
  Agents agents(srv.udpPort());
  agents.Set("nas", bad("disk"));
  ASSERT_TRUE(srv.WaitForLog("refusé", 30s)) << srv.Log();
  std::this_thread::sleep_for(2s);
  replies += api(srv, "GET", "/api/alerts/channels").body;
  for (int id = 1; id <= 7; ++id) {
    replies += api(srv, "GET", "/api/alerts/channels/" + std::to_string(id)).body;
  }
  replies += api(srv, "GET", "/api/alerts/outbox").body;
  replies += api(srv, "GET", "/api/alerts/recent").body;
  const std::string log = srv.Log();
  for (const std::string& s : secrets) {
    EXPECT_EQ(replies.find(s), std::string::npos) << s << " in a reply: " << replies;
    EXPECT_EQ(log.find(s), std::string::npos) << s << " in the log: " << log;
  }
  EXPECT_EQ(log.find(admin_), std::string::npos);
  // The link to the dashboard travels with the message.
  bool linked = false;
  for (const ReceivedRequest& r : rx_->Requests()) {
    linked = linked || r.body.find("http://monitor.lan:8080/#alerts") != std::string::npos;
  }
  EXPECT_TRUE(linked);
}

TEST_F(AlertsTest, DeletedAgentEndsSilently) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  addWebhook(srv);
  fastRules(srv);
  {
    Agents agents(srv.udpPort());
    agents.Set("gone", bad("disk"));
    ASSERT_TRUE(rx_->WaitForRequests(1, 20s));
  }
  EXPECT_EQ(HTTPDo(srv.httpPort(), "DELETE", "/api/agents/gone").status, 204);
  EXPECT_EQ(api(srv, "GET", "/api/alerts/firing").body, "[]\n");
  // Neither a resolution nor, later, a silent alert for an agent that is no more.
  std::this_thread::sleep_for(7s);
  EXPECT_EQ(hooks(*rx_), std::vector<std::string>{"gone:disk:firing"});
}

TEST_F(AlertsTest, WithoutChannelsNothingChanges) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  {
    Agents agents(srv.udpPort());
    agents.Set("nas", bad("disk"));
    agents.Set("pi", Figures{});
    std::this_thread::sleep_for(500ms);
    agents.Set("pi", bad("silent"));
    // Longer than the default silence limit would need to fire at once, were it running.
    std::this_thread::sleep_for(3s);
  }
  // Every event up to a last report: no alert_update among them.
  SendUDP(srv.udpPort(), reportJSON("marker", Figures{}));
  for (int i = 0; i < 1000; ++i) {
    std::optional<std::string> m = ws.Read(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->find("alert_update"), std::string::npos) << *m;
    if (m->find("\"agent_id\":\"marker\"") != std::string::npos) break;
  }
  EXPECT_EQ(HTTPDo(srv.httpPort(), "GET", "/api/alerts/recent").body, "[]\n");
  EXPECT_EQ(HTTPDo(srv.httpPort(), "GET", "/metrics").body.find("alert"), std::string::npos);
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT COUNT(*) FROM alert_outbox"), "0");
}

}  // namespace
}  // namespace tallowmarch::e2e
