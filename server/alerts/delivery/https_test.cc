// HTTPS sends to a real TLS server on loopback: a channel's ca_file is trusted, an unknown
// certificate is not.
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

class HTTPSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string python = PythonReceiver::FindPython();
    if (python.empty()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    ReceiverOptions o;
    o.mode = "https";
    auto r = PythonReceiver::Start(python, o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    server_ = std::move(r).value();
    SenderOptions so;
    so.connectTimeout = std::chrono::seconds(5);
    so.totalTimeout = std::chrono::seconds(15);
    sender_ = SenderAccess::New(so);
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_->port()); }
  std::string trust() const { return R"(,"ca_file":")" + server_->CertFile() + R"(")"; }

  SendResult send(const std::string& kind, const std::string& settings) {
    EXPECT_TRUE(Validate(kind, settings).ok()) << settings;
    Channel ch;
    ch.kind = kind;
    ch.settingsJSON = settings;
    Message msg;
    msg.title = "pi: silent for 60 s";
    msg.body = "No report from pi for 60 s.";
    msg.agent = "pi";
    msg.rule = "silent";
    auto done = std::make_shared<std::promise<SendResult>>();
    auto f = done->get_future();
    EXPECT_TRUE(sender_->Send(ch, msg, [done](const SendResult& r) { done->set_value(r); }));
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no outcome within the wait";
      return SendResult{};
    }
    return f.get();
  }

  std::unique_ptr<PythonReceiver> server_;
  std::unique_ptr<Sender> sender_;
};

TEST_F(HTTPSTest, TrustedByCAFile) {
  SendResult r =
      send("ntfy", R"({"url":")" + base() + R"(/pi-topic","token":"tk_https")" + trust() + "}");
  EXPECT_EQ(r.outcome, Outcome::kDelivered) << r.detail << "\n" << server_->Log();
  r = send("gotify", R"({"url":")" + base() + R"(","token":"Agotify")" + trust() + "}");
  EXPECT_EQ(r.outcome, Outcome::kDelivered) << r.detail;
  ASSERT_TRUE(server_->WaitForRecords(2, kWait)) << server_->Log();
  auto records = server_->Records();
  EXPECT_EQ(textOf(records[0], "method"), "POST");
  EXPECT_EQ(textOf(records[0], "path"), "/pi-topic");
  const json::Value* headers = json::Find(records[0], "headers");
  ASSERT_NE(headers, nullptr);
  EXPECT_EQ(textOf(*headers, "title"), "pi: silent for 60 s");
  EXPECT_EQ(textOf(*headers, "authorization"), "Bearer tk_https");
  EXPECT_EQ(textOf(records[0], "body"), "No report from pi for 60 s.");
  EXPECT_EQ(textOf(records[1], "path"), "/message");
  EXPECT_EQ(textOf(*json::Find(records[1], "headers"), "x-gotify-key"), "Agotify");
}

TEST_F(HTTPSTest, UnknownCertificateIsRetriedAndNamesNoSecret) {
  SendResult r = send("webhook", R"({"url":")" + base() + R"(/hook/https-secret-part"})");
  EXPECT_EQ(r.outcome, Outcome::kRetry);
  EXPECT_THAT(r.detail, HasSubstr("certificate"));
  EXPECT_THAT(r.detail, Not(HasSubstr("https-secret-part")));
  EXPECT_TRUE(server_->Records().empty());
}

}  // namespace
}  // namespace tallowmarch::delivery
