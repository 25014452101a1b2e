#include "server/handlers/agents/agents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "server/db/db_internal.h"
#include "server/handlers/agents/agents_internal.h"
#include "server/handlers/common/testing/handler_testing.h"

namespace tallowmarch::agents {
namespace {

using handlertesting::ContentType;
using handlertesting::MakeRequest;
using handlertesting::TempDB;

// The real clock: the dispatcher's history handler reads it for its default window.
int64_t nowSec() { return static_cast<int64_t>(std::time(nullptr)); }

models::AgentMetrics report(std::string host, std::string version = "") {
  models::AgentMetrics m;
  m.Hostname = std::move(host);
  m.IP = "10.0.0.7";
  m.Status = "online";
  m.Version = std::move(version);
  m.CPUPercent = 12.5;
  return m;
}

// Stores an agent row with one history row and a configuration.
void seedAgent(db::DB& db, const std::string& id) {
  ASSERT_TRUE(db.UpsertAgent(report(id), nowSec()).ok());
  ASSERT_TRUE(db.InsertMetrics(report(id), nowSec()).ok());
  ASSERT_TRUE(db.UpsertAgentConfig(id, models::DefaultAgentConfig()).ok());
}

class AgentsTest : public ::testing::Test {
 protected:
  int64_t rowsOf(const std::string& table, const std::string& column, const std::string& id) {
    return tmp_.QueryInt("SELECT count(*) FROM " + table + " WHERE " + column + " = '" + id + "'");
  }
  bool exists(const std::string& id) { return rowsOf("agents", "id", id) == 1; }

