// The JSON API on the running binary: the agent list, the per-agent dispatcher and
// deletion, the history window, agent settings and server settings, through the real
// router and HTTP layer (percent-decoded paths, methods, status codes, headers, bodies).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/http/testing/client.h"
#include "tests/e2e/harness.h"
#include "tests/support/temp_db.h"

namespace tallowmarch::e2e {
namespace {

// --- a second connection on the server's database file ------------------------------------

// Runs sql (several statements allowed) in one short transaction of its own. The server
// keeps its own connection without a busy timeout, so every write here is brief and done
// before the request that depends on it.
void execSQL(const std::string& dbPath, const std::string& sql) {
  testsupport::ExecSQL(dbPath, sql, /*transaction=*/true);
}

// The first column of the first row of sql, with the texts in args bound in order.
int64_t queryInt(const std::string& dbPath, const std::string& sql,
                 const std::vector<std::string>& args = {}) {
  // No row gives -1, which a count can never be, so it cannot be mistaken for an expected number.
  return testsupport::QueryInt(dbPath, sql, args).value_or(-1);
}

// SQL text literal.
std::string lit(const std::string& s) {
  std::string out = "'";
  // A quote is doubled, as SQL asks: it's becomes 'it''s'. Other characters pass unchanged.
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The server runs on the same machine and reads the same clock, so rows can be placed relative to
// its idea of now.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string escape(const std::string& s) { return PercentEscape(s); }

// --- reply checks ----------------------------------------------------------------------------

std::string header(const HTTPReply& r, const std::string& name) {
  auto it = r.headers.find(name);
  // A missing header gives a visible text instead of an empty one, so a failed comparison tells
  // the two apart. Callers here pass the names in lower case.
  return it == r.headers.end() ? "<none>" : it->second;
}

// The body is compared byte for byte, so the order of members, the number format and the closing
// newline all count.
void expectJSON(const HTTPReply& r, const std::string& json, const std::string& what = "") {
  EXPECT_EQ(r.status, 200) << what << ": " << r.body;
  EXPECT_EQ(header(r, "content-type"), "application/json") << what;
  EXPECT_EQ(r.body, json + "\n") << what;
}

void expectError(const HTTPReply& r, int status, const std::string& message,
                 const std::string& what = "") {
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(header(r, "x-content-type-options"), "nosniff") << what;
  // An empty message drops only the check of the text; status and headers are still compared.
  if (!message.empty()) {
    EXPECT_EQ(r.body, message + "\n") << what;
  }
}

// A refusal whose text comes from the JSON reader: any non-empty line.
void expectDecodingError(const HTTPReply& r, const std::string& what) {
  expectError(r, 400, "", what);
  // More than one byte, because a lone newline would be an empty line and no explanation.
  EXPECT_GT(r.body.size(), 1u) << what;
  EXPECT_EQ(r.body.back(), '\n') << what;
}

void expectNoContent(const HTTPReply& r, const std::string& what = "") {
  EXPECT_EQ(r.status, 204) << what << ": " << r.body;
  EXPECT_EQ(r.body, "") << what;
}

const char kDefaultAgentConfig[] =
    R"({"metrics":{"cpu":{"udp":true,"mqtt":false},"memory":{"udp":true,"mqtt":false},)"
    R"("disk":{"udp":true,"mqtt":false},"network":{"udp":false,"mqtt":false},)"
    R"("uptime":{"udp":true,"mqtt":false},"temperature":{"udp":false,"mqtt":false},)"
    R"("smart":{"udp":true,"mqtt":false}},)"
    R"("protocols":{"udp":{"enabled":true},"mqtt":{"enabled":false,"host":"","port":0,)"
    R"("topic_base":"","auto_discovery":false,"birth_message":false,"last_will":false}}})";

// The record a PUT starts from, with the MQTT port set.
std::string zeroAgentConfig(int port = 0) {
  // A PUT is read onto a record of false, zero and empty values, not onto the defaults. So a body
  // that sets only the MQTT port also switches off UDP, which the defaults have on.
  return R"({"metrics":{"cpu":{"udp":false,"mqtt":false},"memory":{"udp":false,"mqtt":false},)"
         R"("disk":{"udp":false,"mqtt":false},"network":{"udp":false,"mqtt":false},)"
         R"("uptime":{"udp":false,"mqtt":false},"temperature":{"udp":false,"mqtt":false},)"
         R"("smart":{"udp":false,"mqtt":false}},)"
         R"("protocols":{"udp":{"enabled":false},"mqtt":{"enabled":false,"host":"","port":)" +
         std::to_string(port) +
         R"(,"topic_base":"","auto_discovery":false,"birth_message":false,"last_will":false}}})";
}

// jsonID goes into the text unchanged, so a caller must pass it already escaped for JSON. An agent
// known only from its settings has its id as hostname and no version member.
std::string placeholderEntry(const std::string& jsonID) {
  return R"({"id":")" + jsonID + R"(","hostname":")" + jsonID +
         R"(","ip":"","status":"offline","last_seen":0})";
}

