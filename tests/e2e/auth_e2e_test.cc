// Optional access tokens on the real binary: who may change and who may look.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/paths.h"

namespace tallowmarch::e2e {
namespace {

constexpr char kAdmin[] = "admin-token-0123456789";
constexpr char kRead[] = "read-token-0123456789";
constexpr char kWrongSameLength[] = "admin-token-0123456780";
// base64url of kRead and of kWrongSameLength, as the dashboard offers them on /ws.
constexpr char kReadB64[] = "cmVhZC10b2tlbi0wMTIzNDU2Nzg5";
constexpr char kWrongB64[] = "YWRtaW4tdG9rZW4tMDEyMzQ1Njc4MA";

enum class Creds { kNone, kAdmin, kRead, kWrong, kBasic, kWSRead, kWSWrong };

std::map<std::string, std::string> headersFor(Creds c) {
  switch (c) {
    case Creds::kNone:
      return {};
    case Creds::kAdmin:
      return {{"Authorization", std::string("Bearer ") + kAdmin}};
    case Creds::kRead:
      return {{"Authorization", std::string("Bearer ") + kRead}};
    case Creds::kWrong:
      return {{"Authorization", std::string("Bearer ") + kWrongSameLength}};
    case Creds::kBasic:
      return {{"Authorization", "Basic YWRtaW46YWRtaW4="}};
    case Creds::kWSRead:
      return {{"Sec-WebSocket-Protocol", std::string("tallowmarch, bearer.") + kReadB64}};
    case Creds::kWSWrong:
      return {{"Sec-WebSocket-Protocol", std::string("tallowmarch, bearer.") + kWrongB64}};
  }
  return {};
}

HTTPReply wsHandshake(uint16_t port, std::map<std::string, std::string> headers) {
  headers["Connection"] = "Upgrade";
  headers["Upgrade"] = "websocket";
  headers["Sec-WebSocket-Version"] = "13";
  headers["Sec-WebSocket-Key"] = "dGhlIHNhbXBsZSBub25jZQ==";
  return HTTPDo(port, "GET", "/ws", "", headers);
}

struct Call {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  int okStatus;  // the status when access is granted
};

const Call kCalls[] = {
    {"list", "GET", "/api/agents", "", 200},
    {"settings", "GET", "/api/config", "", 200},
    {"history", "GET", "/api/agents/auth-host/history", "", 200},
    {"many histories", "GET", "/api/history?read=0,9999999999,auth-host", "", 200},
    {"agent config", "GET", "/api/agents/auth-host/config", "", 200},
    {"change settings", "PUT", "/api/config", "{}", 204},
    {"change agent config", "PUT", "/api/agents/auth-host/config", "{}", 204},
    {"delete", "DELETE", "/api/agents/nobody-here", "", 204},
    {"agent defaults", "GET", "/api/agent-defaults", "", 200},
    {"change agent defaults", "PUT", "/api/agent-defaults", "{}", 204},
    {"apply agent defaults", "POST", "/api/agent-defaults/apply", "", 200},
    {"scrape", "GET", "/metrics", "", 200},
    {"live feed", "GET", "/ws", "", 101},
    {"dashboard file", "GET", "/", "", 200},
};

// Whether a call with these credentials is let through under each setting.
bool granted(const std::string& setting, const Call& call, Creds c) {
  const std::string method = call.method;
  const std::string target = call.target;
  const bool change = method != "GET";
  const bool dashboard = target == "/";
  const bool admin = c == Creds::kAdmin;
  const bool reader = admin || c == Creds::kRead || (c == Creds::kWSRead && target == "/ws");
  if (setting == "none") return true;
  if (change) return admin;
  if (setting == "admin" || dashboard) return true;
  return reader;  // "both"
}

class AuthE2ETest : public ::testing::TestWithParam<std::string> {};

TEST_P(AuthE2ETest, TableOfSettingsEndpointsAndCredentials) {
  const std::string setting = GetParam();
  const std::string dir = MakeTempDir();
  std::ofstream(dir + "/index.html") << "<!doctype html><title>t</title>\n";
  Env env{{"DASHBOARD_DIR", dir}};
  if (setting != "none") env["ADMIN_TOKEN"] = kAdmin;
  if (setting == "both") env["READ_TOKEN"] = kRead;
  ServerProcess srv(env);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  SendUDP(srv.udpPort(), R"({"hostname":"auth-host","status":"online","cpu_percent":3})");
  ASSERT_TRUE(srv.WaitForLog("", 1s));

  const Creds all[] = {Creds::kNone,  Creds::kAdmin,  Creds::kRead,   Creds::kWrong,
                       Creds::kBasic, Creds::kWSRead, Creds::kWSWrong};
  int refusals = 0;
  for (const Call& call : kCalls) {
    for (Creds c : all) {
      const std::string where =
          setting + " / " + call.name + " / creds " + std::to_string(static_cast<int>(c));
      HTTPReply r =
          std::string(call.target) == "/ws"
              ? wsHandshake(srv.httpPort(), headersFor(c))
              : HTTPDo(srv.httpPort(), call.method, call.target, call.body, headersFor(c));
      if (granted(setting, call, c)) {
        EXPECT_EQ(r.status, call.okStatus) << where << "\n" << r.body;
      } else {
        ++refusals;
        EXPECT_EQ(r.status, 401) << where;
        EXPECT_EQ(r.body, "unauthorized\n") << where;
        EXPECT_EQ(r.headers["www-authenticate"], "Bearer") << where;
        EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << where;
      }
      // A subprotocol offer beside the token is answered with ours, never with the token.
      if (r.status == 101 && c == Creds::kWSRead) {
        EXPECT_EQ(r.headers["sec-websocket-protocol"], "tallowmarch") << where;
      }
      if (r.status == 101 && headersFor(c).count("Sec-WebSocket-Protocol") == 0) {
        EXPECT_EQ(r.headers.count("sec-websocket-protocol"), 0u) << where;
      }
    }
  }

  const std::string log = srv.Log();
  EXPECT_EQ(log.find(kAdmin), std::string::npos);
  EXPECT_EQ(log.find(kRead), std::string::npos);
  EXPECT_EQ(log.find(kWrongSameLength), std::string::npos);
  HTTPReply scrape = HTTPDo(srv.httpPort(), "GET", "/metrics", "", headersFor(Creds::kAdmin));
  if (setting == "none") {
    EXPECT_EQ(refusals, 0);
    EXPECT_EQ(scrape.body.find("tallowmarch_auth_failures_total"), std::string::npos);
    EXPECT_EQ(log.find("accès refusé"), std::string::npos);
  } else {
    ASSERT_GT(refusals, 0);
    EXPECT_NE(log.find("[http] accès refusé: "), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(scrape.body.find("tallowmarch_auth_failures_total{reason=\"missing\"}"),
              std::string::npos);
    EXPECT_NE(scrape.body.find("tallowmarch_auth_failures_total{reason=\"wrong\"}"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, AuthE2ETest, ::testing::Values("none", "admin", "both"));

TEST(AuthStartupTest, WeakOrOrphanTokensAreFatal) {
  struct Case {
    Env env;
    const char* line;
  } cases[] = {
      {{{"ADMIN_TOKEN", "too-short"}}, "auth: ADMIN_TOKEN must be at least 16 characters long"},
      {{{"ADMIN_TOKEN", kAdmin}, {"READ_TOKEN", "short"}},
       "auth: READ_TOKEN must be at least 16 characters long"},
      {{{"READ_TOKEN", kRead}}, "auth: READ_TOKEN needs ADMIN_TOKEN to be set as well"},
  };
  for (const Case& c : cases) {
    ServerProcess srv(c.env);
    ASSERT_TRUE(srv.Start(/*waitReady=*/false));
    EXPECT_EQ(srv.WaitExit(), 1) << c.line;
    EXPECT_NE(srv.Log().find(c.line), std::string::npos) << srv.Log();
    EXPECT_EQ(srv.Log().find("too-short"), std::string::npos);
  }
}

TEST(AuthPrometheusTest, RealScrapeWithTheReadToken) {
  const std::string prometheus = testsupport::FindOnPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus not installed";
  ServerProcess srv({{"ADMIN_TOKEN", kAdmin}, {"READ_TOKEN", kRead}});
  ASSERT_TRUE(srv.Start()) << srv.Log();

  const std::string dir = MakeTempDir();
  const uint16_t promPort = FreeTCPPort();
  const std::string target = "127.0.0.1:" + std::to_string(srv.httpPort());
  std::ofstream(dir + "/prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
      << "scrape_configs:\n"
      << "  - job_name: with_token\n    authorization:\n      credentials: " << kRead << "\n"
      << "    static_configs:\n      - targets: ['" << target << "']\n"
      << "  - job_name: wrong_token\n    authorization:\n      credentials: " << kWrongSameLength
      << "\n    static_configs:\n      - targets: ['" << target << "']\n";
  const std::string listen = "127.0.0.1:" + std::to_string(promPort);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string cfg = "--config.file=" + dir + "/prometheus.yml";
    const std::string data = "--storage.tsdb.path=" + dir + "/data";
    const std::string web = "--web.listen-address=" + listen;
    std::freopen((dir + "/prometheus.log").c_str(), "w", stderr);
    ::execl(prometheus.c_str(), "prometheus", cfg.c_str(), data.c_str(), web.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // up is 1 for the job with the token and 0 for the other, once both were scraped.
  std::string withToken, wrongToken;
  for (int i = 0; i < 60 && (withToken.empty() || wrongToken.empty()); ++i) {
    std::this_thread::sleep_for(500ms);
    HTTPReply r = HTTPDo(promPort, "GET", "/api/v1/query?query=up");
    if (r.status != 200) continue;
    for (const char* job : {"with_token", "wrong_token"}) {
      size_t at = r.body.find(std::string("\"job\":\"") + job + "\"");
      if (at == std::string::npos) continue;
      size_t v = r.body.find("\"value\":[", at);
      if (v == std::string::npos) continue;
      size_t q = r.body.find(",\"", v);
      std::string value = r.body.substr(q + 2, r.body.find('"', q + 2) - q - 2);
      (std::string(job) == "with_token" ? withToken : wrongToken) = value;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(withToken, "1");
  EXPECT_EQ(wrongToken, "0");
}

}  // namespace
}  // namespace tallowmarch::e2e
