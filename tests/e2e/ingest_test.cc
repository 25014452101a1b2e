// A report's road through the running binary: UDP in, database row, gauges, live event.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

// Sends JSON reports over UDP to a real server process and follows them to the live event, the
// database row, the HTTP API, the gauges and the log. Each test starts its own server and connects
// its WebSocket client before the first report, so that the client is there when the event goes
// out. UDP gives no reply, so waiting for the event also tells the test that the report was
// handled; the checks on stored rows and gauges come after it. One test relies on the server's
// timers and therefore takes over a minute at worst.
TEST(IngestTest, UDPReportIsStoredExportedAndBroadcast) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));

  SendUDP(srv.udpPort(), R"({"hostname":"h<1>","ip":"10.0.0.9","status":"online","version":"1.0",)"
                         R"("cpu_percent":12.5,"memory_used":100,"memory_total":200,"hdd_used":5,)"
                         R"("hdd_total":10,"uptime":77,"extra":"ignored"})");
  auto ev = ws.ReadUntil("metrics_update");
  ASSERT_TRUE(ev) << srv.Log();
  EXPECT_EQ(
      *ev,
      R"({"type":"metrics_update","agent_id":"h\u003c1\u003e","data":{"hostname":"h\u003c1\u003e",)"
      R"("ip":"10.0.0.9","status":"online","version":"1.0","cpu_percent":12.5,)"
      R"("memory_used":100,"memory_free":null,"memory_total":200,"hdd_used":5,)"
      R"("hdd_free":null,"hdd_total":10,"uptime":77,"network_rx":null,"network_tx":null,)"
      R"("temperature":null,"smart":null}})");

  // The event comes after the storage steps: the row can be read at once.
  HTTPReply hist = HTTPDo(srv.httpPort(), "GET", "/api/agents/h%3C1%3E/history");
  EXPECT_EQ(hist.status, 200);
  EXPECT_NE(hist.body.find(R"("cpu_percent":12.5)"), std::string::npos) << hist.body;
  HTTPReply agents = HTTPDo(srv.httpPort(), "GET", "/api/agents");
  EXPECT_NE(agents.body.find(R"("id":"h\u003c1\u003e")"), std::string::npos) << agents.body;
  EXPECT_NE(agents.body.find(R"("status":"online")"), std::string::npos);

  HTTPReply scrape = HTTPDo(srv.httpPort(), "GET", "/metrics");
  for (const char* line : {"tallowmarch_cpu_percent{agent=\"h<1>\"} 12.5",
                           "tallowmarch_memory_used_bytes{agent=\"h<1>\"} 100",
                           "tallowmarch_memory_total_bytes{agent=\"h<1>\"} 200",
                           "tallowmarch_disk_used_bytes{agent=\"h<1>\"} 5",
                           "tallowmarch_disk_total_bytes{agent=\"h<1>\"} 10",
                           "tallowmarch_uptime_seconds{agent=\"h<1>\"} 77",
                           "tallowmarch_agent_online{agent=\"h<1>\"} 1"}) {
    EXPECT_NE(scrape.body.find(line), std::string::npos) << line << "\n" << scrape.body;
  }
}

TEST(IngestTest, HostNameOnlyReportStoresNullsAndBroadcastsNulls) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  SendUDP(srv.udpPort(), R"({"hostname":"bare"})");
  auto ev = ws.ReadUntil("metrics_update");
  ASSERT_TRUE(ev);
  // Missing texts become empty strings while missing numbers become null, so a reading of 0 stays
  // distinct from no reading.
  EXPECT_EQ(*ev, R"({"type":"metrics_update","agent_id":"bare","data":{"hostname":"bare","ip":"",)"
                 R"("status":"","version":"","cpu_percent":null,"memory_used":null,)"
                 R"("memory_free":null,"memory_total":null,"hdd_used":null,"hdd_free":null,)"
                 R"("hdd_total":null,"uptime":null,"network_rx":null,"network_tx":null,)"
                 R"("temperature":null,"smart":null}})");
  // coalesce returns its first non-null argument, so the row counts only if all sixteen readings
  // are NULL. A single 0 stored in place of NULL would turn the count into 0.
  EXPECT_EQ(QueryText(srv.dbPath(),
                      "SELECT count(*) FROM metrics WHERE agent_id='bare' AND "
                      "coalesce(cpu_percent, memory_used, memory_free, memory_total, hdd_used, "
                      "hdd_free, hdd_total, uptime, network_rx, network_tx, temperature, "
                      "smart_passed, smart_temp, smart_realloc, smart_hours, smart_wear) IS NULL"),
            "1");
  // In SQL, joining NULL to a text gives NULL, so a bare "|" proves that both columns hold empty
  // strings rather than NULL.
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT ip || '|' || status FROM agents WHERE id='bare'"), "|");
  HTTPReply scrape = HTTPDo(srv.httpPort(), "GET", "/metrics");
  // An empty status still exports an online series, with value 0, whereas the missing CPU reading
  // below gets no series at all.
  EXPECT_NE(scrape.body.find("tallowmarch_agent_online{agent=\"bare\"} 0"), std::string::npos);
  EXPECT_EQ(scrape.body.find("tallowmarch_cpu_percent{agent=\"bare\"}"), std::string::npos);
}

