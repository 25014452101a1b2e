/*
 * Checks how CPU and memory load are derived from text in the format of the two /proc files. The
 * fixture tests write stat and meminfo files into a scratch directory and pass their paths to
 * collectServerStats, carrying the previous counters from call to call as the feed would. The
 * table tests feed the two parsers from string streams, so malformed input needs no files. A last
 * test reads the real files of the machine it runs on.
 */
#include "server/main/host_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tallowmarch::hoststats {
namespace {

class HostStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel processes out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("tallowmarch-hoststats-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    src_.statPath = (dir_ / "stat").string();
    src_.meminfoPath = (dir_ / "meminfo").string();
    // Gives each test a readable memory file, so a test that only cares about CPU counters has to
    // write only the stat file.
    writeMeminfo("MemTotal:       1000 kB\nMemFree:  10 kB\nMemAvailable:    250 kB\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream truncates the old file and closes at the end of the statement, so the
  // text is on file before the next sample reads it.
  void writeStat(const std::string& text) { std::ofstream(src_.statPath) << text; }
  void writeMeminfo(const std::string& text) { std::ofstream(src_.meminfoPath) << text; }
  // A "cpu " line whose idle counter is `idle` and whose counters sum to `total`.
  void writeCPU(uint64_t idle, uint64_t total) {
    // Everything that is not idle goes into the first counter: writeCPU(1050, 2200) writes 1150
    // and 1050. idle must not exceed total, or the unsigned subtraction wraps.
    writeStat("cpu  " + std::to_string(total - idle) + " 0 0 " + std::to_string(idle) +
              " 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  }

  std::filesystem::path dir_;
  Sources src_;
  // Zero means no earlier reading; collectServerStats updates both in place, so the order of
  // samples within a test matters.
  uint64_t prevIdle_ = 0, prevTotal_ = 0;
};

TEST_F(HostStatsTest, FirstSampleIsZeroThenTheLoadOfTheInterval) {
  writeCPU(1000, 2000);
  auto first = collectServerStats(prevIdle_, prevTotal_, src_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().CPUPercent, 0);
  EXPECT_EQ(first.value().MemTotal, 1000 * 1024);
  // Used is total minus available, 1000 - 250 KiB; the MemFree line plays no part.
  EXPECT_EQ(first.value().MemUsed, 750 * 1024);

  writeCPU(1050, 2200);  // deltaIdle 50 over deltaTotal 200
  auto second = collectServerStats(prevIdle_, prevTotal_, src_);
  ASSERT_TRUE(second.ok());
  // 150 of the 200 new ticks were not idle, hence 75 %.
  EXPECT_DOUBLE_EQ(second.value().CPUPercent, 75);
}

TEST_F(HostStatsTest, CountersGoingBackwardsGiveZeroAndBecomeTheBaseline) {
  writeCPU(1000, 2000);
  ASSERT_TRUE(collectServerStats(prevIdle_, prevTotal_, src_).ok());
  // 900 - 1000 wraps to nearly 2^64, far above the total's growth of 100; the result must still be
  // 0 rather than a nonsense percentage.
  writeCPU(900, 2100);  // idle decreased: the unsigned difference wraps
  auto wrapped = collectServerStats(prevIdle_, prevTotal_, src_);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(wrapped.value().CPUPercent, 0);
  writeCPU(900, 2100);  // total did not grow
  auto still = collectServerStats(prevIdle_, prevTotal_, src_);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.value().CPUPercent, 0);
  writeCPU(800, 1500);  // total shrank: 0, and the new counters are the baseline
  ASSERT_EQ(collectServerStats(prevIdle_, prevTotal_, src_).value().CPUPercent, 0);
  EXPECT_EQ(prevIdle_, 800u);
  EXPECT_EQ(prevTotal_, 1500u);
}

// Idle is the fourth counter plus the fifth, where present: "1 x 3 4 5" gives 4 + 5 = 9 idle and 1
// + 0 + 3 + 4 + 5 = 13 in total. The saturated counter is 2^64 - 1, so adding 1 brings the total
// to 0.
TEST(ReadCPUStatTest, FieldTable) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t idle, total;
  } cases[] = {
      {"cpu  1 2 3 4\n", true, 4, 10},                       // four numbers
      {"cpu 1 1 1 1 1 1 1 1 1 1 1000\n", true, 2, 10},       // eleventh ignored
      {"cpu  1 x 3 4 5\n", true, 9, 13},                     // not a number counts 0
      {"cpu  99999999999999999999999 0 0 1\n", true, 1, 0},  // saturates, then wraps
      {"cpu0 1 2 3 4\ncpu  5 5 5 5\n", true, 5, 20},         // per-cpu lines skipped
      {"intr 1 2\n", false, 0, 0},
      {"", false, 0, 0},
      {std::string(70000, 'a') + "\ncpu  1 2 3 4\n", false, 0, 0},  // over-long line stops
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    auto r = readCPUStat(in);
    // An assertion, since the lines below read either the error or the value; the cut keeps the
    // 70000-character case out of the failure message.
    ASSERT_EQ(r.ok(), c.ok) << c.text.substr(0, 40);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "cpu line not found in /proc/stat");
      continue;
    }
    EXPECT_EQ(r.value().idle, c.idle) << c.text;
    EXPECT_EQ(r.value().total, c.total) << c.text;
  }
}

// Values are multiplied by 1024 whether or not a "kB" suffix follows. A repeated MemTotal replaces
// the earlier one only while MemAvailable is still unknown, because reading ends once both are
// found.
TEST(ReadMemInfoTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    int64_t total, avail;
  } cases[] = {
      {"MemTotal: 4\n", true, 4096, 0},  // no MemAvailable: used equals total
      {"MemTotal: 8 kB\nMemAvailable: 2 kB\n", true, 8192, 2048},
      {"MemTotal: 8\nMemTotal: 16\n", true, 16384, 0},                     // later line wins
      {"MemAvailable: 2\nMemTotal: 8\nMemTotal: 16\n", true, 8192, 2048},  // stops once known
      {"MemFree: 3\n", false, 0, 0},
      {"MemTotal: abc\n", false, 0, 0},
      {"MemTotal: +8\nMemAvailable: -2\n", true, 8192, -2048},  // a sign either way
      {"MemTotal: +-8\n", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    auto r = readMemInfo(in);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "MemTotal not found in /proc/meminfo");
      continue;
    }
    EXPECT_EQ(r.value().totalBytes, c.total) << c.text;
    EXPECT_EQ(r.value().availBytes, c.avail) << c.text;
  }
}

TEST_F(HostStatsTest, UnreadableFilesGiveNoSample) {
  std::filesystem::remove(src_.statPath);
  EXPECT_FALSE(collectServerStats(prevIdle_, prevTotal_, src_).ok());
  // The failed CPU reading leaves the baseline untouched, so the next good sample still counts as
  // the first.
  EXPECT_EQ(prevTotal_, 0u);
  writeCPU(10, 20);
  std::filesystem::remove(src_.meminfoPath);
  EXPECT_FALSE(collectServerStats(prevIdle_, prevTotal_, src_).ok());
  // After such a failure the next CPU share covers only the time since the failed sample, not
  // since the last one returned.
  EXPECT_EQ(prevTotal_, 20u) << "the CPU baseline advances before memory is read";
}

// Needs a system that provides /proc, with a MemTotal line and a "cpu " line.
TEST(HostStatsRealTest, ReadsThisMachine) {
  uint64_t idle = 0, total = 0;
  auto s = collectServerStats(idle, total);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_GT(s.value().MemTotal, 0);
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace tallowmarch::hoststats
