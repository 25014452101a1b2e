// The route table of the running binary: which handler each path reaches, the clean-path
// redirects, the plain 404, keep-alive, and the static dashboard when one is configured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/http/testing/client.h"
#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

namespace fs = std::filesystem;
using http::testing::Connection;
using http::testing::Reply;

// These values are compared in full, parameters included, so a changed charset or a lost final
// newline fails the rows that use them.
constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kExposition =
    "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

// What one request must get. An empty field is not checked; bodyPrefix compares only the
// start of the body.
struct Case {
  std::string method;
  std::string target;
  // Compared for every case, unlike the empty strings below, so each row has to set it.
  int status = 0;
  // The defaults from here on let a row stop early. Rows are filled by position, so one that needs
  // only a location still writes "", "", false to get past the fields in between.
  std::string contentType{};
  std::string body{};
  bool bodyPrefix = false;
  std::string location{};
};

// A failed exchange is recorded as a non-fatal failure and yields a default Reply, so the caller
// runs on and its own checks may fail as well.
Reply fetch(uint16_t port, const std::string& method, const std::string& target) {
  auto r = http::testing::Fetch(port, method, target);
  EXPECT_TRUE(r.ok()) << method << " " << target << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : Reply{};
}

void expectCases(uint16_t port, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the method and target to each failure in this iteration, since the checks below are
    // shared by all rows and their line numbers don't tell which row failed.
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = fetch(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.HeaderValue("Content-Type"), c.contentType);
    }
    if (c.bodyPrefix) {
      // Searching backwards from position 0 can match only at index 0, so this is a prefix test
      // that doesn't scan the rest of a long body.
      EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << r.body.substr(0, 200);
    } else if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(r.HeaderValue("Location"), c.location);
    }
  }
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the data has left its buffer
  // before the next step, such as starting the server.
  std::ofstream(p, std::ios::binary) << data;
}

// One server without a dashboard, shared by the suite: nothing here changes its state.
class RoutingTest : public SharedServerTest<RoutingTest> {
 protected:
  static uint16_t port() { return srv_->httpPort(); }
};

// The paths differ by as little as a final slash, which is what separates an exact pattern from a
// subtree: "/api/agents/" is dispatched, while "/metrics/" and "/ws/" are not found. Nothing in
// this suite creates the agent "box", yet its config is expected with 200. Rows ending in true pin
// only the start of a body.
TEST_F(RoutingTest, EachPathReachesItsHandler) {
  expectCases(port(),
              {
                  // The exact pattern: the agent list, whatever the method and the query.
                  {"GET", "/api/agents", 200, "application/json", "null\n"},
                  {"DELETE", "/api/agents?id=x", 200, "application/json", "null\n"},
                  // The subtree: the per-agent dispatcher, which answers these two differently.
                  {"GET", "/api/agents/", 404, kTextPlain, kNotFound},
                  {"DELETE", "/api/agents/", 400, kTextPlain, "invalid path\n"},
                  {"GET", "/api/agents/box/config", 200, "application/json", "{\"metrics\":", true},
                  {"GET", "/api/config", 200, "application/json", "{", true},
                  {"GET", "/metrics", 200, kExposition, "# HELP ", true},
                  {"POST", "/metrics?x=1", 200, kExposition, "# HELP ", true},
                  // The WebSocket endpoint refuses a request without the upgrade headers.
                  {"GET", "/ws", 400, kTextPlain, "Bad Request\n"},
                  // Without a dashboard nothing else is routed.
                  {"GET", "/", 404, kTextPlain, kNotFound},
                  {"GET", "/index.html", 404, kTextPlain, kNotFound},
                  {"GET", "/metrics/", 404, kTextPlain, kNotFound},
                  {"GET", "/api/config/x", 404, kTextPlain, kNotFound},
                  {"GET", "/api/agentsx", 404, kTextPlain, kNotFound},
                  {"GET", "/ws/", 404, kTextPlain, kNotFound},
              });
}

