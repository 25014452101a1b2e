#include "server/alerts/delivery/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "server/alerts/delivery/delivery_internal.h"
#include "server/alerts/delivery/testing/http_receiver.h"
#include "tests/support/mosquitto.h"

namespace tallowmarch::delivery {
namespace {

using ::testing::HasSubstr;
using testing::HTTPReceiver;
using ::testing::Not;
using testing::Reply;

constexpr auto kWait = std::chrono::seconds(20);

// libcurl honours proxy variables; a proxy from the test's environment must never carry these
// loopback sends off the machine. Set before main, while no thread reads the environment.
[[maybe_unused]] const bool kNoProxy = [] { return ::setenv("no_proxy", "*", 1) == 0; }();

Message firing() {
  Message m;
  m.title = "nas: disk 97% (threshold 90%)";
  m.body = "Disk use on nas is 97%, above 90%.\nhttp://dash.example/#/agents/nas";
  m.agent = "nas";
  m.rule = "disk";
  m.url = "http://dash.example/#/agents/nas";
  m.at = 1767225600;
  m.value = 97;
  m.threshold = 90;
  return m;
}

Reply status(int code, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string body = "") {
  Reply r;
  r.status = code;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Reply closing() {
  Reply r;
  r.close = true;
  return r;
}

Reply slow(std::chrono::milliseconds delay) {
  Reply r;
  r.delay = delay;
  return r;
}

Channel channel(std::string kind, std::string settings) {
  Channel ch;
  ch.id = 1;
  ch.name = "c";
  ch.kind = std::move(kind);
  ch.settingsJSON = std::move(settings);
  return ch;
}

SendResult result(Outcome o, std::string detail) {
  SendResult r;
  r.outcome = o;
  r.detail = std::move(detail);
  return r;
}

std::string textOf(const json::Value& v, std::string_view key) {
  const json::Value* m = json::Find(v, key);
  return m == nullptr ? "<absent>" : m->text;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = HTTPReceiver::Start();
    ASSERT_TRUE(r.ok()) << r.error().message();
    receiver_ = std::move(r).value();
    SenderOptions o;
    o.connectTimeout = std::chrono::seconds(2);
    o.totalTimeout = std::chrono::seconds(2);
    sender_ = SenderAccess::New(o);
  }

  // Sends msg on a channel of kind with settings and waits for its outcome.
  SendResult send(std::string_view kind, const std::string& settings, const Message& msg) {
    Channel ch = channel(std::string(kind), settings);
    auto done = std::make_shared<std::promise<SendResult>>();
    std::future<SendResult> f = done->get_future();
    EXPECT_TRUE(sender_->Send(ch, msg, [done](const SendResult& r) { done->set_value(r); }));
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome within the wait";
      return result(Outcome::kRetry, "timeout in test");
    }
    return f.get();
  }