  TempDB tmp_;
};

TEST_F(AgentsTest, ListIsNullWhenEmptyForEveryMethod) {
  http::Handler list = AgentsHandler(tmp_.db());
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    http::Response resp = list(MakeRequest(method, "/api/agents"));
    EXPECT_EQ(resp.status, 200) << method;
    EXPECT_EQ(ContentType(resp), "application/json") << method;
    EXPECT_EQ(resp.Body(), "null\n") << method;
  }
}

TEST_F(AgentsTest, ListKeepsCreationOrderAndWritesVersionOnlyWhenSet) {
  ASSERT_TRUE(tmp_.db().UpsertAgent(report("zeta", "1.2.3"), nowSec()).ok());
  ASSERT_TRUE(tmp_.db().UpsertAgent(report("alpha"), nowSec()).ok());
  // An agent known only through a stored configuration.
  ASSERT_TRUE(tmp_.db().UpsertAgentConfig("cfg-only", models::AgentConfig{}).ok());

  http::Handler list = AgentsHandler(tmp_.db());
  http::Response resp = list(MakeRequest("GET", "/api/agents"));
  ASSERT_EQ(resp.status, 200);
  const std::string body(resp.Body());
  size_t zeta = body.find("{\"id\":\"zeta\",\"hostname\":\"zeta\",\"ip\":\"10.0.0.7\"");
  size_t alpha = body.find("{\"id\":\"alpha\",\"hostname\":\"alpha\"");
  size_t placeholder = body.find(
      "{\"id\":\"cfg-only\",\"hostname\":\"cfg-only\",\"ip\":\"\",\"status\":\"offline\","
      "\"last_seen\":0}");
  ASSERT_NE(zeta, std::string::npos) << body;
  ASSERT_NE(alpha, std::string::npos) << body;
  ASSERT_NE(placeholder, std::string::npos) << body;
  EXPECT_LT(zeta, alpha);
  EXPECT_LT(alpha, placeholder);
  EXPECT_EQ(body.front(), '[');
  EXPECT_EQ(body.substr(body.size() - 2), "]\n");
  // Only zeta has a version, and no entry carries the latest report.
  EXPECT_NE(body.find("\"version\":\"1.2.3\"}"), std::string::npos) << body;
  EXPECT_EQ(body.find("\"version\""), body.rfind("\"version\"")) << body;
  EXPECT_EQ(body.find("last_metrics"), std::string::npos) << body;

  // Every method answers the same list.
  EXPECT_EQ(list(MakeRequest("DELETE", "/api/agents")).Body(), body);
  EXPECT_TRUE(exists("zeta"));
}

TEST_F(AgentsTest, ListIsCachedUntilTheDatabaseChanges) {
  int fills = 0;
  http::Handler list = AgentsHandlerWithFillHook(tmp_.db(), [&] { ++fills; });
  auto get = [&] {
    http::Response resp = list(MakeRequest("GET", "/api/agents"));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(ContentType(resp), "application/json");
    return std::string(resp.Body());
  };
  // The list as it is encoded without any cache.
  auto fresh = [&] {
    auto agents = tmp_.db().GetAgents();
    EXPECT_TRUE(agents.ok());
    Result<std::string> json = models::ToJSON(agents.value());
    EXPECT_TRUE(json.ok());
    return json.value() + "\n";
  };
  EXPECT_EQ(get(), "null\n");
  EXPECT_EQ(get(), "null\n");
  EXPECT_EQ(fills, 1) << "an unchanged database is answered from the cache";

  // Records the reports as one batch.
  auto recordBatch = [&](const std::vector<models::AgentMetrics>& reports) {
    std::vector<db::DB::ReportWrite> batch;
    for (const models::AgentMetrics& m : reports) batch.push_back({&m, nowSec()});
    for (const db::DB::ReportStatus& st : tmp_.db().RecordReports(batch)) {
      ASSERT_TRUE(st.upsert.ok());
    }
  };
  struct Write {
    std::string what;
    std::function<void()> run;
    std::string shows;  // a part of the list after the write
  } writes[] = {
      {"a report", [&] { ASSERT_TRUE(tmp_.db().RecordReport(report("a")).upsert.ok()); },
       "\"id\":\"a\""},
      {"another connection", [&] { tmp_.Exec("UPDATE agents SET ip = '10.1.1.1'"); },
       "\"ip\":\"10.1.1.1\""},
      {"another process",
       [&] {
         const std::string cmd =
             "sqlite3 '" + tmp_.path() + "' \"UPDATE agents SET status = 'busy'\"";
         ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
       },
       "\"status\":\"busy\""},
      {"an offline sweep",
       [&] { ASSERT_TRUE(tmp_.db().MarkOfflineAndGetIDs(30, nowSec() + 100).ids.has_value()); },
       "\"status\":\"offline\""},
      {"a configuration for a new agent",
       [&] { ASSERT_TRUE(tmp_.db().UpsertAgentConfig("b", models::AgentConfig{}).ok()); },
       "\"id\":\"b\""},
      {"a report of a listed agent with a version",
       [&] { ASSERT_TRUE(tmp_.db().RecordReport(report("b", "1.2")).upsert.ok()); },
       "\"id\":\"b\",\"hostname\":\"b\",\"ip\":\"10.0.0.7\",\"status\":\"online\""},
      {"a report without a version keeps it",
       [&] { ASSERT_TRUE(tmp_.db().RecordReport(report("b")).upsert.ok()); },
       "\"version\":\"1.2\""},
      {"new agents after the listed ones",
       [&] {
         recordBatch({report("d", "9"), report("c")});
       },
       "\"id\":\"d\""},
      {"a report of the first agent",
       [&] { ASSERT_TRUE(tmp_.db().RecordReport(report("a", "a-long-version")).upsert.ok()); },
       "[{\"id\":\"a\""},
      {"then one of the last",
       [&] { ASSERT_TRUE(tmp_.db().RecordReport(report("c", "3")).upsert.ok()); },
       "\"id\":\"c\",\"hostname\":\"c\",\"ip\":\"10.0.0.7\",\"status\":\"online\""},
      {"several listed agents at once",
       // The list's order is a, b, d, c: d was created first.
       [&] {
         recordBatch({report("c", "4"), report("b", "a-longer-version-of-b")});
       },
       "\"version\":\"a-longer-version-of-b\""},
      {"then the one between them",
       [&] { ASSERT_TRUE(tmp_.db().RecordReport(report("d", "5")).upsert.ok()); },
       "\"version\":\"5\""},
      {"a delete", [&] { ASSERT_TRUE(tmp_.db().DeleteAgent("a").ok()); }, "[{\"id\":\"b\""},
      {"the last deletes",
       [&] {
         for (const char* id : {"b", "c", "d"}) ASSERT_TRUE(tmp_.db().DeleteAgent(id).ok());
       },
       "null\n"},
  };
  int want = fills;
  for (const Write& w : writes) {
    SCOPED_TRACE(w.what);
    w.run();
    const std::string body = get();
    EXPECT_EQ(fills, ++want);
    EXPECT_NE(body.find(w.shows), std::string::npos) << body;
    EXPECT_EQ(body, fresh());
    EXPECT_EQ(get(), body);
    EXPECT_EQ(fills, want) << "answered from the cache until the next write";
  }
}

// The ingestion writer refreshes the list after each batch, so that polls find it ready;
// polls during a batch (while its transaction is open) are answered from the list as of the
// last commit, without waiting for the connection the batch holds.
TEST_F(AgentsTest, ListRefreshedAfterABatchAndServedDuringOne) {
  int fills = 0;
  AgentList agents = AgentListWithFillHook(tmp_.db(), [&] { ++fills; });
  http::Handler list = agents.Handler();
  auto get = [&] { return std::string(list(MakeRequest("GET", "/api/agents")).Body()); };
  auto recordBatch = [&](const std::vector<std::string>& hosts) {
    std::vector<models::AgentMetrics> reports;
    for (const std::string& h : hosts) reports.push_back(report(h));
    std::vector<db::DB::ReportWrite> batch;
    for (const models::AgentMetrics& m : reports) batch.push_back({&m, nowSec()});
    for (const db::DB::ReportStatus& st : tmp_.db().RecordReports(batch)) {
      ASSERT_TRUE(st.upsert.ok());
      ASSERT_TRUE(st.insert.ok());
    }
  };

  // Nobody asked for the list yet: a refresh reads nothing.
  recordBatch({"a", "b"});
  agents.Refresh();
  EXPECT_EQ(fills, 0);
  const std::string first = get();
  EXPECT_EQ(fills, 1);
  EXPECT_NE(first.find("\"id\":\"b\""), std::string::npos) << first;

  // Once asked for, a batch is read by the refresh, and the next poll finds it ready.
  recordBatch({"c"});
  agents.Refresh();
  EXPECT_EQ(fills, 2);
  const std::string second = get();
  EXPECT_EQ(fills, 2);
  EXPECT_NE(second.find("\"id\":\"c\""), std::string::npos) << second;
  agents.Refresh();
  EXPECT_EQ(fills, 2) << "nothing changed since the last read";

  // A poll while a batch is being written answers at once, without waiting for the
  // connection the batch holds, with the list as of the last commit.
  auto pollDuringNextBatch = [&](const std::vector<std::string>& hosts) {
    bool polled = false;
    std::string during;
    db::internal::DBAccess::BeforeBatchCommit(tmp_.db(), [&] {
      polled = true;
      std::future<std::string> poll = std::async(std::launch::async, get);
      ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "the poll waits for the batch";
      during = poll.get();
    });
    recordBatch(hosts);
    db::internal::DBAccess::BeforeBatchCommit(tmp_.db(), nullptr);
    EXPECT_TRUE(polled);
    return during;
  };
  EXPECT_EQ(pollDuringNextBatch({"d", "c"}), second);
  EXPECT_EQ(fills, 2);
  // Once the batch released the connection no poll answers from before it.
  const std::string third = get();
  EXPECT_EQ(fills, 3);
  EXPECT_NE(third.find("\"id\":\"d\""), std::string::npos) << third;

  // The writer's refresh reads a batch before the next one starts, so that the polls during
  // that one answer the list with it.
  recordBatch({"e"});
  agents.Refresh();
  EXPECT_EQ(fills, 4);
  const std::string fourth = pollDuringNextBatch({"f"});
  EXPECT_EQ(fills, 4);
  EXPECT_NE(fourth.find("\"id\":\"e\""), std::string::npos) << fourth;
  EXPECT_EQ(fourth.find("\"id\":\"f\""), std::string::npos) << fourth;
  agents.Refresh();
  EXPECT_EQ(fills, 5);
  EXPECT_NE(get().find("\"id\":\"f\""), std::string::npos);
  EXPECT_EQ(fills, 5);

  // Another program's write shows in the next poll, and a poll during a batch that
  // follows it answers with it.
  tmp_.Exec("UPDATE agents SET ip = '10.2.2.2' WHERE id = 'a'");
  const std::string fifth = get();
  EXPECT_EQ(fills, 6);
  EXPECT_NE(fifth.find("\"ip\":\"10.2.2.2\""), std::string::npos) << fifth;
  EXPECT_EQ(pollDuringNextBatch({"g"}), fifth);
}

TEST_F(AgentsTest, StorageFailuresAnswer500WithTheErrorText) {
  tmp_.Exec("DROP TABLE agent_icons; DROP TABLE agents;");
  http::Response listed = AgentsHandler(tmp_.db())(MakeRequest("GET", "/api/agents"));
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(ContentType(listed), "text/plain; charset=utf-8");
  EXPECT_NE(listed.Body().find("agents"), std::string::npos) << listed.Body();

  http::Response deleted = DeleteAgentHandler(tmp_.db())(MakeRequest("DELETE", "/api/agents/x"));
  EXPECT_EQ(deleted.status, 500);
  EXPECT_GT(deleted.body.size(), 1u);
  EXPECT_EQ(deleted.body.back(), '\n');
}

class DispatcherTest : public AgentsTest {
 protected:
  DispatcherTest() {
    // Stand-ins for the icon handlers, whose own behaviour is tested with them; here only
    // the routing to them counts.
    dispatch_ = AgentDispatcher(
        tmp_.db(),
        [this](const std::string& id, const models::AgentConfig&) { pushed_.push_back(id); },
        [](const http::Request&) { return http::ErrorReply(299, "icon upload"); },
        [](const http::Request&) { return http::ErrorReply(298, "icon get"); });
  }

