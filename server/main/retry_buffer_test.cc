#include "server/main/retry_buffer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/log/testing/capture.h"
#include "server/db/db.h"
#include "tests/support/temp_db.h"

namespace tallowmarch::ingest {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kNow = 1'700'000'000;

// A second connection to the file, as another process's would be: it holds a lock while
// the test says so.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &conn_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~OtherConnection() { sqlite3_close(conn_); }
  bool Exec(const std::string& sql) {
    return sqlite3_exec(conn_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* conn_ = nullptr;
};

class RetryBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }

  models::AgentMetrics report(const std::string& host, const std::string& status = "online") {
    models::AgentMetrics m;
    m.Hostname = host;
    m.Status = status;
    return m;
  }
  // Writes the reports as the ingestion writer does (Flush first, the batch behind it while
  // the file refuses) and gives their statuses after Settle.
  std::vector<db::DB::ReportStatus> write(RetryBuffer& buf,
                                          const std::vector<models::AgentMetrics>& batch,
                                          int64_t now) {
    std::vector<db::DB::ReportWrite> writes;
    for (const auto& m : batch) writes.push_back({&m, now});
    const bool clear = buf.Flush();
    std::vector<db::DB::ReportStatus> st =
        clear ? tmp_.db().RecordReports(writes) : std::vector<db::DB::ReportStatus>(batch.size());
    std::vector<RetryBuffer::Outcome> out;
    for (size_t i = 0; i < batch.size(); ++i) out.push_back({&batch[i], now, 100, &st[i]});
    buf.Settle(out, clear);
    return st;
  }
  int64_t rows() { return tmp_.QueryInt("SELECT count(*) FROM metrics"); }

  testsupport::TempDB tmp_;
  ManualClock clock_{kNow};
};

TEST(TransientWriteErrorTest, SortsTheCodes) {
  struct Case {
    int code;
    bool transient;
  } cases[] = {
      {SQLITE_BUSY, true},        {SQLITE_LOCKED, true},
      {SQLITE_FULL, true},        {SQLITE_IOERR, true},
      {SQLITE_IOERR_WRITE, true}, {SQLITE_CANTOPEN, true},
      {SQLITE_CONSTRAINT, false}, {SQLITE_CONSTRAINT_TRIGGER, false},
      {SQLITE_MISMATCH, false},   {SQLITE_TOOBIG, false},
      {SQLITE_READONLY, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransientWriteError(Status(Error("x", c.code))), c.transient) << c.code;
  }
  EXPECT_FALSE(TransientWriteError(Status::OK()));
}

// Reports written while another connection holds the file are all stored, in arrival
// order, once it lets go; the agent row ends with the last report's state.
TEST_F(RetryBufferTest, ALockHeldElsewhereLosesNothing) {
  RetryBuffer buf(tmp_.db(), clock_);
  log::testing::LogCapture log;
  OtherConnection other(tmp_.path());
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  std::vector<db::DB::ReportStatus> st = write(buf, {report("a", "s1"), report("b")}, kNow);
  for (const auto& s : st) EXPECT_TRUE(s.upsert.ok() && s.insert.ok()) << "kept, not failed";
  EXPECT_EQ(buf.size(), 2u);
  write(buf, {report("a", "s2")}, kNow + 1);
  EXPECT_EQ(buf.size(), 3u);
  EXPECT_FALSE(buf.Flush()) << "the file still refuses";
  EXPECT_EQ(log.Count("rapports gardés pour un nouvel essai"), 1) << log.Text();

  ASSERT_TRUE(other.Exec("COMMIT"));
  EXPECT_TRUE(buf.Flush());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(buf.bytes(), 0u);
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(tmp_.Rows("SELECT agent_id || ts FROM metrics ORDER BY id"),
            (std::vector<std::string>{"a1700000000", "b1700000000", "a1700000001"}));
  EXPECT_EQ(tmp_.Rows("SELECT status FROM agents WHERE id='a'"), std::vector<std::string>{"s2"});
  EXPECT_EQ(log.Count("écritures rétablies: 3 rapports"), 1) << log.Text();
}

// An older kept report never writes its agent row over a newer one stored meanwhile.
TEST_F(RetryBufferTest, AnOlderReportDoesNotOverwriteTheAgentRow) {
  RetryBuffer buf(tmp_.db(), clock_);
  OtherConnection other(tmp_.path());
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  write(buf, {report("a", "old")}, kNow);
  ASSERT_TRUE(other.Exec("COMMIT"));
  // Written beside the buffer (as a write of one part only would be), then the flush.
  std::vector<models::AgentMetrics> newer{report("a", "new")};
  std::vector<db::DB::ReportWrite> w{{&newer[0], kNow + 5}};
  auto st = tmp_.db().RecordReports(w);
  std::vector<RetryBuffer::Outcome> out{{&newer[0], kNow + 5, 10, &st[0]}};
  buf.Settle(out);
  EXPECT_TRUE(buf.Flush());
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(tmp_.Rows("SELECT status || last_seen FROM agents"),
            std::vector<std::string>{"new1700000005"});
}

TEST_F(RetryBufferTest, BoundsDropTheOldestAndCountThem) {
  struct Case {
    const char* name;
    RetryLimits limits;
    std::chrono::seconds wait;
    size_t kept;
    const char* why;
  } cases[] = {
      {"bytes", {.maxBytes = 3 * (100 + 400), .maxAge = 3600s}, 0s, 0, "plein"},
      {"age", {.maxBytes = size_t{1} << 20, .maxAge = 60s}, 61s, 0, "trop anciens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryBuffer buf(tmp_.db(), clock_, c.limits);
    log::testing::LogCapture log;
    OtherConnection other(tmp_.path());
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
    std::vector<models::AgentMetrics> batch;
    for (int i = 0; i < 8; ++i) batch.push_back(report("h" + std::to_string(i)));
    write(buf, batch, kNow);
    EXPECT_LE(buf.bytes(), c.limits.maxBytes);
    clock_.Advance(c.wait);
    buf.Flush();
    EXPECT_GT(buf.dropped(), 0u);
    EXPECT_EQ(buf.size() + buf.dropped(), 8u);
    EXPECT_EQ(log.Count(std::string("réserve de réessai (") + c.why + ")"), 1) << log.Text();
    ASSERT_TRUE(other.Exec("COMMIT"));
    const size_t left = buf.size();
    EXPECT_TRUE(buf.Flush());
    // The newest were kept: the last rows stored are the last reports.
    if (left > 0) {
      EXPECT_EQ(tmp_.Rows("SELECT agent_id FROM metrics ORDER BY id DESC LIMIT 1"),
                std::vector<std::string>{"h7"});
    }
    tmp_.Exec("DELETE FROM metrics");
  }
}

// A write refused for the report's own sake is logged as ever and not kept.
TEST_F(RetryBufferTest, PermanentFailuresAreNotKept) {
  tmp_.Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON metrics WHEN NEW.agent_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  RetryBuffer buf(tmp_.db(), clock_);
  auto st = write(buf, {report("bad"), report("good")}, kNow);
  EXPECT_FALSE(st[0].insert.ok());
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace tallowmarch::ingest
