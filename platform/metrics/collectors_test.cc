/*
 * Checks the parsers on fixed texts, then the collectors in two settings: a temporary directory
 * tree in place of /proc, where exact values are known, and the running process, where mostly
 * bounds can be asserted. byName turns a Collect result into a map, so the tests look families up
 * by name. The sample texts serve both the parser tests and the tree, so a number changed in one
 * of them must be changed in the expectations of both.
 */
#include "platform/metrics/collectors.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/collectors_internal.h"

namespace tallowmarch::metrics {
namespace {

namespace fs = std::filesystem;

// The command name holds a blank and parentheses of its own, so only a search for the last ')'
// finds where the fields begin.
const char kStat[] =
    "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194560 1000 0 0 0 "
    "250 150 0 0 20 0 7 0 123456 104857600 2560 18446744073709551615 1 1 0 0 0 "
    "0 0 0 0 0 0 0 "
    "17 3 0 0 0 0 0\n";

// The soft and hard limits for open files differ, so reading the wrong column would show.
const char kLimits[] =
    "Limit                     Soft Limit           Hard Limit           Units "
    "    \n"
    "Max cpu time              unlimited            unlimited            "
    "seconds   \n"
    "Max open files            1024                 1048576              files "
    "    \n"
    "Max address space         unlimited            unlimited            bytes "
    "    \n";

// A TcpExt pair comes first and other columns stand on both sides of the octets, so neither the
// first pair nor a fixed first column gives the right answer.
const char kNetstat[] =
    "TcpExt: SyncookiesSent SyncookiesRecv\n"
    "TcpExt: 0 0\n"
    "IpExt: InNoRoutes InOctets OutOctets InMcastOctets\n"
    "IpExt: 0 123456789 987654321 5\n";

TEST(ProcParseTest, Stat) {
  auto s = internal::ParseProcStat(kStat);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->utimeTicks, 250u);
  EXPECT_EQ(s->stimeTicks, 150u);
  EXPECT_EQ(s->startTicks, 123456u);
  EXPECT_EQ(s->vsizeBytes, 104857600u);
  EXPECT_EQ(s->rssPages, 2560);
  // Only four fields follow the parenthesis here, well short of the 22 needed.
  EXPECT_FALSE(internal::ParseProcStat("4242 (x) S 1 2 3").has_value());
  EXPECT_FALSE(internal::ParseProcStat("no parenthesis at all").has_value());
}

TEST(ProcParseTest, BootTimeLimitsNetstatThreads) {
  EXPECT_EQ(internal::ParseBootTime("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  EXPECT_FALSE(internal::ParseBootTime("cpu  1 2 3\n").has_value());

  EXPECT_EQ(internal::ParseSoftLimit(kLimits, "Max open files"), 1024.0);
  // The literal rounds to 2^64 just as the parser's cast does, so exact comparison holds.
  EXPECT_EQ(internal::ParseSoftLimit(kLimits, "Max address space"), 18446744073709551615.0);
  EXPECT_FALSE(internal::ParseSoftLimit(kLimits, "Max locked memory").has_value());
  // The row exists but its value is no number, unlike the case above, where the row is missing.
  EXPECT_FALSE(internal::ParseSoftLimit("Max open files  lots  lots\n", "Max open files"));

  auto net = internal::ParseNetstat(kNetstat);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->receivedBytes, 123456789.0);
  EXPECT_EQ(net->sentBytes, 987654321.0);
  EXPECT_FALSE(internal::ParseNetstat("TcpExt: A\nTcpExt: 1\n").has_value());
  // Two names against one value: the rows cannot be paired.
  EXPECT_FALSE(internal::ParseNetstat("IpExt: InOctets OutOctets\nIpExt: 1\n").has_value());

  EXPECT_EQ(internal::ParseThreads("Name:\tx\nThreads:\t12\nSigQ:\t0/1\n"), 12);
  EXPECT_FALSE(internal::ParseThreads("Name:\tx\n").has_value());
}

// A failed Collect is recorded as a test failure and gives an empty map, so value() is not called
// on an error. Families sharing a name would collapse into one entry.
std::map<std::string, Family> byName(const Collector& c) {
  auto r = c.Collect();
  EXPECT_TRUE(r.ok());
  std::map<std::string, Family> out;
  if (!r.ok()) return out;
  for (const Family& f : r.value()) out[f.name] = f;
  return out;
}

class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("metrics-proc-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "self");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // collector then reads the full text.
    std::ofstream(dir_ / rel) << text;
  }
  fs::path dir_;
};

TEST_F(ProcFixture, UnreadableSourcesLeaveTheirFamiliesOut) {
  // The tree holds nothing but an empty "self", so every source fails, yet Collect still succeeds.
  auto empty = byName(*NewProcessCollector(dir_.string()));
  EXPECT_TRUE(empty.empty());

  write("self/stat", kStat);
  write("self/limits", kLimits);
  fs::create_directories(dir_ / "self/fd");
  for (int i = 0; i < 3; ++i) write("self/fd/" + std::to_string(i), "");
  // No /proc/stat (so no boot time) and no netstat.
  auto fams = byName(*NewProcessCollector(dir_.string()));
  // Tick rate and page size are asked of the machine, as the collector does, so the expectations
  // hold on any configuration. The 400 below is 250 + 150 ticks from kStat.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 400 / tick},
      {"process_open_fds", 3},
      {"process_max_fds", 1024},
      {"process_virtual_memory_bytes", 104857600},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_resident_memory_bytes", 2560 * page},
  };
  // Equal sizes, together with the lookup of each wanted name, prove that no other family is
  // present.
  ASSERT_EQ(fams.size(), want.size());
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(fams.contains(name)) << name;
    ASSERT_EQ(fams[name].samples.size(), 1u);
    EXPECT_DOUBLE_EQ(fams[name].samples[0].value, value) << name;
  }
  EXPECT_EQ(fams["process_cpu_seconds_total"].type, MetricType::kCounter);

  // With the two missing sources added, all nine families appear.
  write("stat", "cpu 1 2 3\nbtime 1700000000\n");
  write("self/net/netstat", kNetstat);
  fams = byName(*NewProcessCollector(dir_.string()));
  EXPECT_EQ(fams.size(), 9u);
  EXPECT_DOUBLE_EQ(fams["process_start_time_seconds"].samples[0].value, 1700000000 + 123456 / tick);
  EXPECT_EQ(fams["process_network_receive_bytes_total"].samples[0].value, 123456789);
  EXPECT_EQ(fams["process_network_transmit_bytes_total"].type, MetricType::kCounter);
}