  http::Response call(const std::string& method, const std::string& path,
                      const std::string& query = "", const std::string& body = "") {
    http::Response resp = dispatch_(MakeRequest(method, path, query, body));
    // The tests read the text where either form of body puts it.
    if (resp.shared) resp.body = std::string(resp.Body());
    return resp;
  }

  http::Handler dispatch_;
  std::vector<std::string> pushed_;
};

TEST_F(DispatcherTest, RoutesByPathEndThenMethodInOrder) {
  seedAgent(tmp_.db(), "a");
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body;  // a prefix of the expected body
  };
  const Case cases[] = {
      {"GET", "/api/agents/a/history", "", 200, "[{\"cpu_percent\":12.5,"},
      {"DELETE", "/api/agents/a/history", "", 200, "[{\"cpu_percent\":12.5,"},
      {"POST", "/api/agents/a/history", "", 200, "[{"},
      {"GET", "/api/agents/history", "", 400, "invalid path\n"},
      {"GET", "/api/agents/a/history/", "", 404, "404 page not found\n"},
      {"GET", "/api/agents/a/config", "", 200, "{\"metrics\":"},
      {"DELETE", "/api/agents/a/config", "", 405, "method not allowed\n"},
      {"POST", "/api/agents/a/config", "", 405, "method not allowed\n"},
      {"PATCH", "/api/agents/config", "", 400, "invalid path\n"},
      {"POST", "/api/agents/a/icon", "", 299, "icon upload\n"},
      {"GET", "/api/agents/a/icon", "", 298, "icon get\n"},
      {"PUT", "/api/agents/a/icon", "", 404, "404 page not found\n"},
      {"get", "/api/agents/a/icon", "", 404, "404 page not found\n"},
      {"GET", "/api/agents/a/ICON", "", 404, "404 page not found\n"},
      {"GET", "/api/agents/a", "", 404, "404 page not found\n"},
      {"GET", "/api/agents/a", "x=/history", 404, "404 page not found\n"},
      {"GET", "/api/agents/", "", 404, "404 page not found\n"},
      {"DELETE", "/api/agents/", "", 400, "invalid path\n"},
      {"delete", "/api/agents/a", "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + "?" + c.query);
    http::Response resp = call(c.method, c.path, c.query);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body.substr(0, std::string(c.body).size()), c.body) << resp.body;
    // None of these removes the agent.
    EXPECT_TRUE(exists("a"));
  }
  EXPECT_TRUE(pushed_.empty());
}

