/*
 * Drives runMaintenance against a temporary database and a hub with one in-memory dashboard
 * client. Rows go in through plain SQL with times set back from one fixed second, so no result
 * depends on the real clock. After a run, the cases check what the client received, what the
 * tables hold and, in the last case, what the metrics scrape shows.
 */
#include "server/main/maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>

#include "platform/http/http.h"
#include "platform/metrics/scrape.h"
#include "server/db/db.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/websocket/hub/hub.h"
#include "server/websocket/hub/testing/memory_client.h"
#include "tests/support/temp_db.h"

namespace tallowmarch::maintenance {
namespace {

using namespace std::chrono_literals;

// The time of every run in these tests; rows are stamped relative to it.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kDay = 86400;

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends the setup here when the temporary database failed, before db() is used.
    ASSERT_TRUE(tmp_.ok());
    db_ = &tmp_.db();
    hub_ = hub::NewHub();
    // The client joins the hub before any run, so it is there for the first broadcast.
    dash_ = hub::MemoryClient::Register(*hub_);
  }
  void TearDown() override { dash_.reset(); }

  // Runs SQL on a second connection to the same file, to set up times the product reads.
  void exec(const std::string& sql) { tmp_.Exec(sql); }
  // A failed query gives -1, which no row count can equal, so the expectation fails instead of
  // passing by chance.
  int64_t count(const std::string& sql) {
    return testsupport::QueryInt(tmp_.path(), sql).value_or(-1);
  }
  // The id doubles as the host name, and last_seen is stored as an absolute second: 31 seconds ago
  // becomes 1,699,999,969.
  void agentSeen(const std::string& id, int64_t secondsAgo, const std::string& status) {
    exec("INSERT INTO agents (id, hostname, ip, status, last_seen) VALUES ('" + id + "','" + id +
         "','','" + status + "'," + std::to_string(kNow - secondsAgo) + ")");
  }

  testsupport::TempDB tmp_;
  db::DB* db_ = nullptr;
  std::unique_ptr<hub::Hub> hub_;
  std::unique_ptr<hub::MemoryClient> dash_;
};

TEST_F(MaintenanceTest, SilentAgentIsAnnouncedOnceAndRecentOneNot) {
  agentSeen("silent", 31, "online");
  agentSeen("recent", 30, "online");  // exactly at the threshold: not yet offline
  agentSeen("said-offline", 300, "offline");
  runMaintenance(*db_, *hub_, kNow);
  auto got = dash_->WaitWritten(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"type":"status_update","agent_id":"silent","data":{"status":"offline"}})");
  // The two are "silent", just marked, and "said-offline", which was already offline and so caused
  // no event.
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE status='offline'"), 2);

  runMaintenance(*db_, *hub_, kNow);
  // A missing message cannot be waited for, so the test leaves time for a wrong one to arrive
  // before counting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dash_->Written().size(), 1u) << "an agent still silent is not announced again";

  // One second later the agent silent for exactly 30 seconds is past the threshold.
  runMaintenance(*db_, *hub_, kNow + 1);
  got = dash_->WaitWritten(2, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"type":"status_update","agent_id":"recent","data":{"status":"offline"}})");
}

TEST_F(MaintenanceTest, NoSilentAgentSendsNothing) {
  agentSeen("fresh", 0, "online");
  runMaintenance(*db_, *hub_, kNow);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dash_->Written().empty());
}

TEST_F(MaintenanceTest, PrunesByTheStoredRetention) {
  // The rows lie on both sides of the cutoff, 1,700,000,000 - 2,592,000 = 1,697,408,000: the one a
  // second older goes, the one exactly on it stays.
  exec("INSERT INTO metrics (agent_id, ts) VALUES ('a'," + std::to_string(kNow - 30 * kDay - 1) +
       "), ('a'," + std::to_string(kNow - 30 * kDay) + ")");
  runMaintenance(*db_, *hub_, kNow);  // nothing stored: the default 30 days
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 1);
  EXPECT_EQ(count("SELECT ts FROM metrics"), kNow - 30 * kDay);

  models::ServerConfig cfg = models::DefaultServerConfig();
  cfg.RetentionDays = 7;
  ASSERT_TRUE(db_->SetServerConfig(cfg).ok());
  // The configuration is read again in each run, so the surviving row, 30 days old, now falls
  // outside the 7 days.
  runMaintenance(*db_, *hub_, kNow);
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 0);
}

TEST_F(MaintenanceTest, MarkedAgentKeepsItsGauges) {
  models::AgentMetrics m;
  m.Hostname = "gauged-agent";
  m.Status = "online";
  m.CPUPercent = 33;
  prometheus::Update(m);
  agentSeen("gauged-agent", 40, "online");
  runMaintenance(*db_, *hub_, kNow);
  // The event proves that the agent was marked before the scrape, so the online gauge of 1 below
  // is what remains after marking.
  ASSERT_EQ(dash_->WaitWritten(1, 5s).size(), 1u);
  http::Request req;
  req.method = "GET";
  req.path = "/metrics";
  http::Response res = metrics::ScrapeHandler()(req);
  EXPECT_NE(res.body.find("tallowmarch_agent_online{agent=\"gauged-agent\"} 1"), std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("tallowmarch_cpu_percent{agent=\"gauged-agent\"} 33"), std::string::npos);
}

}  // namespace
}  // namespace tallowmarch::maintenance
