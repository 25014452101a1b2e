#include "agent/collectors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/file.h"
#include "tests/support/paths.h"

namespace tallowmarch::agent {
namespace {

namespace fs = std::filesystem;

const std::string kTestData = tallowmarch::testsupport::SourceDir() + "/agent/testdata";

// A fresh directory tree for fixture files, removed at the end of the test.
class FixtureDir {
 public:
  FixtureDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer. It returns a
    // pointer into that buffer, which dir_ copies before tmpl goes away.
    std::string tmpl = (fs::temp_directory_path() / "agent-fixture-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~FixtureDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which would
    // end the process from a destructor.
    fs::remove_all(dir_, ec);
  }
  // Writes a file below the directory, creating its parents.
  void Write(const std::string& rel, const std::string& text) const {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // a reader opens it. An existing file is truncated, which lets CollectorTest swap in a second
    // proc/stat.
    std::ofstream(p) << text;
  }
  std::string Path(const std::string& rel = "") const { return dir_ + "/" + rel; }

 private:
  std::string dir_;
};

// Both samples share the columns user, nice, system, idle, iowait and so on. Between them user
// grows by 300, system by 100 and idle by 500. The cpu0 lines carry half the values, so a parser
// that took one of them instead of the summary line would show up in the totals.
constexpr char kProcStat1[] =
    "cpu  1000 20 300 8000 100 10 5 0 0 0\n"
    "cpu0 500 10 150 4000 50 5 2 0 0 0\n"
    "intr 12345\n";
constexpr char kProcStat2[] =
    "cpu  1300 20 400 8500 100 10 5 0 0 0\n"
    "cpu0 650 10 200 4250 50 5 2 0 0 0\n";

TEST(CPUTest, PercentBetweenSamples) {
  auto a = ParseCPUStat(kProcStat1);
  auto b = ParseCPUStat(kProcStat2);
  ASSERT_TRUE(a && b);
  // Idle time includes iowait: 8000 + 100. The total is the sum of the whole row: 1000 + 20 + 300
  // + 8000 + 100 + 10 + 5 = 9435.
  EXPECT_EQ(a->idle, 8100u);
  EXPECT_EQ(a->total, 9435u);
  // 900 jiffies passed, 500 of them idle.
  EXPECT_NEAR(*CPUPercentBetween(*a, *b), 100.0 * 400 / 900, 1e-9);

  // Each pair, written as idle then total, has no meaningful percentage. The second would divide
  // by zero. In the third the total grows by 65 while idle drops by 100, which would give 165 busy
  // jiffies out of 65.
  struct Case {
    const char* name;
    CPUTimes prev, cur;
  } cases[] = {
      {"counters went backwards (wrap or reset)", {8100, 9435}, {100, 200}},
      {"nothing moved", {8100, 9435}, {8100, 9435}},
      {"idle backwards", {8100, 9435}, {8000, 9500}},
  };
  for (const Case& c : cases) EXPECT_FALSE(CPUPercentBetween(c.prev, c.cur)) << c.name;

  EXPECT_FALSE(ParseCPUStat("intr 1 2 3\n"));
  EXPECT_FALSE(ParseCPUStat("cpu  1 2 x 4\n"));
  EXPECT_FALSE(ParseCPUStat(""));
  // An old kernel with only four columns.
  EXPECT_EQ(ParseCPUStat("cpu 1 2 3 4\n")->total, 10u);
}

TEST(MemInfoTest, UsedIsTotalMinusAvailable) {
  auto m = ParseMemInfo(
      "MemTotal:        8048576 kB\nMemFree:          512000 kB\n"
      "MemAvailable:    6000000 kB\nBuffers:          100000 kB\nCached:  1000000 kB\n");
  ASSERT_TRUE(m);
  // The file counts in units of 1024 bytes and the results are in bytes. The LL suffix matters:
  // 8048576 * 1024 does not fit in a 32-bit int.
  EXPECT_EQ(m->total, 8048576LL * 1024);
  EXPECT_EQ(m->available, 6000000LL * 1024);
  EXPECT_EQ(m->used, (8048576LL - 6000000) * 1024);

  // Kernels before 3.14 have no MemAvailable.
  auto old = ParseMemInfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\n");
  ASSERT_TRUE(old);
  // The fallback adds free, buffers and cached memory: 100 + 50 + 200 = 350 kB available, which
  // leaves 650 of the 1000 kB as used.
  EXPECT_EQ(old->available, 350 * 1024);
  EXPECT_EQ(old->used, 650 * 1024);

  // Without MemTotal nothing can be derived, so there is no result at all, not a partly filled
  // one.
  EXPECT_FALSE(ParseMemInfo("MemFree: 100 kB\n"));
  EXPECT_FALSE(ParseMemInfo("garbage"));
}

TEST(UptimeTest, WholeSeconds) {
  EXPECT_EQ(ParseUptime("350735.47 234388.90\n"), 350735);
  // The fraction is cut off, not rounded, so 0.99 gives 0.
  EXPECT_EQ(ParseUptime("0.99 0.5"), 0);
  EXPECT_FALSE(ParseUptime(""));
  EXPECT_FALSE(ParseUptime("abc def"));
}

// The first number after the colon is received bytes and the ninth is sent bytes. The wlan0 row
// has no space after its colon, so splitting on blanks alone would glue the name to the first
// counter.
constexpr char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo: 9999999   1000    0    0    0     0          0         0  9999999    1000    0    "
    "0    0     0       0          0\n"
    "  eth0: 1000      10      0    0    0     0          0         0  2000      20      0    "
    "0    0     0       0          0\n"
    " wlan0:500 5 0 0 0 0 0 0 700 7 0 0 0 0 0 0\n";

TEST(NetDevTest, SumsEveryInterfaceButLoopback) {
  auto ifaces = ParseNetDev(kNetDev);
  ASSERT_TRUE(ifaces);
  EXPECT_EQ(ifaces->size(), 2u);
  EXPECT_EQ(ifaces->count("lo"), 0u);
  EXPECT_EQ(ifaces->at("eth0").rx, 1000u);
  EXPECT_EQ(ifaces->at("wlan0").tx, 700u);

  NetTotals t;
  t.Update(*ifaces);
  // Received is 1000 + 500 and sent is 2000 + 700. Loopback's 9999999 would swamp both sums if it
  // were let in.
  EXPECT_EQ(t.rx(), 1500u);
  EXPECT_EQ(t.tx(), 2700u);

  EXPECT_FALSE(ParseNetDev("not a table\n"));
  // Only loopback: a table, but nothing to sum.
  auto onlyLo = ParseNetDev(std::string(kNetDev).substr(0, std::string(kNetDev).find("  eth0")));
  ASSERT_TRUE(onlyLo);
  EXPECT_TRUE(onlyLo->empty());
}

TEST(NetDevTest, CountersThatWrapOrResetKeepTheTotalsClimbing) {
  // One NetTotals lives through the whole test, because each Update is judged against the counters
  // it saw last for the same interface. The variable want tracks the expected received total step
  // by step.
  NetTotals t;
  t.Update({{"eth0", {4294967000u, 100}}});
  uint64_t want = 4294967000u;
  EXPECT_EQ(t.rx(), want);
  // A 32-bit counter wrapped: 296 bytes to the top, then 704 more.
  t.Update({{"eth0", {704, 200}}});
  want += 1000;
  EXPECT_EQ(t.rx(), want);
  EXPECT_EQ(t.tx(), 200u);
  // Growth past the 32-bit range adds the plain difference. It also sets up the next step: a
  // previous value above 4294967295 cannot have come from a 32-bit counter, so a drop from there
  // is no wrap.
  t.Update({{"eth0", {5000000000ull, 300}}});
  want += 5000000000ull - 704;
  EXPECT_EQ(t.rx(), want);
  // A 64-bit counter going backwards is a reset (driver reload): the new value is new traffic.
  t.Update({{"eth0", {50, 350}}});
  want += 50;
  EXPECT_EQ(t.rx(), want);
  EXPECT_EQ(t.tx(), 350u);
  // An interface that appears later adds what it has; one that goes keeps what was counted.
  t.Update({{"eth0", {60, 350}}, {"wg0", {7, 8}}});
  want += 10 + 7;
  EXPECT_EQ(t.rx(), want);
  // eth0 is gone from this update, yet its bytes stay in the total. Only wg0 adds to it, 17 - 7 =
  // 10.
  t.Update({{"wg0", {17, 8}}});
  want += 10;
  EXPECT_EQ(t.rx(), want);
}

TEST(TemperatureTest, HighestSensorHwmonFirst) {
  FixtureDir d;
  d.Write("hwmon/hwmon0/temp1_input", "45000\n");
  d.Write("hwmon/hwmon0/temp1_label", "Package\n");
  d.Write("hwmon/hwmon1/temp2_input", "61500\n");
  d.Write("hwmon/hwmon1/temp3_input", "garbage\n");
  d.Write("hwmon/hwmon1/temp3_crit", "99000\n");
  d.Write("thermal/thermal_zone0/temp", "80000\n");
  // Sensor files hold thousandths of a degree, so 61500 reads as 61.5. The thermal zone at 80000
  // loses although it is hotter, because zones count only when hwmon yields nothing. The
  // unreadable temp3_input is skipped, and temp3_crit is a limit, not a reading.
  EXPECT_EQ(ReadTemperature(d.Path("hwmon"), d.Path("thermal")), 61.5);

  FixtureDir zonesOnly;
  // A hwmon chip with a name but no temperature input must not block the fallback to the thermal
  // zones.
  zonesOnly.Write("hwmon/hwmon0/name", "acpitz\n");
  zonesOnly.Write("thermal/thermal_zone0/temp", "42000\n");
  zonesOnly.Write("thermal/thermal_zone1/temp", "47125\n");
  zonesOnly.Write("thermal/cooling_device0/cur_state", "0\n");
  EXPECT_EQ(ReadTemperature(zonesOnly.Path("hwmon"), zonesOnly.Path("thermal")), 47.125);
}

TEST(TemperatureTest, MachineWithoutSensorsHasNone) {
  FixtureDir d;
  d.Write("hwmon/hwmon0/name", "nct6775\n");
  d.Write("thermal/cooling_device0/cur_state", "0\n");
  EXPECT_FALSE(ReadTemperature(d.Path("hwmon"), d.Path("thermal")));
  // Directories that do not exist are treated like directories without sensors.
  EXPECT_FALSE(ReadTemperature(d.Path("missing"), d.Path("missing")));
}

TEST(DiskTest, MatchesStatvfs) {
  auto d = ReadDisk("/");
  ASSERT_TRUE(d.ok()) << d.error().message();
  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  // Only the size is compared exactly. Used and free space can change between the two calls, so
  // they are merely held to the total.
  EXPECT_EQ(d.value().total, static_cast<int64_t>(st.f_blocks * st.f_frsize));
  EXPECT_GT(d.value().total, 0);
  EXPECT_LE(d.value().used, d.value().total);
  EXPECT_LE(d.value().free, d.value().total);

  auto missing = ReadDisk("/no/such/mount");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("/no/such/mount"), std::string::npos);
}

// The file must exist in testdata, since the result is dereferenced as is.
std::string fixture(const std::string& name) { return *ReadFile(kTestData + "/" + name); }

TEST(SmartTest, ParsesHealthyFailingAndNVMeDisks) {
  auto ok = ParseSmartctl(fixture("smartctl_healthy.json"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Passed);
  EXPECT_EQ(ok->Temperature, 34);
  EXPECT_EQ(ok->ReallocatedSectors, 0);
  EXPECT_EQ(ok->PowerOnHours, 21034);
  EXPECT_EQ(ok->WearLevel, 3);

  auto bad = ParseSmartctl(fixture("smartctl_failing.json"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Passed);
  EXPECT_EQ(bad->ReallocatedSectors, 3912);
  EXPECT_EQ(bad->PowerOnHours, 52110);
  EXPECT_EQ(bad->Temperature, 47);
  EXPECT_FALSE(bad->WearLevel);

  auto nvme = ParseSmartctl(fixture("smartctl_nvme.json"));
  ASSERT_TRUE(nvme);
  EXPECT_TRUE(nvme->Passed);
  EXPECT_EQ(nvme->WearLevel, 4);
  EXPECT_EQ(nvme->ReallocatedSectors, 0);

  // No verdict, no readings: nothing is made up.
  EXPECT_FALSE(ParseSmartctl(fixture("smartctl_no_device.json")));
  EXPECT_FALSE(ParseSmartctl("smartctl: command line error"));
  EXPECT_FALSE(ParseSmartctl(""));
  // The verdict must be a JSON boolean. A string does not count, and with no other reading beside
  // it there is no result.
  EXPECT_FALSE(ParseSmartctl(R"({"smart_status":{"passed":"yes"}})"));
}

TEST(SmartTest, RunsTheToolWithoutAShell) {
  std::string fake = kTestData + "/fake_smartctl";
  // The JSON path is passed as the device name, so each call selects the result it wants from the
  // same fake tool.
  auto ok = RunSmartctl(fake, kTestData + "/smartctl_healthy.json", std::chrono::seconds(10));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Passed);
  // smartctl exits with the "failing" bit set; the output still counts.
  auto bad = RunSmartctl(fake, kTestData + "/smartctl_failing.json", std::chrono::seconds(10));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->Passed);
  // A device name is one argument, never shell text.
  EXPECT_FALSE(RunSmartctl(fake, "/dev/sda; touch /tmp/agent-pwned", std::chrono::seconds(10)));
  // A shell would have split the name at the semicolon and created this file.
  EXPECT_FALSE(fs::exists("/tmp/agent-pwned"));

  EXPECT_FALSE(RunSmartctl("/nonexistent/smartctl", "/dev/sda", std::chrono::seconds(10)));
  EXPECT_FALSE(RunSmartctl("tallowmarch-no-such-smartctl", "/dev/sda", std::chrono::seconds(10)));
}

TEST(SmartTest, StuckToolIsCutOff) {
  FixtureDir d;
  // With exec, sleep takes the place of the shell, so the process that was started is the one that
  // hangs and ending it leaves no child behind. The file also needs the execute bit, which a plain
  // write does not give.
  d.Write("smartctl", "#!/bin/sh\nexec sleep 30\n");
  ::chmod(d.Path("smartctl").c_str(), 0755);
  EXPECT_FALSE(RunSmartctl(d.Path("smartctl"), "/dev/sda", std::chrono::milliseconds(200)));
}

TEST(RouteTest, DefaultRouteWithLowestMetric) {
  constexpr char kRoute[] =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0000\t0\t0\t1\t00000000\t0\t0\t0\n";  // not up
  // eth0 wins with metric 100 against 600 for wlan0. The tun0 row has the lowest metric, 1, but
  // its flags lack the up bit, and the third row has a nonzero destination, so it is no default
  // route.
  EXPECT_EQ(ParseDefaultRouteInterface(kRoute), "eth0");
  EXPECT_EQ(ParseDefaultRouteInterface("Iface\tDestination\n"), "");
  EXPECT_EQ(InterfaceIPv4("lo"), "127.0.0.1");
  EXPECT_EQ(InterfaceIPv4("no-such-iface0"), "");
}

TEST(CollectorTest, SamplesFixtureProc) {
  FixtureDir d;
  d.Write("proc/stat", kProcStat1);
  d.Write("proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  d.Write("proc/uptime", "12.5 3.0\n");
  d.Write("proc/net/dev", kNetDev);
  d.Write("sys/class/hwmon/hwmon0/temp1_input", "50000\n");
  Sources src;
  src.procDir = d.Path("proc");
  src.sysDir = d.Path("sys");
  src.mount = "/";
  src.smartctl = kTestData + "/fake_smartctl";
  src.smartDevice = kTestData + "/smartctl_failing.json";
  // The same Collector must serve both calls below, because it keeps the CPU times of the first
  // for the second.
  Collector c(src);

  models::AgentMetrics first;
  c.Collect(&first, /*smart=*/true);
  EXPECT_FALSE(first.CPUPercent) << "the first figure needs two samples";
  EXPECT_EQ(first.MemoryTotal, 2048 * 1024);
  EXPECT_EQ(first.MemoryUsed, 1024 * 1024);
  // The fixture has no MemFree line, so this figure cannot come from one. It matches the 1024 kB
  // available.
  EXPECT_EQ(first.MemoryFree, 1024 * 1024);
  EXPECT_EQ(first.Uptime, 12);
  EXPECT_EQ(first.NetworkRX, 1500);
  EXPECT_EQ(first.Temperature, 50.0);
  // The mount is the real root, whose size varies by machine, so only its presence is checked.
  EXPECT_TRUE(first.HDDTotal);
  ASSERT_TRUE(first.Smart);
  EXPECT_FALSE(first.Smart->Passed);

  d.Write("proc/stat", kProcStat2);
  models::AgentMetrics second;
  c.Collect(&second, /*smart=*/false);
  ASSERT_TRUE(second.CPUPercent);
  // This is the 400 busy jiffies out of 900 from the two samples, as a percentage.
  EXPECT_NEAR(*second.CPUPercent, 44.444, 0.01);
  EXPECT_FALSE(second.Smart) << "smartctl not allowed";

  // A machine whose /proc lacks everything gives absent values, not zeros.
  FixtureDir empty;
  Sources none;
  none.procDir = empty.Path("proc");
  none.sysDir = empty.Path("sys");
  none.mount = empty.Path("no-mount");
  none.smartctl = "/nonexistent/smartctl";
  none.smartDevice = "/dev/sda";
  Collector bare(none);
  models::AgentMetrics m;
  bare.Collect(&m, /*smart=*/true);
  // The first call never has a CPU figure, so only a second one shows that the missing stat file
  // is what keeps it absent.
  bare.Collect(&m, /*smart=*/true);
  EXPECT_FALSE(m.CPUPercent || m.MemoryTotal || m.HDDTotal || m.Uptime || m.NetworkRX ||
               m.Temperature || m.Smart);
}

}  // namespace
}  // namespace tallowmarch::agent