  std::unique_ptr<HTTPReceiver> receiver_;
  std::unique_ptr<Sender> sender_;
};

TEST_F(SenderTest, EachHTTPKindPostsItsShape) {
  struct Case {
    std::string kind;
    std::string settings;
    std::string target;
    std::function<void(const testing::ReceivedRequest&)> check;
  };
  const std::string base = receiver_->URL("");
  std::vector<Case> cases = {
      {"webhook", R"({"url":")" + base + R"(/hook/s3cr3t-path?k=s3cr3t-query"})",
       "/hook/s3cr3t-path?k=s3cr3t-query",
       [](const testing::ReceivedRequest& r) {
         EXPECT_THAT(r.Header("Content-Type"), HasSubstr("application/json"));
         auto v = json::Parse(r.body, json::ParseMode::kWhole);
         ASSERT_TRUE(v.ok()) << r.body;
         EXPECT_EQ(textOf(v.value(), "agent"), "nas");
         EXPECT_EQ(textOf(v.value(), "rule"), "disk");
         EXPECT_EQ(textOf(v.value(), "state"), "firing");
         EXPECT_EQ(textOf(v.value(), "title"), "nas: disk 97% (threshold 90%)");
         EXPECT_THAT(textOf(v.value(), "message"), HasSubstr("above 90%"));
         EXPECT_EQ(textOf(v.value(), "value"), "97");
         EXPECT_EQ(textOf(v.value(), "threshold"), "90");
         EXPECT_EQ(textOf(v.value(), "url"), "http://dash.example/#/agents/nas");
         EXPECT_EQ(textOf(v.value(), "at"), "1767225600");
       }},
      {"ntfy", R"({"url":")" + base + R"(/alerts-topic","token":"tk_ntfy_secret","priority":5})",
       "/alerts-topic",
       [](const testing::ReceivedRequest& r) {
         EXPECT_EQ(r.Header("Title"), "nas: disk 97% (threshold 90%)");
         EXPECT_EQ(r.Header("Priority"), "5");
         EXPECT_EQ(r.Header("Tags"), "rotating_light,disk");
         EXPECT_EQ(r.Header("Click"), "http://dash.example/#/agents/nas");
         EXPECT_EQ(r.Header("Authorization"), "Bearer tk_ntfy_secret");
         EXPECT_THAT(r.Header("Content-Type"), HasSubstr("text/plain"));
         EXPECT_THAT(r.body, HasSubstr("Disk use on nas is 97%, above 90%."));
       }},
      {"gotify", R"({"url":")" + base + R"(/gotify/","token":"Agotify.secret"})", "/gotify/message",
       [](const testing::ReceivedRequest& r) {
         EXPECT_EQ(r.Header("X-Gotify-Key"), "Agotify.secret");
         auto v = json::Parse(r.body, json::ParseMode::kWhole);
         ASSERT_TRUE(v.ok()) << r.body;
         EXPECT_EQ(textOf(v.value(), "title"), "nas: disk 97% (threshold 90%)");
         EXPECT_THAT(textOf(v.value(), "message"), HasSubstr("above 90%"));
         EXPECT_EQ(textOf(v.value(), "priority"), "8");
       }},
      {"discord", R"({"url":")" + base + R"(/api/webhooks/123/discord-secret"})",
       "/api/webhooks/123/discord-secret",
       [](const testing::ReceivedRequest& r) {
         auto v = json::Parse(r.body, json::ParseMode::kWhole);
         ASSERT_TRUE(v.ok()) << r.body;
         EXPECT_THAT(textOf(v.value(), "content"), HasSubstr("nas: disk 97% (threshold 90%)\n"));
         ASSERT_NE(json::Find(v.value(), "allowed_mentions"), nullptr);
       }},
      {"slack", R"({"url":")" + base + R"(/services/T0/B0/slack-secret"})",
       "/services/T0/B0/slack-secret",
       [](const testing::ReceivedRequest& r) {
         auto v = json::Parse(r.body, json::ParseMode::kWhole);
         ASSERT_TRUE(v.ok()) << r.body;
         EXPECT_THAT(textOf(v.value(), "text"), HasSubstr("nas: disk 97% (threshold 90%)\n"));
       }},
      {"telegram",
       R"({"token":"123456:AAbot-secret_x","chat_id":-100123,"api_url":")" + base + R"("})",
       "/bot123456:AAbot-secret_x/sendMessage",
       [](const testing::ReceivedRequest& r) {
         auto v = json::Parse(r.body, json::ParseMode::kWhole);
         ASSERT_TRUE(v.ok()) << r.body;
         EXPECT_EQ(textOf(v.value(), "chat_id"), "-100123");
         EXPECT_EQ(json::Find(v.value(), "chat_id")->kind, json::Kind::kNumber);
         EXPECT_THAT(textOf(v.value(), "text"), HasSubstr("nas: disk 97%"));
       }},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(Validate(c.kind, c.settings).ok())
        << Validate(c.kind, c.settings).error().message();
    SendResult r = send(c.kind, c.settings, firing());
    EXPECT_EQ(r.outcome, Outcome::kDelivered) << r.detail;
    EXPECT_EQ(r.detail, "HTTP 200");
    ASSERT_TRUE(receiver_->WaitForRequests(i + 1, kWait));
    testing::ReceivedRequest got = receiver_->Requests()[i];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, c.target);
    EXPECT_THAT(got.Header("User-Agent"), HasSubstr("tallowmarch"));
    EXPECT_FALSE(got.HasHeader("Expect"));
    c.check(got);
  }
}