// --- one server for the per-agent endpoints -------------------------------------------------

class AgentAPITest : public SharedServerTest<AgentAPITest> {
 protected:
  static HTTPReply call(const std::string& method, const std::string& target,
                        const std::string& body = "") {
    return HTTPDo(srv_->httpPort(), method, target, body);
  }
  static const std::string& db() { return srv_->dbPath(); }

  // Rows for id in each of the four tables, as "agents/metrics/configs/icons".
  static std::string rowsOf(const std::string& id) {
    // Gives "1/1/1/1" after seedAgent, "1/0/1/0" for an agent made by a settings PUT, and
    // "0/0/0/0" for an unknown one.
    return std::to_string(queryInt(db(), "SELECT count(*) FROM agents WHERE id = ?", {id})) + "/" +
           std::to_string(queryInt(db(), "SELECT count(*) FROM metrics WHERE agent_id = ?", {id})) +
           "/" +
           std::to_string(
               queryInt(db(), "SELECT count(*) FROM agent_configs WHERE agent_id = ?", {id})) +
           "/" +
           std::to_string(
               queryInt(db(), "SELECT count(*) FROM agent_icons WHERE agent_id = ?", {id}));
  }

  // An agent with a row in each table; its one history row is ten seconds old.
  static void seedAgent(const std::string& id) {
    // Ten seconds of age put the history row well inside the default window of an hour. The icon's
    // four bytes are the "\x89PNG" that the icon endpoint is expected to send back.
    const std::string q = lit(id), now = std::to_string(nowSeconds());
    execSQL(db(), "INSERT INTO agents (id, hostname, ip, status, last_seen, version) VALUES (" + q +
                      "," + q + ",'10.0.0.7','online'," + now + ",'1.0');" +
                      "INSERT INTO metrics (agent_id, ts, cpu_percent) VALUES (" + q + "," + now +
                      " - 10, 12.5);" +
                      "INSERT INTO agent_configs (agent_id, config_json) VALUES (" + q + ",'{}');" +
                      "INSERT INTO agent_icons (agent_id, data, mime_type) VALUES (" + q +
                      ",x'89504e47','image/png')");
  }
};

