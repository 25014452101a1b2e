#include "server/main/maintenance.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>

#include "platform/base/clock.h"
#include "platform/http/http.h"
#include "platform/log/testing/capture.h"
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
    ASSERT_TRUE(tmp_.ok());
    db_ = &tmp_.db();
    hub_ = hub::NewHub();
    dash_ = hub::MemoryClient::Register(*hub_);
  }
  // The job as the server builds it at start, on the test's clock (set to kNow unless the
  // test moved it first).
  Maintenance& job() {
    if (!job_) job_ = std::make_unique<Maintenance>(*db_, *hub_, clock_);
    return *job_;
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
  ManualClock clock_{kNow};
  std::unique_ptr<Maintenance> job_;
};

TEST_F(MaintenanceTest, SilentAgentIsAnnouncedOnceAndRecentOneNot) {
  agentSeen("silent", 31, "online");
  agentSeen("recent", 30, "online");  // exactly at the threshold: not yet offline
  agentSeen("said-offline", 300, "offline");
  job().Run();
  auto got = dash_->WaitWritten(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"type":"status_update","agent_id":"silent","data":{"status":"offline"}})");
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE status='offline'"), 2);

  job().Run();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dash_->Written().size(), 1u) << "an agent still silent is not announced again";

  // One second later the agent silent for exactly 30 seconds is past the threshold.
  clock_.Advance(1s);
  job().Run();
  got = dash_->WaitWritten(2, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"type":"status_update","agent_id":"recent","data":{"status":"offline"}})");
}

TEST_F(MaintenanceTest, NoSilentAgentSendsNothing) {
  agentSeen("fresh", 0, "online");
  job().Run();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dash_->Written().empty());
}

TEST_F(MaintenanceTest, PrunesByTheStoredRetention) {
  job();  // started on an empty file: rows stored since are no reason to doubt the clock
  exec("INSERT INTO metrics (agent_id, ts) VALUES ('a'," + std::to_string(kNow - 30 * kDay - 1) +
       "), ('a'," + std::to_string(kNow - 30 * kDay) + ")");
  job().Run();  // nothing stored: the default 30 days
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 1);
  EXPECT_EQ(count("SELECT ts FROM metrics"), kNow - 30 * kDay);

  models::ServerConfig cfg = models::DefaultServerConfig();
  cfg.RetentionDays = 7;
  ASSERT_TRUE(db_->SetServerConfig(cfg).ok());
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 0);
}

TEST_F(MaintenanceTest, MarkedAgentKeepsItsGauges) {
  models::AgentMetrics m;
  m.Hostname = "gauged-agent";
  m.Status = "online";
  m.CPUPercent = 33;
  prometheus::Update(m);
  agentSeen("gauged-agent", 40, "online");
  job().Run();
  ASSERT_EQ(dash_->WaitWritten(1, 5s).size(), 1u);
  http::Request req;
  req.method = "GET";
  req.path = "/metrics";
  http::Response res = metrics::ScrapeHandler()(req);
  EXPECT_NE(res.body.find("tallowmarch_agent_online{agent=\"gauged-agent\"} 1"), std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find("tallowmarch_cpu_percent{agent=\"gauged-agent\"} 33"), std::string::npos);
}

void insertRow(testsupport::TempDB& tmp, int64_t ts) {
  tmp.Exec("INSERT INTO metrics (agent_id, ts) VALUES ('a'," + std::to_string(ts) + ")");
}

// An NTP step or a real-time clock booting 400 days ahead: nothing is deleted for a day of
// monotonic time, then the clock is trusted again.
TEST_F(MaintenanceTest, ForwardJumpHoldsThePruneForADay) {
  insertRow(tmp_, kNow - 31 * kDay);  // old by the true clock
  insertRow(tmp_, kNow);
  job();
  log::testing::LogCapture log;
  clock_.SetUnix(kNow + 400 * kDay);
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 2);
  EXPECT_EQ(log.Count("horloge douteuse: l'horloge a avancé de"), 1) << log.Text();
  clock_.Advance(23h);
  job().Run();
  clock_.Advance(59min);
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 2);
  EXPECT_EQ(log.Count("horloge douteuse"), 1) << "logged once per hold: " << log.Text();
  clock_.Advance(1min);
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 0) << "the day passed: the clock is trusted";
  EXPECT_EQ(log.Count("fin de la suspension"), 1) << log.Text();
}

TEST_F(MaintenanceTest, StartFarPastTheNewestRowHoldsThePrune) {
  models::ServerConfig cfg = models::DefaultServerConfig();
  cfg.RetentionDays = 1;
  ASSERT_TRUE(db_->SetServerConfig(cfg).ok());
  insertRow(tmp_, kNow - 2 * kDay);
  log::testing::LogCapture log;
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 1);
  EXPECT_EQ(log.Count("après la dernière ligne enregistrée"), 1) << log.Text();
  clock_.Advance(24h);
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 0);
}

// Small steps and jumps back are no reason to doubt: the prune runs as ever.
TEST_F(MaintenanceTest, SmallOrBackwardStepsDoNotHold) {
  job();
  insertRow(tmp_, kNow - 31 * kDay);
  insertRow(tmp_, kNow - 40 * kDay);
  log::testing::LogCapture log;
  clock_.SetUnix(kNow - 5 * kDay);
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 1);
  clock_.SetUnix(kNow + 12 * 3600);  // 5.5 days forward from there: back to the truth
  job().Run();
  EXPECT_EQ(count("SELECT count(*) FROM metrics"), 0);
  EXPECT_EQ(log.Count("horloge douteuse"), 0) << log.Text();
}

// The clock set back an hour: agents seen "in the future" still go offline once silent.
TEST_F(MaintenanceTest, LastSeenInTheFutureCountsAsNow) {
  agentSeen("ahead", -3600, "online");
  job().Run();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(dash_->Written().empty());
  EXPECT_EQ(count("SELECT last_seen FROM agents WHERE id='ahead'"), kNow);
  clock_.Advance(31s);
  job().Run();
  auto got = dash_->WaitWritten(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"type":"status_update","agent_id":"ahead","data":{"status":"offline"}})");
}

}  // namespace
}  // namespace tallowmarch::maintenance