TEST_F(DispatcherTest, DeleteOnIconRemovesTheWholeAgent) {
  seedAgent(tmp_.db(), "a");
  seedAgent(tmp_.db(), "keep");
  http::Response resp = call("DELETE", "/api/agents/a/icon");
  EXPECT_EQ(resp.status, 204);
  EXPECT_EQ(resp.body, "");
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(rowsOf("metrics", "agent_id", "a"), 0);
  EXPECT_EQ(rowsOf("agent_configs", "agent_id", "a"), 0);
  EXPECT_TRUE(exists("keep"));
  EXPECT_EQ(rowsOf("metrics", "agent_id", "keep"), 1);
}

TEST_F(DispatcherTest, DeleteTakesTheThirdSegmentAndIgnoresTheRest) {
  for (const char* id : {"a", "b", "c"}) seedAgent(tmp_.db(), id);
  EXPECT_EQ(call("DELETE", "/api/agents/a/b/c").status, 204);
  EXPECT_FALSE(exists("a"));
  EXPECT_TRUE(exists("b"));
  EXPECT_TRUE(exists("c"));
  // Also when nothing matches.
  EXPECT_EQ(call("DELETE", "/api/agents/nobody").status, 204);
  EXPECT_EQ(call("DELETE", "/api/agents/b/").status, 204);
  EXPECT_FALSE(exists("b"));
}

TEST_F(DispatcherTest, DecodedIdentitiesWithBlankAndNonASCII) {
  const std::string id = "salle serveur \xC3\xA9t\xC3\xA9 \xE2\x98\x83";
  http::Response put = call("PUT", "/api/agents/" + id + "/config", "",
                            "{\"protocols\":{\"mqtt\":{\"port\":1883}}}");
  ASSERT_EQ(put.status, 204) << put.body;
  ASSERT_EQ(pushed_, std::vector<std::string>{id});
  EXPECT_TRUE(exists(id));
  EXPECT_NE(call("GET", "/api/agents/" + id + "/config").body.find("\"port\":1883"),
            std::string::npos);
  EXPECT_EQ(call("GET", "/api/agents/" + id + "/history").body, "null\n");

  EXPECT_EQ(call("DELETE", "/api/agents/" + id).status, 204);
  EXPECT_FALSE(exists(id));
}

}  // namespace
}  // namespace tallowmarch::agents