TEST_F(AgentAPITest, DispatcherPicksTheEndpointByPathEndThenMethod) {
  // The agent has a row in each table, so a request that wrongly ended up deleting something would
  // show in the counts.
  seedAgent("route");
  ASSERT_EQ(rowsOf("route"), "1/1/1/1");
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // the body's start; error bodies are given whole
  };
  // The end of the path chooses the endpoint before the method is looked at: history answers
  // DELETE too, while /api/agents/history has the right end but no agent and gets 400. Method
  // names are case-sensitive, so "delete" deletes nothing, and a "/history" in the query is not
  // part of the path.
  const Case cases[] = {
      {"GET", "/api/agents/route/history", 200, R"([{"cpu_percent":12.5,)"},
      {"POST", "/api/agents/route/history", 200, R"([{"cpu_percent":12.5,)"},
      {"DELETE", "/api/agents/route/history", 200, R"([{"cpu_percent":12.5,)"},
      {"GET", "/api/agents/history", 400, "invalid path\n"},
      {"GET", "/api/agents/route/history/", 404, "404 page not found\n"},
      {"GET", "/api/agents/route/config", 200, R"({"metrics":{"cpu":{"udp":false,)"},
      {"DELETE", "/api/agents/route/config", 405, "method not allowed\n"},
      {"POST", "/api/agents/route/config", 405, "method not allowed\n"},
      {"PATCH", "/api/agents/config", 400, "invalid path\n"},
      {"GET", "/api/agents/route/icon", 200, "\x89PNG"},
      {"GET", "/api/agents/nobody/icon", 404, "not found\n"},
      {"POST", "/api/agents/route/icon", 400, "fichier manquant\n"},
      {"PUT", "/api/agents/route/icon", 404, "404 page not found\n"},
      {"GET", "/api/agents/route/ICON", 404, "404 page not found\n"},
      {"get", "/api/agents/route/icon", 404, "404 page not found\n"},
      {"GET", "/api/agents/route", 404, "404 page not found\n"},
      {"GET", "/api/agents/route?x=/history", 404, "404 page not found\n"},
      {"delete", "/api/agents/route", 404, "404 page not found\n"},
      {"GET", "/api/agents/", 404, "404 page not found\n"},
      {"DELETE", "/api/agents/", 400, "invalid path\n"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.target;
    HTTPReply r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    // Only as many bytes as the case gives are compared, so a long reply can be named by its
    // start.
    EXPECT_EQ(r.body.substr(0, std::string(c.body).size()), c.body) << what;
    const std::string body = c.body;
    if (c.status >= 400) {
      // expectError adds the newline itself, so the one in the table is taken off first.
      expectError(r, c.status, body.substr(0, body.size() - 1), what);
    } else if (body.rfind("\x89PNG", 0) == 0) {
      EXPECT_EQ(header(r, "content-type"), "image/png") << what;
    } else {
      EXPECT_EQ(header(r, "content-type"), "application/json") << what;
      EXPECT_EQ(r.body.back(), '\n') << what;
    }
    // None of these deletes anything.
    EXPECT_EQ(rowsOf("route"), "1/1/1/1") << what;
  }
}

TEST_F(AgentAPITest, DeleteRemovesTheAgentNamedByTheThirdSegment) {
  // del-b and del-c are real agents, so the deep path below could hit them if the wrong segment
  // were used.
  for (const char* id : {"del-icon", "del-deep", "del-b", "del-c", "del-plain", "del-slash"}) {
    seedAgent(id);
  }
  // The agent is the segment after /api/agents/, whatever follows it: .../del-icon/icon removes
  // the whole agent and not just its icon. An agent that does not exist gets the same 204.
  const struct {
    const char* target;
    const char* gone;
  } cases[] = {
      {"/api/agents/del-icon/icon", "del-icon"},
      {"/api/agents/del-deep/del-b/del-c", "del-deep"},
      {"/api/agents/del-plain", "del-plain"},
      {"/api/agents/del-slash/", "del-slash"},
      {"/api/agents/nobody-at-all", "nobody-at-all"},
  };
  for (const auto& c : cases) {
    expectNoContent(call("DELETE", c.target), c.target);
    EXPECT_EQ(rowsOf(c.gone), "0/0/0/0") << c.target;
  }
  // The later segments of a deep path name nothing.
  EXPECT_EQ(rowsOf("del-b"), "1/1/1/1");
  EXPECT_EQ(rowsOf("del-c"), "1/1/1/1");
}