TEST(ProcessCollectorTest, ReadsThisProcess) {
  auto fams = byName(*NewProcessCollector());
  for (const std::string& name : NewProcessCollector()->Describe()) {
    EXPECT_TRUE(fams.contains(name)) << name;
  }
  // Counts on standard input, output and error being open.
  EXPECT_GE(fams["process_open_fds"].samples[0].value, 3);
  EXPECT_GT(fams["process_resident_memory_bytes"].samples[0].value, 0);
  const double now = static_cast<double>(std::time(nullptr));
  const double start = fams["process_start_time_seconds"].samples[0].value;
  // The second of slack allows for clock and boot time being whole seconds. The lower bound
  // assumes that the test process is less than an hour old.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
}

TEST(RuntimeCollectorTest, ThreadsAllocatorAndBuildInfo) {
  std::atomic<bool> stop{false};
  // The extra thread spins until told to stop, so at least two threads exist while Collect reads
  // the count.
  std::thread extra([&] {
    while (!stop) std::this_thread::yield();
  });
  auto fams = byName(*NewRuntimeCollector());
  // The thread is joined before any ASSERT, since returning early with a joinable std::thread
  // would end the program.
  stop = true;
  extra.join();

  for (const std::string& name : NewRuntimeCollector()->Describe()) {
    EXPECT_TRUE(fams.contains(name)) << name;
  }
  EXPECT_GE(fams["process_threads"].samples[0].value, 2);
  const Family& info = fams["tallowmarch_build_info"];
  ASSERT_EQ(info.samples.size(), 1u);
  EXPECT_EQ(info.samples[0].value, 1);
  std::map<std::string, std::string> labels;
  for (const LabelPair& l : info.samples[0].labels) labels[l.name] = l.value;
  // libstdcxx_version is not checked, because it is empty with another standard library.
  EXPECT_FALSE(labels["compiler"].empty());
  EXPECT_FALSE(labels["compiler_version"].empty());
  EXPECT_EQ(labels["cxx_standard"], std::to_string(__cplusplus));
  EXPECT_FALSE(labels["libc_version"].empty());
  EXPECT_FALSE(labels["protobuf_version"].empty());
  EXPECT_FALSE(labels["zlib_version"].empty());

  // Without /proc, only the thread count goes.
  auto none = byName(*NewRuntimeCollector("/nonexistent-proc"));
  EXPECT_FALSE(none.contains("process_threads"));
  EXPECT_TRUE(none.contains("malloc_allocated_bytes"));
}

}  // namespace
}  // namespace tallowmarch::metrics