TEST_F(SenderTest, ResolvedAndTestMessagesAreMarked) {
  Message resolved = firing();
  resolved.resolved = true;
  resolved.title = "Resolved: nas: disk (lasted 12m)";
  resolved.value.reset();
  const std::string hook = R"({"url":")" + receiver_->URL("/h") + R"("})";
  EXPECT_EQ(send("webhook", hook, resolved).outcome, Outcome::kDelivered);
  Message test;
  test.title = "Test from Tallowmarch";
  test.body = "This is a test.";
  test.rule = "test";
  const std::string ntfy = R"({"url":")" + receiver_->URL("/t") + R"(","priority":5})";
  EXPECT_EQ(send("ntfy", ntfy, test).outcome, Outcome::kDelivered);
  ASSERT_TRUE(receiver_->WaitForRequests(2, kWait));
  auto reqs = receiver_->Requests();
  auto v = json::Parse(reqs[0].body, json::ParseMode::kWhole);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(textOf(v.value(), "state"), "resolved");
  EXPECT_EQ(json::Find(v.value(), "value")->kind, json::Kind::kNull);
  EXPECT_EQ(reqs[1].Header("Priority"), "3");
  EXPECT_EQ(reqs[1].Header("Tags"), "test_tube");
  EXPECT_FALSE(reqs[1].HasHeader("Click"));
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));
}

TEST_F(SenderTest, HeadersCannotBeInjectedAndNonASCIIIsEncoded) {
  Message m = firing();
  m.title = "nas\r\nX-Evil: 1 — ünïcode";
  const std::string ntfy = R"({"url":")" + receiver_->URL("/t") + R"("})";
  EXPECT_EQ(send("ntfy", ntfy, m).outcome, Outcome::kDelivered);
  ASSERT_TRUE(receiver_->WaitForRequests(1, kWait));
  auto got = receiver_->Requests()[0];
  EXPECT_FALSE(got.HasHeader("X-Evil"));
  EXPECT_THAT(got.Header("Title"), HasSubstr("=?UTF-8?B?"));
}

TEST_F(SenderTest, OutcomesFollowTheReply) {
  struct Case {
    std::string name;
    Reply reply;
    Outcome want;
    int64_t retryAfter;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"204", status(204), Outcome::kDelivered, 0, "HTTP 204"},
      {"500", status(500), Outcome::kRetry, 0, "HTTP 500"},
      {"503 with Retry-After", status(503, {{"Retry-After", "120"}}), Outcome::kRetry, 120,
       "HTTP 503 (retry after 120 s)"},
      {"429 with Retry-After", status(429, {{"Retry-After", "7"}}), Outcome::kRetry, 7,
       "HTTP 429 (retry after 7 s)"},
      {"429 without", status(429), Outcome::kRetry, 0, "HTTP 429"},
      {"404", status(404), Outcome::kGiveUp, 0, "HTTP 404"},
      {"401", status(401), Outcome::kGiveUp, 0, "HTTP 401"},
      {"400", status(400), Outcome::kGiveUp, 0, "HTTP 400"},
      {"301", status(301, {{"Location", "https://elsewhere.example/x"}}), Outcome::kGiveUp, 0,
       "HTTP 301: redirects are not followed; set the final URL in the channel"},
      {"closed", closing(), Outcome::kRetry, 0, ""},
      {"too slow", slow(std::chrono::seconds(4)), Outcome::kRetry, 0, ""},
  };
  const std::string settings = R"({"url":")" + receiver_->URL("/hook/very-secret-part") + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver_->SetReply(c.reply);
    SendResult r = send("webhook", settings, firing());
    EXPECT_EQ(r.outcome, c.want) << r.detail;
    EXPECT_EQ(r.retryAfterSec, c.retryAfter);
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail, c.detail);
    }
    EXPECT_FALSE(r.detail.empty());
    EXPECT_THAT(r.detail, Not(HasSubstr("very-secret-part")));
  }
}