TEST_F(AgentAPITest, EscapedIdentitiesReachTheHandlersDecoded) {
  const std::string id = "salle serveur \xC3\xA9t\xC3\xA9 \xE2\x98\x83";  // é and a snowman
  const std::string path = "/api/agents/" + escape(id);
  // Checks the test's own escaping first, so that a failure further down points to the server. The
  // letter é is the two bytes C3 A9 and becomes %C3%A9.
  ASSERT_EQ(path, "/api/agents/salle%20serveur%20%C3%A9t%C3%A9%20%E2%98%83");

  expectNoContent(call("PUT", path + "/config", R"({"protocols":{"mqtt":{"port":1883}}})"));
  // Storing settings creates the agent's own row as well, but no metrics and no icon.
  EXPECT_EQ(rowsOf(id), "1/0/1/0");
  // Only memory_used is filled in, so the other values must come back as null in the reply below.
  execSQL(db(), "INSERT INTO metrics (agent_id, ts, memory_used) VALUES (" + lit(id) + ",1000,7)");

  // Lower-case hex escapes name the same agent.
  const std::string lower = "/api/agents/salle%20serveur%20%c3%a9t%c3%a9%20%e2%98%83";
  expectJSON(call("GET", lower + "/config"), zeroAgentConfig(1883));
  expectJSON(call("GET", path + "/history?from=0&to=2000"),
             R"([{"cpu_percent":null,"hdd_total":null,"hdd_used":null,"memory_total":null,)"
             R"("memory_used":7,"ts":1000}])");
  HTTPReply list = call("GET", "/api/agents");
  EXPECT_NE(list.body.find(placeholderEntry(id)), std::string::npos) << list.body;

  expectNoContent(call("DELETE", path));
  EXPECT_EQ(rowsOf(id), "0/0/0/0");

  // In a path "+" is itself, not a blank.
  expectNoContent(call("PUT", "/api/agents/a+b/config", "{}"));
  EXPECT_EQ(rowsOf("a+b"), "1/0/1/0");
  // Form decoding would have turned "a+b" into "a b"; the agent must not exist under that name.
  EXPECT_EQ(rowsOf("a b"), "0/0/0/0");
}

// The reply of GET history?query for an agent whose rows sit at the given offsets from the
// server's now. Rows are re-made and the call repeated when the clock turns a second in
// between, so that "now" is known exactly.
struct Window {
  // Stays 0 if no attempt succeeded, which tells the caller to leave the reply alone.
  int64_t now = 0;
  HTTPReply reply;
};
Window historyAround(ServerProcess& srv, const std::string& id, const std::vector<int>& offsets,
                     const std::function<std::string(int64_t now)>& query) {
  Window w;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t now = nowSeconds();
    // Old rows go first, in the same transaction, so a repeated attempt does not leave rows placed
    // around an earlier now.
    std::string sql = "DELETE FROM metrics WHERE agent_id = " + lit(id);
    for (int off : offsets) {
      sql += ";INSERT INTO metrics (agent_id, ts, cpu_percent) VALUES (" + lit(id) + "," +
             std::to_string(now + off) + "," + std::to_string(off) + ")";
    }
    execSQL(srv.dbPath(), sql);
    // The id goes into the path unescaped, so callers must use one that needs no escaping.
    HTTPReply r = HTTPDo(srv.httpPort(), "GET", "/api/agents/" + id + "/history?" + query(now));
    // If the second is the same before and after the request, the server saw that same second when
    // it worked out its defaults.
    if (nowSeconds() == now) {
      w.now = now;
      w.reply = r;
      return w;
    }
  }
  ADD_FAILURE() << "the clock never held still for one request";
  return w;
}