// In the fourth row "a/.." cancels out, leaving "/api/agents/b/config", and "?q" is put back
// behind it. In the second, "%2F" must stay encoded in the query. The answer is 301 for DELETE and
// PUT too, and the redirect itself is checked, not the page it leads to.
TEST_F(RoutingTest, UncleanPathsRedirectToTheCleanedPathKeepingSlashAndQuery) {
  expectCases(
      port(),
      {
          {"GET", "/api//agents", 301, "", "", false, "/api/agents"},
          {"GET", "/api//agents?x=1&y=%2F", 301, "", "", false, "/api/agents?x=1&y=%2F"},
          {"DELETE", "/api/./agents/", 301, "", "", false, "/api/agents/"},
          {"PUT", "/api/agents/a/../b/config?q", 301, "", "", false, "/api/agents/b/config?q"},
          {"GET", "//metrics", 301, "", "", false, "/metrics"},
      });
}

TEST_F(RoutingTest, NotFoundIsTheExactPlainTextReply) {
  Reply r = fetch(port(), "GET", "/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, kNotFound);
  std::set<std::string> names;
  for (const auto& h : r.headers) names.insert(h.name);
  // Comparing the whole set of names makes an additional header fail the test, not just a missing
  // one.
  EXPECT_EQ(names, (std::set<std::string>{"Content-Type", "X-Content-Type-Options", "Date",
                                          "Content-Length"}));
  EXPECT_EQ(r.HeaderValue("Content-Type"), kTextPlain);
  EXPECT_EQ(r.HeaderValue("X-Content-Type-Options"), "nosniff");
  // The length of kNotFound: 18 characters and the newline.
  EXPECT_EQ(r.HeaderValue("Content-Length"), "19");
  EXPECT_EQ(srv_->Log().find("[http] dashboard servi depuis"), std::string::npos) << srv_->Log();
}

TEST_F(RoutingTest, OneConnectionServesSeveralRequests) {
  auto opened = Connection::Open(port());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Connection& conn = *opened.value();
  const std::pair<std::string, int> steps[] = {
      {"/api/agents", 200}, {"/api//agents", 301}, {"/nope", 404},
      {"/metrics", 200},    {"/api/agents/", 404}, {"/api/config", 200},
  };
  // The redirect and the 404s are mixed in on purpose: they too must leave the connection open for
  // the request that follows. The checks on the exchange are fatal because the later steps need
  // the same connection.
  for (const auto& [target, status] : steps) {
    SCOPED_TRACE(target);
    auto r = conn.Do("GET", target);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().status, status);
    EXPECT_FALSE(r.value().closes);
  }
  // Has to be the last request, as it asks the server to close the connection.
  auto last = conn.Do("GET", "/api/agents", {{"Connection", "close"}});
  ASSERT_TRUE(last.ok()) << last.error().message();
  EXPECT_EQ(last.value().body, "null\n");
  EXPECT_TRUE(last.value().closes);
  // Checks that the connection really ends, beyond what the reply announced.
  EXPECT_TRUE(conn.WaitClosed());
}