TEST_F(SenderTest, RetryAfterMayBeADate) {
  // Two minutes from now, in the HTTP date form.
  std::time_t later = std::time(nullptr) + 120;
  std::tm tm{};
  gmtime_r(&later, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  receiver_->SetReply(status(503, {{"Retry-After", date}}));
  SendResult r = send("webhook", R"({"url":")" + receiver_->URL("/h") + R"("})", firing());
  EXPECT_EQ(r.outcome, Outcome::kRetry);
  EXPECT_GE(r.retryAfterSec, 60) << date;
  EXPECT_LE(r.retryAfterSec, 121) << date;
}

TEST_F(SenderTest, RefusedConnectionIsRetriedAndNamesNoSecret) {
  auto port = testsupport::FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(port.value());
  struct Case {
    std::string kind;
    std::string settings;
    std::string secret;
  };
  std::vector<Case> cases = {
      {"webhook", R"({"url":")" + url + R"(/hook/zz-secret-hook"})", "zz-secret-hook"},
      {"telegram", R"({"token":"42:zzSecretBot","chat_id":"@c","api_url":")" + url + R"("})",
       "zzSecretBot"},
      {"ntfy",
       R"({"url":"http://user:zzpass@127.0.0.1:)" + std::to_string(port.value()) +
           R"(/t","token":"zz-ntfy-token"})",
       "zzpass"},
  };
  // TLS spoken to a plain HTTP server: no answer it understands.
  cases.push_back({"webhook",
                   R"({"url":"https://127.0.0.1:)" + std::to_string(receiver_->port()) +
                       R"(/hook/zz-tls-secret"})",
                   "zz-tls-secret"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    SendResult r = send(c.kind, c.settings, firing());
    EXPECT_EQ(r.outcome, Outcome::kRetry) << r.detail;
    EXPECT_FALSE(r.detail.empty());
    EXPECT_THAT(r.detail, Not(HasSubstr(c.secret)));
    EXPECT_THAT(r.detail, Not(HasSubstr("zz")));
  }
}

TEST_F(SenderTest, TelegramFloodWaitAndReasonComeFromTheBody) {
  const std::string settings = R"({"token":"99:SecretBotToken","chat_id":"@alerts","api_url":")" +
                               receiver_->URL("") + R"("})";
  receiver_->SetReply(
      status(429, {{"Content-Type", "application/json"}},
             R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 15",)"
             R"("parameters":{"retry_after":15}})"));
  SendResult r = send("telegram", settings, firing());
  EXPECT_EQ(r.outcome, Outcome::kRetry);
  EXPECT_EQ(r.retryAfterSec, 15);
  EXPECT_THAT(r.detail, HasSubstr("Too Many Requests"));
  receiver_->SetReply(status(401, {},
                             R"({"ok":false,"error_code":401,"description":)"
                             R"("Unauthorized: bot 99:SecretBotToken unknown"})"));
  r = send("telegram", settings, firing());
  EXPECT_EQ(r.outcome, Outcome::kGiveUp);
  EXPECT_THAT(r.detail, HasSubstr("Unauthorized"));
  EXPECT_THAT(r.detail, Not(HasSubstr("SecretBotToken")));
}