// The "ts" values of a history reply in order, as offsets from now.
std::vector<int64_t> offsetsIn(const std::string& body, int64_t now) {
  std::vector<int64_t> out;
  // Group 1 is the number with its optional minus sign. A "ts" of 1700001800 with now at
  // 1700003600 gives the offset -1800. The expression is static, so it is compiled only once.
  static const std::regex ts("\"ts\":(-?[0-9]+)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), ts); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoll((*it)[1].str()) - now);
  }
  return out;
}

TEST_F(AgentAPITest, HistoryWindowFromTheQueryOrItsDefaults) {
  // The default window runs from now - 3600 to now with both ends included; the rows at -3601 and
  // 1 lie one second outside it on either side.
  const std::vector<int> rows = {-3601, -3600, -1800, 0, 1};
  const std::vector<int64_t> lastHour = {-3600, -1800, 0};
  // Makes a function that writes now plus off as text: at(-1800) called with 1700003600 gives
  // "1700001800".
  auto at = [](int64_t off) { return [off](int64_t now) { return std::to_string(now + off); }; };
  struct Case {
    std::string what;
    std::function<std::string(int64_t)> query;
    std::vector<int64_t> want;  // empty: the body is null
  };
  // A value that cannot be read as an int64 falls back to its default instead of being refused;
  // 9223372036854775808 is one more than the largest. In a query a bare "+" decodes to a blank and
  // spoils the number, while %2B gives a real plus sign. %2D1 is -1, so that window ends before it
  // starts.
  const Case cases[] = {
      {"no parameters", [](int64_t) { return ""; }, lastHour},
      {"from alone", [&](int64_t n) { return "from=" + at(-1800)(n); }, {-1800, 0}},
      {"to alone keeps from at now - 3600",
       [&](int64_t n) { return "to=" + at(-1800)(n); },
       {-3600, -1800}},
      {"to over an hour back", [&](int64_t n) { return "to=" + at(-4000)(n); }, {}},
      {"both, wide",
       [&](int64_t n) { return "from=" + at(-3601)(n) + "&to=" + at(1)(n); },
       {-3601, -3600, -1800, 0, 1}},
      {"from > to", [&](int64_t n) { return "from=" + at(0)(n) + "&to=" + at(-1)(n); }, {}},
      {"abc", [](int64_t) { return "from=abc"; }, lastHour},
      {"empty", [](int64_t) { return "from=&to="; }, lastHour},
      {"1.5", [](int64_t) { return "from=1.5"; }, lastHour},
      {"beyond int64", [](int64_t) { return "from=9223372036854775808"; }, lastHour},
      {"unescaped plus is a blank", [&](int64_t n) { return "from=+" + at(-1800)(n); }, lastHour},
      {"escaped plus is a sign", [&](int64_t n) { return "from=%2B" + at(-1800)(n); }, {-1800, 0}},
      {"escaped digits", [&](int64_t n) { return "to=%2D1&from=" + at(-3601)(n); }, {}},
  };
  for (const Case& c : cases) {
    Window w = historyAround(*srv_, "hist", rows, c.query);
    // historyAround has already recorded the failure, and without a known now there is nothing to
    // compare.
    if (w.now == 0) continue;
    const std::string what = c.what + " (?" + c.query(w.now) + ")";
    EXPECT_EQ(w.reply.status, 200) << what;
    EXPECT_EQ(header(w.reply, "content-type"), "application/json") << what;
    EXPECT_EQ(offsetsIn(w.reply.body, w.now), c.want) << what << ": " << w.reply.body;
    if (c.want.empty()) {
      // A window without rows is answered with null, not with an empty array.
      EXPECT_EQ(w.reply.body, "null\n") << what;
    }
    EXPECT_EQ(w.reply.body.back(), '\n') << what;
  }
}

