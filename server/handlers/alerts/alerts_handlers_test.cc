#include "server/handlers/alerts/alerts_handlers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/base/clock.h"
#include "server/alerts/service.h"
#include "server/handlers/common/testing/handler_testing.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::alertshandlers {
namespace {

using handlertesting::MakeRequest;

// Secrets that must never come back: the secret part of a webhook URL and a token.
constexpr char kHookSecret[] = "s3cr3tPathPart0123";
constexpr char kToken[] = "tk_0123456789abcdef";

class AlertsHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(svc_.engine().Load().ok());
  }
  http::Response call(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& query = "") {
    return handler_(MakeRequest(method, path, query, body));
  }
  std::string webhook() {
    return std::string(
               R"({"name":"hook","kind":"webhook","settings":{"url":"http://127.0.0.1:9/hooks/)") +
           kHookSecret + R"("}})";
  }

  handlertesting::TempDB db_;
  ManualClock clock_{1'700'000'000};
  std::unique_ptr<hub::Hub> hub_ = hub::NewHub();
  alerts::Service svc_{db_.db(), *hub_, clock_, alerts::EngineOptions{}};
  http::Handler handler_ = AlertsHandler(svc_);
};

TEST_F(AlertsHandlersTest, ChannelSecretsAreWriteOnly) {
  http::Response made = call("POST", "/api/alerts/channels", webhook());
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, "{\"id\":1}\n");
  made = call(
      "POST", "/api/alerts/channels",
      std::string(
          R"({"name":"phone","kind":"ntfy","enabled":false,"settings":{"url":"http://127.0.0.1:9/t","token":")") +
          kToken + R"("}})");
  ASSERT_EQ(made.status, 200) << made.body;

  for (const char* path :
       {"/api/alerts/channels", "/api/alerts/channels/1", "/api/alerts/channels/2"}) {
    http::Response got = call("GET", path);
    ASSERT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body.find(kHookSecret), std::string::npos) << path << ": " << got.body;
    EXPECT_EQ(got.body.find(kToken), std::string::npos) << path << ": " << got.body;
  }
  EXPECT_NE(call("GET", "/api/alerts/channels/2").body.find("\"enabled\":false"),
            std::string::npos);

  // An edit that sends the masked settings back keeps the secrets it did not retype.
  const std::string masked = call("GET", "/api/alerts/channels/1").body;
  const size_t at = masked.find("\"settings\":");
  ASSERT_NE(at, std::string::npos);
  const std::string settings = masked.substr(at + 11, masked.size() - at - 11 - 2);
  http::Response edited =
      call("PUT", "/api/alerts/channels/1", R"({"name":"renamed","settings":)" + settings + "}");
  ASSERT_EQ(edited.status, 204) << edited.body;
  EXPECT_NE(db_.Rows("SELECT settings FROM alert_channels WHERE id = 1")[0].find(kHookSecret),
            std::string::npos);
  EXPECT_EQ(db_.Rows("SELECT name FROM alert_channels WHERE id = 1")[0], "renamed");

  EXPECT_EQ(call("DELETE", "/api/alerts/channels/1").status, 204);
  EXPECT_EQ(call("GET", "/api/alerts/channels/1").status, 404);
}

TEST_F(AlertsHandlersTest, BadChannelsRefusedWithoutEcho) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind":"webhook","settings":{"url":"http://127.0.0.1/x"}})",
       "name: want 1 to 100 bytes\n"},
      {R"({"name":"a","kind":"pager","settings":{}})", "kind: unknown channel kind\n"},
      {R"({"name":"a","kind":"webhook","settings":"s3cr3tPathPart0123"})",
       "settings: want an object\n"},
      {R"({"name":"a","kind":"webhook"})", "settings: missing\n"},
      {"[", nullptr},
  };
  for (const Case& c : cases) {
    http::Response r = call("POST", "/api/alerts/channels", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    if (c.error) {
      EXPECT_EQ(r.body, c.error) << c.body;
    }
    EXPECT_EQ(r.body.find(kHookSecret), std::string::npos);
  }
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM alert_channels"), 0);
}

TEST_F(AlertsHandlersTest, RulesDefaultsAndOverrides) {
  http::Response got = call("GET", "/api/alerts/rules");
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(
      got.body.starts_with(R"({"defaults":{"silent":{"enabled":true,"offline_after":60},"cpu")"))
      << got.body;
  EXPECT_TRUE(got.body.ends_with("\"overrides\":{}}\n")) << got.body;

  EXPECT_EQ(call("PUT", "/api/alerts/rules", R"({"silent":{"offline_after":120}})").status, 204);
  EXPECT_EQ(call("PUT", "/api/alerts/rules/nas", R"({"disk":{"threshold":97},"cpu":"off"})").status,
            204);
  got = call("GET", "/api/alerts/rules/nas");
  EXPECT_TRUE(got.body.starts_with(
      R"({"override":{"cpu":{"enabled":false},"disk":{"threshold":97}},"effective":{"silent":{"enabled":true,"offline_after":120},"cpu":{"enabled":false,)"))
      << got.body;
  EXPECT_NE(call("GET", "/api/alerts/rules").body.find(R"("overrides":{"nas":)"),
            std::string::npos);

  http::Response bad = call("PUT", "/api/alerts/rules/nas", R"({"disk":{"threshold":"x"}})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "disk.threshold: want a number\n");

  EXPECT_EQ(call("DELETE", "/api/alerts/rules/nas").status, 204);
  EXPECT_TRUE(call("GET", "/api/alerts/rules/nas").body.starts_with("{\"override\":null,"));
  // Stored: a restart reads them back.
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM alert_settings"), 1);
}

TEST_F(AlertsHandlersTest, ListsAndRouting) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/api/alerts/recent", 200, "[]\n"},
      {"GET", "/api/alerts/firing", 200, "[]\n"},
      {"GET", "/api/alerts/outbox", 200, "{\"pending\":0,\"sent\":0,\"failed\":0,\"recent\":[]}\n"},
      {"POST", "/api/alerts/recent", 405, "method not allowed\n"},
      {"GET", "/api/alerts/nothing", 404, "404 page not found\n"},
      {"GET", "/api/alerts/", 404, "404 page not found\n"},
      {"GET", "/api/alerts/channels/x", 404, "404 page not found\n"},
      {"GET", "/api/alerts/channels/7", 404, "404 page not found\n"},
      {"GET", "/api/alerts/channels/1/test", 404, "404 page not found\n"},
      {"PATCH", "/api/alerts/rules", 405, "method not allowed\n"},
  };
  for (const Case& c : cases) {
    http::Response r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }
  http::Response kinds = call("GET", "/api/alerts/kinds");
  EXPECT_EQ(kinds.status, 200);
  EXPECT_NE(kinds.body.find("\"ntfy\""), std::string::npos);
}

}  // namespace
}  // namespace tallowmarch::alertshandlers
