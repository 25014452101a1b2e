// E-mail through a real SMTP server (python3-aiosmtpd) on loopback: STARTTLS, implicit TLS,
// login, refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "platform/json/json.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/delivery/delivery_internal.h"
#include "server/alerts/delivery/testing/python_receiver.h"

namespace tallowmarch::delivery {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PythonReceiver;
using testing::ReceiverOptions;

constexpr auto kWait = std::chrono::seconds(30);

// libcurl honours proxy variables; a proxy from the test's environment must never carry these
// loopback sends off the machine. Set before main, while no thread reads the environment.
[[maybe_unused]] const bool kNoProxy = [] { return ::setenv("no_proxy", "*", 1) == 0; }();

std::string textOf(const json::Value& v, std::string_view key) {
  const json::Value* m = json::Find(v, key);
  return m == nullptr ? "<absent>" : m->text;
}

bool boolOf(const json::Value& v, std::string_view key) {
  const json::Value* m = json::Find(v, key);
  return m != nullptr && m->kind == json::Kind::kBool && m->boolean;
}

ReceiverOptions smtp(std::string mode, std::string user = "", std::string password = "") {
  ReceiverOptions o;
  o.mode = std::move(mode);
  o.user = std::move(user);
  o.password = std::move(password);
  return o;
}

Message alert() {
  Message m;
  m.title = "nas: disk 97% (threshold 90%)";
  m.body = "Disk use on nas is 97%, above 90%.\nhttp://dash.example/#/agents/nas";
  m.agent = "nas";
  m.rule = "disk";
  m.at = 1767225600;
  return m;
}

class EmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = PythonReceiver::FindPython();
    if (python_.empty()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    SenderOptions o;
    o.connectTimeout = std::chrono::seconds(5);
    o.totalTimeout = std::chrono::seconds(15);
    sender_ = SenderAccess::New(o);
  }

  std::unique_ptr<PythonReceiver> start(const ReceiverOptions& options) {
    auto r = PythonReceiver::Start(python_, options);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : nullptr;
  }

  // Settings for server with the given extra members (each starting with a comma).
  static std::string settings(const PythonReceiver& server, const std::string& security,
                              const std::string& extra = "", bool trust = true) {
    std::string s = R"({"host":"127.0.0.1","port":)" + std::to_string(server.port()) +
                    R"(,"security":")" + security +
                    R"(","from":"alerts@example.org","to":["ops@example.org","me@example.org"])";
    if (trust) s += R"(,"ca_file":")" + server.CertFile() + R"(")";
    return s + extra + "}";
  }

  SendResult send(const std::string& settingsJSON, const Message& msg) {
    Channel ch;
    ch.id = 7;
    ch.name = "mail";
    ch.kind = "email";
    ch.settingsJSON = settingsJSON;
    EXPECT_TRUE(Validate("email", settingsJSON).ok());
    auto done = std::make_shared<std::promise<SendResult>>();
    auto f = done->get_future();
    EXPECT_TRUE(sender_->Send(ch, msg, [done](const SendResult& r) { done->set_value(r); }));
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome within the wait";
      return SendResult{};
    }
    return f.get();
  }

  std::string python_;
  std::unique_ptr<Sender> sender_;
};