TEST_F(AgentAPITest, HistoryRowsHoldAllSixKeysWithNullsApartFromZero) {
  // The rows mix NULL and 0 in the same columns, so a reply that confused the two would differ.
  // The other agent's row shares the time 1001 and must stay out of the result, and 100.0 is
  // written as 100.
  execSQL(db(),
          "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_total, hdd_used, "
          "hdd_total) VALUES "
          "('rows', 1000, 12.5, 100, 200, NULL, 0),"
          "('rows', 1001, NULL, 0, NULL, 7, NULL),"
          "('rows', 1002, 100.0, NULL, NULL, NULL, NULL),"
          "('rows-other', 1001, 1, 1, 1, 1, 1)");
  expectJSON(call("GET", "/api/agents/rows/history?from=1000&to=1002"),
             R"([{"cpu_percent":12.5,"hdd_total":0,"hdd_used":null,"memory_total":200,)"
             R"("memory_used":100,"ts":1000},)"
             R"({"cpu_percent":null,"hdd_total":null,"hdd_used":7,"memory_total":null,)"
             R"("memory_used":0,"ts":1001},)"
             R"({"cpu_percent":100,"hdd_total":null,"hdd_used":null,"memory_total":null,)"
             R"("memory_used":null,"ts":1002}])");
  // Starts one second after the last row, so a known agent with nothing in the window answers just
  // like an agent without rows.
  expectJSON(call("GET", "/api/agents/rows/history?from=1003&to=5000"), "null");
  expectJSON(call("GET", "/api/agents/no-rows/history?from=0&to=5000"), "null");
}

TEST_F(AgentAPITest, AgentSettingsDefaultThenStoredRecord) {
  // No stored record: the defaults, and nothing is written for it.
  expectJSON(call("GET", "/api/agents/cfg-fresh/config"), kDefaultAgentConfig);
  // Reading the settings of an unknown agent must not create it.
  EXPECT_EQ(rowsOf("cfg-fresh"), "0/0/0/0");

  // Both {} and null leave the starting record as it is, the unknown member "colour" is dropped,
  // and whatever follows the first JSON value is ignored, even when it is not JSON.
  const struct {
    const char* id;
    const char* body;
    std::string want;
  } cases[] = {
      {"cfg-empty", "{}", zeroAgentConfig()},
      {"cfg-null", "null", zeroAgentConfig()},
      {"cfg-unknown", R"({"protocols":{"mqtt":{"port":1883}},"colour":"red"})",
       zeroAgentConfig(1883)},
      {"cfg-trailing", R"({"protocols":{"mqtt":{"port":8883}}} and then {junk)",
       zeroAgentConfig(8883)},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/api/agents/") + c.id + "/config";
    expectNoContent(call("PUT", path, c.body), c.id);
    expectJSON(call("GET", path), c.want, c.id);
    EXPECT_EQ(queryInt(db(),
                       "SELECT count(*) FROM agent_configs WHERE agent_id = ? AND "
                       "config_json = ?",
                       {c.id, c.want}),
              1)
        << c.id << ": stored as the record, not the body";
  }
  // Each of them is now listed as an agent that never reported.
  HTTPReply list = call("GET", "/api/agents");
  // None of these ids ever sent a report, so each entry is offline with last_seen 0.
  for (const auto& c : cases) {
    EXPECT_NE(list.body.find(placeholderEntry(c.id)), std::string::npos) << c.id << list.body;
  }
}

TEST_F(AgentAPITest, AgentSettingsRefusalsStoreNothing) {
  const struct {
    const char* what;
    const char* body;
  } bad[] = {
      {"empty body", ""},
      {"quoted port", R"({"protocols":{"mqtt":{"port":"1883"}}})"},
  };
  for (const auto& c : bad) {
    expectDecodingError(call("PUT", "/api/agents/cfg-refused/config", c.body), c.what);
    // A refused body must leave no agent row behind either, although an accepted PUT would create
    // one.
    EXPECT_EQ(rowsOf("cfg-refused"), "0/0/0/0") << c.what;
  }

  // A stored record survives refused bodies and the methods other than GET and PUT.
  expectNoContent(
      call("PUT", "/api/agents/cfg-kept/config", R"({"protocols":{"mqtt":{"port":5}}})"));
  for (const auto& c : bad) {
    expectDecodingError(call("PUT", "/api/agents/cfg-kept/config", c.body), c.what);
  }
  // The lower-case "get" is not the method GET and is refused like the others.
  for (const char* method : {"POST", "DELETE", "get"}) {
    expectError(call(method, "/api/agents/cfg-kept/config", "{}"), 405, "method not allowed",
                method);
  }
  expectJSON(call("GET", "/api/agents/cfg-kept/config"), zeroAgentConfig(5));
  EXPECT_EQ(rowsOf("cfg-kept"), "1/0/1/0");
}