// A dashboard given as a relative path, which is taken from the process's working
// directory. Its tree shadows some API paths: only those no API pattern takes are served
// from it. The database file sits in the parent directory and must stay out of reach.
TEST(DashboardRoutingTest, OtherPathsAreServedFromTheDashboardDirectory) {
  // The server's directory can be used before Start, so the tree is laid out first and is complete
  // when the server comes up.
  ServerProcess srv(Env{{"DASHBOARD_DIR", "dash"}});
  const fs::path dash = fs::path(srv.dir()) / "dash";
  writeFile(dash / "index.html", "<p>root index</p>\n");
  // Reachable as "/metrics/" only, because the API takes the exact path "/metrics".
  writeFile(dash / "metrics" / "index.html", "<p>metrics dir</p>\n");
  writeFile(dash / "api" / "config" / "x", "from the dashboard\n");
  // Must never appear: the API takes all of "/api/agents/", so that path still gets its plain 404.
  writeFile(dash / "api" / "agents" / "index.html", "<p>shadowed</p>\n");
  writeFile(dash / "ws" / "index.html", "<p>shadowed</p>\n");
  // Created before a.txt, so that the listing's order below can't simply be the order of creation.
  writeFile(dash / "sub" / "b.txt", "b");
  writeFile(dash / "sub" / "a.txt", "a");
  fs::create_directories(dash / "sub" / "c");
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog("[http] dashboard servi depuis dash\n")) << srv.Log();

  // The dashboard's own redirects are relative: "sub/?v=2", resolved against "/sub", gives
  // "/sub/?v=2". The path-cleaning redirect in the last row is absolute. The HEAD row leaves the
  // body unchecked.
  expectCases(srv.httpPort(),
              {
                  {"GET", "/", 200, "text/html; charset=utf-8", "<p>root index</p>\n"},
                  {"HEAD", "/", 200, "text/html; charset=utf-8"},
                  {"GET", "/index.html", 301, "", "", false, "./"},
                  {"GET", "/sub?v=2", 301, "", "", false, "sub/?v=2"},
                  {"GET", "/metrics/", 200, "text/html; charset=utf-8", "<p>metrics dir</p>\n"},
                  {"GET", "/api/config/x", 200, kTextPlain, "from the dashboard\n"},
                  {"GET", "/nope", 404, kTextPlain, kNotFound},
                  // The API patterns still win over "/".
                  {"GET", "/metrics", 200, kExposition, "# HELP ", true},
                  {"GET", "/api/agents", 200, "application/json", "null\n"},
                  {"GET", "/api/agents/", 404, kTextPlain, kNotFound},
                  {"GET", "/api/config", 200, "application/json", "{", true},
                  {"GET", "/ws", 400, kTextPlain, "Bad Request\n"},
                  {"GET", "/api//agents", 301, "", "", false, "/api/agents"},
              });

  Reply listing = fetch(srv.httpPort(), "GET", "/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  size_t a = listing.body.find(">a.txt</a>");
  size_t b = listing.body.find(">b.txt</a>");
  size_t c = listing.body.find(">c/</a>");
  // The npos tests are needed besides the ordering: npos is the largest size_t, so a missing "c/"
  // would still satisfy b < c.
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b &&
              b < c)
      << listing.body;

  // Attempts at the database next to the dashboard directory.
  for (const std::string target : {"/../tallowmarch.db", "/%2e%2e/tallowmarch.db",
                                   "/sub/..%2ftallowmarch.db", "/..%2F..%2Ftallowmarch.db"}) {
    SCOPED_TRACE(target);
    Reply r = fetch(srv.httpPort(), "GET", target);
    // Either answer will do, a redirect to a cleaned path or a plain 404, as long as no file is
    // served.
    EXPECT_TRUE(r.status == 301 || r.status == 404) << r.status;
    // An SQLite database file begins with this text, so its contents would be recognised in a
    // reply.
    EXPECT_EQ(r.body.find("SQLite format"), std::string::npos);
  }
}

// A missing directory doesn't stop the server, and the log line is the same as for an existing
// one, so that line is no proof that the directory is there. "/metrics/" falls to the dashboard
// and gets 404, while "/metrics" still answers.
TEST(DashboardRoutingTest, MissingDashboardDirectoryIsLoggedAndAnswers404) {
  ServerProcess srv(Env{{"DASHBOARD_DIR", "no-such-dir"}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog("[http] dashboard servi depuis no-such-dir\n")) << srv.Log();
  expectCases(srv.httpPort(), {
                                  {"GET", "/", 404, kTextPlain, kNotFound},
                                  {"GET", "/metrics/", 404, kTextPlain, kNotFound},
                                  {"GET", "/metrics", 200, kExposition, "# HELP ", true},
                              });
}

}  // namespace
}  // namespace tallowmarch::e2e