TEST_F(SenderTest, InvalidSettingsGiveUpWithoutASend) {
  SendResult r = send("webhook", R"({"url":"ftp://x/secret-thing"})", firing());
  EXPECT_EQ(r.outcome, Outcome::kGiveUp);
  EXPECT_THAT(r.detail, HasSubstr("url"));
  EXPECT_THAT(r.detail, Not(HasSubstr("secret-thing")));
  r = send("pager", "{}", firing());
  EXPECT_EQ(r.outcome, Outcome::kGiveUp);
  EXPECT_TRUE(receiver_->Requests().empty());
}

TEST(SenderLimitsTest, FullQueueRefusesAndStopRunsEveryDoneOnce) {
  auto rr = HTTPReceiver::Start();
  ASSERT_TRUE(rr.ok());
  auto receiver = std::move(rr).value();
  receiver->SetReply(slow(std::chrono::seconds(30)));
  SenderOptions o;
  o.maxInFlight = 1;
  o.queueCapacity = 2;
  auto sender = SenderAccess::New(o);
  Channel ch = channel("webhook", R"({"url":")" + receiver->URL("/slow") + R"("})");
  std::atomic<int> calls{0};
  std::atomic<int> stopped{0};
  int accepted = 0;
  bool refused = false;
  for (int i = 0; i < 10 && !refused; i++) {
    bool ok = sender->Send(ch, firing(), [&](const SendResult& r) {
      calls++;
      if (r.outcome == Outcome::kRetry && r.detail == "sender stopped") stopped++;
    });
    if (ok) {
      accepted++;
      if (accepted == 1) {
        ASSERT_TRUE(receiver->WaitForRequests(1, kWait));
      }
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(accepted, 3);  // one in flight, two queued
  EXPECT_EQ(calls.load(), 0);
  sender.reset();
  EXPECT_EQ(calls.load(), accepted);
  EXPECT_EQ(stopped.load(), accepted);
}

TEST(SenderLimitsTest, ManySendsEachEndOnce) {
  auto rr = HTTPReceiver::Start();
  ASSERT_TRUE(rr.ok());
  auto receiver = std::move(rr).value();
  constexpr int kSends = 60;
  std::atomic<int> delivered{0};
  std::atomic<int> calls{0};
  {
    Sender sender(4);
    for (int i = 0; i < kSends; i++) {
      Channel ch =
          channel("webhook", R"({"url":")" + receiver->URL("/n" + std::to_string(i)) + R"("})");
      ASSERT_TRUE(sender.Send(ch, firing(), [&](const SendResult& r) {
        calls++;
        if (r.outcome == Outcome::kDelivered) delivered++;
      }));
    }
    ASSERT_TRUE(receiver->WaitForRequests(kSends, kWait));
    // The last done may run just after the receiver has recorded its request.
    for (int i = 0; i < 500 && calls.load() < kSends; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(calls.load(), kSends);
  EXPECT_EQ(delivered.load(), kSends);
  std::set<std::string> targets;
  for (const auto& r : receiver->Requests()) targets.insert(r.target);
  EXPECT_EQ(targets.size(), static_cast<size_t>(kSends));
}

TEST(SenderLimitsTest, SendFromInsideDoneIsAccepted) {
  auto rr = HTTPReceiver::Start();
  ASSERT_TRUE(rr.ok());
  auto receiver = std::move(rr).value();
  Sender sender(2);
  Channel ch = channel("webhook", R"({"url":")" + receiver->URL("/again") + R"("})");
  std::promise<SendResult> second;
  ASSERT_TRUE(sender.Send(ch, firing(), [&](const SendResult&) {
    EXPECT_TRUE(sender.Send(ch, firing(), [&](const SendResult& r) { second.set_value(r); }));
  }));
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(f.get().outcome, Outcome::kDelivered);
  EXPECT_EQ(receiver->Requests().size(), 2u);
}

}  // namespace
}  // namespace tallowmarch::delivery