TEST_F(AgentAPITest, AgentSettingsBodyMayArriveChunked) {
  // Uses a raw connection, because the request has to be framed by hand to be sent in chunks.
  auto conn = http::testing::Connection::Open(srv_->httpPort());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  const std::string body = R"({"protocols":{"mqtt":{"port":42}}})";
  std::string chunked;
  // Cuts the 34 bytes into pieces of 10, 10, 10 and 4, so the JSON is split in the middle of its
  // tokens and the server has to join them before parsing.
  for (size_t at = 0; at < body.size(); at += 10) {
    const std::string piece = body.substr(at, 10);
    char size[8];
    // HTTP gives chunk sizes in hexadecimal, so a piece of ten bytes is announced as "a".
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  // A chunk of size zero followed by an empty line ends the body.
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(conn.value()
                  ->Send("PUT /api/agents/cfg-chunked/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n" +
                         chunked)
                  .ok());
  Result<http::testing::Reply> put = conn.value()->Read();
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put.value().status, 204) << put.value().body;
  // The same connection stays usable for the next request.
  Result<http::testing::Reply> get = conn.value()->Do("GET", "/api/agents/cfg-chunked/config");
  // Bytes of the chunked body left unread would be taken for the start of this second request and
  // spoil it.
  ASSERT_TRUE(get.ok()) << get.error().message();
  EXPECT_EQ(get.value().status, 200);
  EXPECT_EQ(get.value().body, zeroAgentConfig(42) + "\n");
}

// --- the agent list, on a database of its own -------------------------------------------------

TEST(AgentListTest, NullWhenEmptyThenCreationOrder) {
  // An empty list can be seen only on a database without agents, so this test runs its own server.
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto call = [&](const std::string& method, const std::string& target,
                  const std::string& body = "") {
    return HTTPDo(srv.httpPort(), method, target, body);
  };
  // The list does not look at the method: all four get the same reply.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    expectJSON(call(method, "/api/agents"), "null", method);
  }

  // zeta goes in first and comes last in the alphabet, so the order of the list shows whether it
  // follows creation or names. The second id holds characters that the JSON writer escapes, and
  // its version is empty.
  execSQL(srv.dbPath(),
          "INSERT INTO agents (id, hostname, ip, status, last_seen, version) VALUES "
          "('zeta', 'zeta', '10.0.0.1', 'online', 1700000000, '1.2.3'),"
          "('w<&>', 'w<&>', '', 'online', 1700000001, '')");
  expectNoContent(call("PUT", "/api/agents/cfg-only/config", "{}"));
  // Deleted and made again, zeta comes last.
  expectNoContent(call("DELETE", "/api/agents/zeta"));
  execSQL(srv.dbPath(),
          "INSERT INTO agents (id, hostname, ip, status, last_seen, version) VALUES "
          "('zeta', 'zeta', '10.0.0.1', 'online', 1700000002, '1.2.3')");

  const std::string want =
      R"([{"id":"w\u003c\u0026\u003e","hostname":"w\u003c\u0026\u003e","ip":"",)"
      R"("status":"online","last_seen":1700000001},)" +
      placeholderEntry("cfg-only") +
      R"(,{"id":"zeta","hostname":"zeta","ip":"10.0.0.1","status":"online",)"
      R"("last_seen":1700000002,"version":"1.2.3"}])";
  for (const char* method : {"GET", "POST", "DELETE"}) {
    expectJSON(call(method, "/api/agents"), want, method);
  }
}