TEST_F(EmailTest, StartTLSWithLoginDelivers) {
  auto server = start(smtp("starttls", "alice", "pw-Secret-42"));
  ASSERT_NE(server, nullptr);
  SendResult r = send(
      settings(*server, "starttls", R"(,"username":"alice","password":"pw-Secret-42")"), alert());
  EXPECT_EQ(r.outcome, Outcome::kDelivered) << r.detail << "\n" << server->Log();
  ASSERT_TRUE(server->WaitForRecords(1, kWait)) << server->Log();
  json::Value m = server->Records()[0];
  EXPECT_TRUE(boolOf(m, "tls"));
  EXPECT_EQ(textOf(m, "login"), "alice");
  EXPECT_EQ(textOf(m, "mail_from"), "alerts@example.org");
  EXPECT_EQ(textOf(m, "subject"), "nas: disk 97% (threshold 90%)");
  EXPECT_EQ(textOf(m, "from"), "alerts@example.org");
  EXPECT_EQ(textOf(m, "to"), "ops@example.org, me@example.org");
  EXPECT_EQ(textOf(m, "date"), "Thu, 01 Jan 2026 00:00:00 +0000");
  EXPECT_THAT(textOf(m, "body"), HasSubstr("Disk use on nas is 97%, above 90%."));
  const json::Value* rcpt = json::Find(m, "rcpt_tos");
  ASSERT_NE(rcpt, nullptr);
  EXPECT_EQ(rcpt->items.size(), 2u);
}

TEST_F(EmailTest, ImplicitTLSAndNonASCIISubject) {
  auto server = start(smtp("tls"));
  ASSERT_NE(server, nullptr);
  Message msg = alert();
  msg.title = "Résolu: nas — disk";
  SendResult r = send(settings(*server, "tls"), msg);
  EXPECT_EQ(r.outcome, Outcome::kDelivered) << r.detail << "\n" << server->Log();
  ASSERT_TRUE(server->WaitForRecords(1, kWait)) << server->Log();
  json::Value m = server->Records()[0];
  EXPECT_TRUE(boolOf(m, "tls"));
  EXPECT_EQ(textOf(m, "subject"), "Résolu: nas — disk");
}

TEST_F(EmailTest, PlainWhenAskedFor) {
  auto server = start(smtp("plain"));
  ASSERT_NE(server, nullptr);
  SendResult r = send(settings(*server, "none", "", /*trust=*/false), alert());
  EXPECT_EQ(r.outcome, Outcome::kDelivered) << r.detail << "\n" << server->Log();
  ASSERT_TRUE(server->WaitForRecords(1, kWait));
  EXPECT_FALSE(boolOf(server->Records()[0], "tls"));
}

TEST_F(EmailTest, RefusalsAreClassified) {
  auto tlsServer = start(smtp("starttls", "alice", "right-Pass-1"));
  auto plainServer = start(smtp("plain"));
  ASSERT_NE(tlsServer, nullptr);
  ASSERT_NE(plainServer, nullptr);
  struct Case {
    std::string name;
    std::string settings;
    Outcome want;
    std::string detailPart;
  };
  std::vector<Case> cases = {
      {"wrong password",
       settings(*tlsServer, "starttls", R"(,"username":"alice","password":"wrong-Pass-2")"),
       Outcome::kGiveUp, "535"},
      {"STARTTLS required, server has none", settings(*plainServer, "starttls", "", false),
       Outcome::kGiveUp, ""},
      {"certificate not trusted", settings(*tlsServer, "starttls", "", /*trust=*/false),
       Outcome::kRetry, ""},
  };
  std::string rejected =
      R"({"host":"127.0.0.1","port":)" + std::to_string(plainServer->port()) +
      R"(,"security":"none","from":"a@example.org","to":["reject@example.org"]})";
  std::string busy = R"({"host":"127.0.0.1","port":)" + std::to_string(plainServer->port()) +
                     R"(,"security":"none","from":"a@example.org","to":["busy@example.org"]})";
  cases.push_back({"recipient refused", rejected, Outcome::kGiveUp, "550"});
  cases.push_back({"recipient busy", busy, Outcome::kRetry, "450"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendResult r = send(c.settings, alert());
    EXPECT_EQ(r.outcome, c.want) << r.detail;
    EXPECT_FALSE(r.detail.empty());
    EXPECT_THAT(r.detail, HasSubstr(c.detailPart));
    EXPECT_THAT(r.detail, Not(HasSubstr("Pass-")));
  }
  EXPECT_TRUE(tlsServer->Records().empty());
  EXPECT_TRUE(plainServer->Records().empty());
}

}  // namespace
}  // namespace tallowmarch::delivery