// A file locked by another process refuses the writes for a while: the report is kept for
// another attempt (and stored once the lock is gone), while its event and gauges go out at
// once. Writes refused for good are logged as ever (below).
TEST(IngestTest, LockedFileKeepsTheReportAndItStillFlows) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  // Another process holding an exclusive lock makes every write fail at once.
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(srv.dbPath().c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  SendUDP(srv.udpPort(), R"({"hostname":"locked","status":"online","cpu_percent":42})");
  auto ev = ws.ReadUntil("metrics_update");
  EXPECT_TRUE(ev) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog("[ingest] écriture refusée (database is locked")) << srv.Log();
  HTTPReply scrape = HTTPDo(srv.httpPort(), "GET", "/metrics");
  EXPECT_NE(scrape.body.find("tallowmarch_cpu_percent{agent=\"locked\"} 42"), std::string::npos);
  EXPECT_NE(scrape.body.find("tallowmarch_agent_online{agent=\"locked\"} 1"), std::string::npos);

  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_TRUE(srv.WaitForLog("[ingest] écritures rétablies: 1 rapports")) << srv.Log();
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT cpu_percent FROM metrics WHERE agent_id='locked'"),
            "42.0");
  EXPECT_EQ(srv.Log().find("[ingest] insert metrics"), std::string::npos) << srv.Log();
}

// A burst lands while a commit is in progress, so reports are written in batches: one
// report's refused row must cost the others nothing, and each agent's events keep the
// order of its reports.
TEST(IngestTest, RefusedReportInABatchCostsTheOthersNothingAndEventsKeepEachAgentsOrder) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(srv.dbPath().c_str(), &other), SQLITE_OK);
    // The trigger is part of the database schema, so it also acts on the server's own connection.
    // RAISE(ABORT) undoes just the failing statement and leaves the surrounding transaction open,
    // so the other rows of a batch can still be committed.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON metrics "
                           "WHEN NEW.agent_id = 'refused' "
                           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
  }
  // Length of the log before the burst; the counts at the end look only at what was written after
  // this point.
  const std::string from = std::to_string(srv.Log().size());
  constexpr int kAgents = 4;
  constexpr int kEach = 150;
  constexpr int kRefused = 3;
  // Rounds of a few dozen, which a dashboard's queue of 64 events takes whole.
  std::map<std::string, std::vector<int>> seen;
  // Ten reports from each of 4 agents make 40 events, or 41 in a round with a refused report,
  // which stays under 64. Raising kRound or kAgents must keep that margin.
  constexpr int kRound = 10;
  for (int round = 0; round < kEach / kRound; ++round) {
    int sent = 0;
    for (int i = round * kRound; i < (round + 1) * kRound; ++i) {
      for (int a = 0; a < kAgents; ++a) {
        SendUDP(srv.udpPort(), R"({"hostname":"burst-)" + std::to_string(a) + R"(","uptime":)" +
                                   std::to_string(i) + "}");
        ++sent;
      }
      // True for i = 25, 75 and 125, which gives the kRefused = 3 reports expected below.
      if (i % 50 == 25) {
        SendUDP(srv.udpPort(), R"({"hostname":"refused","uptime":)" + std::to_string(i) + "}");
        ++sent;
      }
    }
    // Reads one event for each report sent before the next round starts, so the client's queue is
    // drained. Agents may interleave freely, and a single lost report fails the test after 20 s.
    for (int got = 0; got < sent; ++got) {
      auto ev = ws.ReadUntil("metrics_update", 20s);
      ASSERT_TRUE(ev) << "round " << round << ", after " << got << " events\n" << srv.Log();
      // The key with its colon and opening quote is 12 characters long, so id points at the first
      // letter of the name; "uptime": is 9 long, and stoi stops at the comma after the number.
      const size_t id = ev->find(R"("agent_id":")") + 12;
      const std::string agent = ev->substr(id, ev->find('"', id) - id);
      const size_t up = ev->find(R"("uptime":)") + 9;
      seen[agent].push_back(std::stoi(ev->substr(up)));
    }
  }
  for (int a = 0; a < kAgents; ++a) {
    const std::string agent = "burst-" + std::to_string(a);
    SCOPED_TRACE(agent);
    std::vector<int> want(kEach);
    for (int i = 0; i < kEach; ++i) want[i] = i;
    // Comparing with 0 to 149 in sequence catches a lost, a repeated and a reordered event alike.
    EXPECT_EQ(seen[agent], want);
    EXPECT_EQ(
        QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE agent_id='" + agent + "'"),
        std::to_string(kEach));
  }
  // The refused reports still reach the dashboards and keep their agent row.
  EXPECT_EQ(seen["refused"], (std::vector<int>{25, 75, 125}));
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE agent_id='refused'"), "0");
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT count(*) FROM agents WHERE id='refused'"), "1");
  const std::string log = srv.Log().substr(std::stoul(from));
  EXPECT_EQ(CountOf(log, "[ingest] insert metrics: constraint failed: refused by the test"),
            static_cast<size_t>(kRefused))
      << log;
  // Counting every "[ingest]" line gives the same 3, so no other storage error was logged, for
  // instance for a whole batch.
  EXPECT_EQ(CountOf(log, "[ingest]"), static_cast<size_t>(kRefused)) << log;
}