// --- server settings, on a database of their own ----------------------------------------------

TEST(ServerSettingsTest, DefaultsRoundTripAndRefusals) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto call = [&](const std::string& method, const std::string& body = "") {
    return HTTPDo(srv.httpPort(), method, "/api/config", body);
  };
  // What a GET answers before anything was stored.
  const std::string defaults =
      R"({"tile_min_width":220,"font_size":13,"warn_cpu":70,"err_cpu":85,"warn_disk":75,)"
      R"("retention_days":30,"chart_duration_min":30,"hide_offline":false,)"
      R"("notifications":true,"popup_detail_w":560,"popup_detail_h":600})";
  // Differs from the defaults in every field, so a field that was not stored would show.
  const std::string full =
      R"({"tile_min_width":300,"font_size":15,"warn_cpu":60,"err_cpu":90,"warn_disk":80,)"
      R"("retention_days":7,"chart_duration_min":120,"hide_offline":true,)"
      R"("notifications":false,"popup_detail_w":800,"popup_detail_h":700})";
  // What remains after a PUT of font_size alone: fields left out become 0 or false, not their
  // defaults and not their former values. Only retention_days keeps the stored 7.
  const std::string fontOnly =
      R"({"tile_min_width":0,"font_size":16,"warn_cpu":0,"err_cpu":0,"warn_disk":0,)"
      R"("retention_days":7,"chart_duration_min":0,"hide_offline":false,)"
      R"("notifications":false,"popup_detail_w":0,"popup_detail_h":0})";

  expectJSON(call("GET"), defaults, "fresh database");

  struct Step {
    std::string what;
    std::string method;
    std::string body;
    int status;
    std::string message;  // for refusals; empty: the JSON reader's own text
    std::string after;    // the record a GET answers next
  };
  // The steps build on each other and must keep their order: the 7 in fontOnly comes from the full
  // record stored first. A refusal stores nothing at all, so the font_size 18 sent with
  // retention_days 0 is dropped too. In the last step the second object is ignored, and font_size
  // stays at 15.
  const Step steps[] = {
      {"full record", "PUT", full, 204, "", full},
      {"only font_size, retention kept", "PUT", R"({"font_size":16})", 204, "", fontOnly},
      {"quoted number", "PUT", R"({"font_size":"17"})", 400, "", fontOnly},
      {"empty body", "PUT", "", 400, "", fontOnly},
      {"retention 0", "PUT", R"({"font_size":18,"retention_days":0})", 400,
       "retention_days must be at least 1", fontOnly},
      {"POST", "POST", full, 405, "method not allowed", fontOnly},
      {"DELETE", "DELETE", "", 405, "method not allowed", fontOnly},
      {"unknown member dropped, trailing text ignored", "PUT",
       full.substr(0, full.size() - 1) + R"(,"theme":"dark"} {"font_size":1})", 204, "", full},
  };
  for (const Step& s : steps) {
    HTTPReply r = call(s.method, s.body);
    if (s.status == 204) {
      expectNoContent(r, s.what);
    } else if (s.message.empty()) {
      expectDecodingError(r, s.what);
    } else {
      expectError(r, s.status, s.message, s.what);
    }
    // Read back after refusals as well, to show that they left the record as it was.
    expectJSON(call("GET"), s.after, s.what);
  }
  // The record is kept in the database, not in the process.
  EXPECT_EQ(queryInt(srv.dbPath(),
                     "SELECT count(*) FROM server_config WHERE key = 'ui' AND "
                     "value = ?",
                     {full}),
            1);
}

}  // namespace
}  // namespace tallowmarch::e2e