TEST(IngestTest, HostNamesTheAPICannotAddressAreRefusedAndOthersStayAddressable) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  // These names would break or change a URL path such as /api/agents/a/b/history. "x/../y" is
  // refused for its slash, since the dot rule covers only names that are exactly "." or "..".
  for (const char* bad : {"a/b", "..", ".", "x/../y"}) {
    SendUDP(srv.udpPort(), std::string(R"({"hostname":")") + bad + R"(","cpu_percent":7})");
  }
  // Holds characters that a path must percent-encode but no quote or backslash, so it can be
  // pasted into the JSON text as it is.
  const std::string odd = "ok x%?#<é>";
  SendUDP(srv.udpPort(), R"({"hostname":")" + odd + R"(","cpu_percent":8})");
  ASSERT_TRUE(ws.ReadUntil("metrics_update")) << srv.Log();
  for (const char* line : {R"([udp] nom d'hôte refusé: "a/b": the host name holds "/")",
                           R"([udp] nom d'hôte refusé: "..": the host name is "." or "..")",
                           R"([udp] nom d'hôte refusé: ".": the host name is "." or "..")",
                           R"([udp] nom d'hôte refusé: "x/../y": the host name holds "/")"}) {
    EXPECT_TRUE(srv.WaitForLog(line, 5s)) << line << "\n" << srv.Log();
  }
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT count(*) FROM agents"), "1");
  // The value 7 marks the refused reports and 8 the accepted one, so a refused report stored under
  // another name would show up here too.
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE cpu_percent=7"), "0");
  HTTPReply hist = HTTPDo(srv.httpPort(), "GET", "/api/agents/" + PercentEscape(odd) + "/history");
  EXPECT_EQ(hist.status, 200);
  EXPECT_NE(hist.body.find(R"("cpu_percent":8)"), std::string::npos) << hist.body;
  HTTPReply del = HTTPDo(srv.httpPort(), "DELETE", "/api/agents/" + PercentEscape(odd));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(QueryText(srv.dbPath(), "SELECT count(*) FROM agents"), "0");
}

// Slow: waits for the real 5 s and 60 s periods.
TEST(PeriodicTest, ServerStatsAndOfflineSweepArriveOnTheirOwn) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));
  SendUDP(srv.udpPort(), R"({"hostname":"quiet","status":"online"})");
  // Eleven seconds leave room for two 5 s periods.
  auto stats = ws.ReadUntil("server_stats", 11s);
  ASSERT_TRUE(stats) << srv.Log();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the figures
  // that follow vary from run to run.
  EXPECT_EQ(stats->rfind(R"({"type":"server_stats","agent_id":"","data":{"cpu_percent":)", 0), 0u)
      << *stats;
  // The host has sent one report and then stays silent, and 75 s covers the 60 s period with some
  // slack.
  auto offline = ws.ReadUntil("status_update", 75s);
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, R"({"type":"status_update","agent_id":"quiet","data":{"status":"offline"}})");
  HTTPReply scrape = HTTPDo(srv.httpPort(), "GET", "/metrics");
  EXPECT_NE(scrape.body.find("tallowmarch_agent_online{agent=\"quiet\"} 1"), std::string::npos)
      << "the sweep leaves the gauges alone";
}

}  // namespace
}  // namespace tallowmarch::e2e
