#include "server/prometheus/metrics/gauges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/scrape.h"
#include "platform/metrics/testing/read_exposition.h"
#include "server/models/models.h"
#include "tests/support/paths.h"

namespace tallowmarch::prometheus {
namespace {

// The registry is process-wide, so every test reports under host names of its
// own.

const char* const kFamilies[] = {
    "tallowmarch_agent_online",       "tallowmarch_cpu_percent",
    "tallowmarch_disk_total_bytes",   "tallowmarch_disk_used_bytes",
    "tallowmarch_memory_total_bytes", "tallowmarch_memory_used_bytes",
    "tallowmarch_uptime_seconds",
};

// A status other than 200 is recorded as a failure, but the body is still returned, so the
// caller's own checks run as well.
std::string scrapeText() {
  http::Response r = metrics::ScrapeHandler()(metrics::testing::MakeRequest());
  EXPECT_EQ(r.status, 200);
  return r.body;
}

// The families beyond the seven: last seen and the readings the seven leave out.
const char* const kReadingFamilies[] = {
    "tallowmarch_agent_last_seen_timestamp_seconds",
    "tallowmarch_temperature_celsius",
    "tallowmarch_network_receive_bytes",
    "tallowmarch_network_transmit_bytes",
    "tallowmarch_smart_passed",
    "tallowmarch_smart_temperature_celsius",
    "tallowmarch_smart_reallocated_sectors",
    "tallowmarch_smart_power_on_seconds",
    "tallowmarch_smart_wear_level",
};

// Comparing a std::string with the array entries compares their characters, not pointers, so names
// taken from parsed text match.
bool isReadingFamily(const std::string& name) {
  return std::find(std::begin(kReadingFamilies), std::end(kReadingFamilies), name) !=
         std::end(kReadingFamilies);
}

// Family name -> value, for the agent's series of the seven families (readings too with
// withReadings).
std::map<std::string, double> seriesOf(const std::string& agent, bool withReadings = false) {
  std::map<std::string, double> out;
  for (const metrics::Family& f : metrics::testing::ParseText(scrapeText())) {
    // The build information family shares the prefix but is not kept per agent, so it must be
    // skipped before the label checks below.
    if (!f.name.starts_with("tallowmarch_") || f.name == "tallowmarch_build_info") continue;
    if (!withReadings && isReadingFamily(f.name)) continue;
    for (const metrics::Sample& s : f.samples) {
      // The label checks run on the series of every agent in the registry, not just the one asked
      // for, so a badly labelled series left by another test shows up here too.
      EXPECT_EQ(s.labels.size(), 1u) << f.name;
      EXPECT_EQ(s.labels[0].name, "agent") << f.name;
      if (s.labels[0].value == agent) out[f.name] = s.value;
    }
  }
  return out;
}

// getline drops the newline and yields no empty last entry for text that ends in one, so callers
// can compare complete lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The smallest report the tests use: the optional fields stay empty, so an update from it touches
// no value gauge.
models::AgentMetrics report(const std::string& host, const std::string& status) {
  models::AgentMetrics m;
  m.Hostname = host;
  m.Status = status;
  return m;
}

// The values differ from one another, so a gauge fed from the wrong field shows. Free memory (7)
// and free disk (8) are filled in although no gauge mirrors them, and the SMART block stays empty.
models::AgentMetrics fullReport(const std::string& host) {
  models::AgentMetrics m = report(host, "online");
  m.CPUPercent = 12.5;
  m.MemoryUsed = 1000;
  m.MemoryFree = 7;
  m.MemoryTotal = 4000;
  m.HDDUsed = 50;
  m.HDDFree = 8;
  m.HDDTotal = 200;
  m.Uptime = 3600;
  m.NetworkRX = 9;
  m.NetworkTX = 10;
  m.Temperature = 45;
  return m;
}

// Three reports for one host build on each other: status alone, then CPU, then uptime with a new
// status. Each expected map holds what the earlier reports left behind.
TEST(UpdateTest, AbsentFieldsLeaveTheirGauges) {
  RegisterGauges();
  Update(report("partial-agent", "online"));
  EXPECT_EQ(seriesOf("partial-agent"),
            (std::map<std::string, double>{{"tallowmarch_agent_online", 1}}));

  models::AgentMetrics withCPU = report("partial-agent", "online");
  withCPU.CPUPercent = 37.25;
  Update(withCPU);
  EXPECT_EQ(seriesOf("partial-agent"),
            (std::map<std::string, double>{{"tallowmarch_agent_online", 1},
                                           {"tallowmarch_cpu_percent", 37.25}}));

  // Absent and JSON null both arrive as an empty optional: the CPU gauge keeps
  // its value, the online gauge follows the new status.
  models::AgentMetrics later = report("partial-agent", "offline");
  // Uptime is the one value this report carries, so its series appears now while CPU must still
  // read 37.25 from the report before.
  later.Uptime = 60;
  Update(later);
  EXPECT_EQ(seriesOf("partial-agent"),
            (std::map<std::string, double>{{"tallowmarch_agent_online", 0},
                                           {"tallowmarch_cpu_percent", 37.25},
                                           {"tallowmarch_uptime_seconds", 60}}));
}

// The status is compared byte for byte, with no trimming and no case folding: a leading space, a
// trailing newline or a capital letter each give 0.
TEST(UpdateTest, OnlineOnlyForTheExactBytes) {
  struct Case {
    const char* status;
    double want;
  } cases[] = {
      {"online", 1},  {"Online", 0}, {"ONLINE", 0},  {" online", 0},
      {"online ", 0}, {"", 0},       {"offline", 0}, {"online\n", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A host of its own for each case keeps one case's value from standing in for the next.
    const std::string host = "status-agent-" + std::to_string(i++);
    Update(report(host, c.status));
    // The expected map has an entry even when the value is 0: an agent that is not online has a
    // series reading 0, not a missing one.
    EXPECT_EQ(seriesOf(host), (std::map<std::string, double>{{"tallowmarch_agent_online", c.want}}))
        << "status \"" << c.status << "\"";
  }
  // The gauge follows each report, both ways.
  Update(report("status-agent-0", "Online"));
  // The first case left this host at 1, so these two reports take the gauge from 1 to 0 and back.
  EXPECT_EQ(seriesOf("status-agent-0")["tallowmarch_agent_online"], 0);
  Update(report("status-agent-0", "online"));
  EXPECT_EQ(seriesOf("status-agent-0")["tallowmarch_agent_online"], 1);
}

TEST(UpdateTest, IntegersBecomeTheNearestDouble) {
  models::AgentMetrics m = report("big-agent", "online");
  // 2^53 + 1 is 9007199254740993, halfway between two doubles. The tie goes to the even one,
  // 9007199254740992, which is the value expected in the text.
  m.MemoryUsed = (int64_t{1} << 53) + 1;
  // 2^63 - 1 has no exact double and rounds up to 2^63, printed with the shortest digits that read
  // back the same, 9.223372036854776e+18.
  m.MemoryTotal = std::numeric_limits<int64_t>::max();
  // Negative numbers and zero are mirrored as they come, without clamping; a 0 that was reported
  // is a value, unlike an empty field.
  m.HDDUsed = -5;
  m.HDDTotal = 0;
  // The smallest int64 is -2^63, which a double holds exactly, so it prints the same digits as the
  // maximum above with a minus sign.
  m.Uptime = std::numeric_limits<int64_t>::min();
  m.CPUPercent = 0.1;
  Update(m);
  // Raw lines are compared here instead of parsed values, so the number format is checked along
  // with the rounding.
  const std::vector<std::string> got = lines(scrapeText());
  for (const char* want : {
           "tallowmarch_memory_used_bytes{agent=\"big-agent\"} "
           "9.007199254740992e+15",
           "tallowmarch_memory_total_bytes{agent=\"big-agent\"} "
           "9.223372036854776e+18",
           "tallowmarch_disk_used_bytes{agent=\"big-agent\"} -5",
           "tallowmarch_disk_total_bytes{agent=\"big-agent\"} 0",
           "tallowmarch_uptime_seconds{agent=\"big-agent\"} "
           "-9.223372036854776e+18",
           "tallowmarch_cpu_percent{agent=\"big-agent\"} 0.1",
       }) {
    EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want;
  }
}

TEST(UpdateTest, FamiliesCarryTheirHelpTypeAndOnlyTheMirroredFields) {
  // A family shows in the text once it has a series, so this report with every mirrored field set
  // brings out all seven even when the test runs alone.
  Update(fullReport("full-agent"));
  const std::string text = scrapeText();
  const std::vector<std::string> got = lines(text);
  const char* const want[] = {
      "# HELP tallowmarch_cpu_percent Pourcentage CPU de l'agent",
      "# HELP tallowmarch_memory_used_bytes RAM utilisée en octets",
      "# HELP tallowmarch_memory_total_bytes RAM totale en octets",
      "# HELP tallowmarch_disk_used_bytes Disque utilisé en octets",
      "# HELP tallowmarch_disk_total_bytes Disque total en octets",
      "# HELP tallowmarch_uptime_seconds Uptime de l'agent en secondes",
      "# HELP tallowmarch_agent_online 1 si l'agent est en ligne, 0 sinon",
  };
  for (const char* line : want) {
    EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line;
  }
  for (const char* family : kFamilies) {
    // The type is compared as a whole line, so a family exported under another type, or with text
    // after it, does not match.
    const std::string type = std::string("# TYPE ") + family + " gauge";
    EXPECT_NE(std::find(got.begin(), got.end(), type), got.end()) << type;
  }
  EXPECT_EQ(seriesOf("full-agent"), (std::map<std::string, double>{
                                        {"tallowmarch_agent_online", 1},
                                        {"tallowmarch_cpu_percent", 12.5},
                                        {"tallowmarch_disk_total_bytes", 200},
                                        {"tallowmarch_disk_used_bytes", 50},
                                        {"tallowmarch_memory_total_bytes", 4000},
                                        {"tallowmarch_memory_used_bytes", 1000},
                                        {"tallowmarch_uptime_seconds", 3600},
                                    }));
  // Free memory and free disk are not exported; network, temperature and SMART
  // readings only in their own families.
  for (const std::string& line : got) {
    // Skips the HELP and TYPE lines, which start with a hash, and families from outside the
    // exporter such as the process ones.
    if (!line.starts_with("tallowmarch_")) continue;
    // The family name ends at the brace that opens the labels; a line without one is taken whole,
    // since find then returns npos.
    const std::string name = line.substr(0, line.find('{'));
    EXPECT_TRUE(name == "tallowmarch_build_info" || isReadingFamily(name) ||
                std::find(std::begin(kFamilies), std::end(kFamilies), name) != std::end(kFamilies))
        << line;
  }
}

TEST(UpdateTest, ReadingFamiliesFollowTheRulesOfTheSeven) {
  const std::string host = "readings-agent";
  models::AgentMetrics first = report(host, "online");
  // Passing the time explicitly makes the last-seen value predictable.
  Update(first, 1700000000);
  // Only the last-seen gauge besides the online one: nothing else was reported.
  EXPECT_EQ(
      seriesOf(host, /*withReadings=*/true),
      (std::map<std::string, double>{{"tallowmarch_agent_last_seen_timestamp_seconds", 1700000000},
                                     {"tallowmarch_agent_online", 1}}));

  models::AgentMetrics full = report(host, "online");
  full.Temperature = 41.5;
  // 2^40 is 1099511627776, beyond 32 bits but still exact as a double.
  full.NetworkRX = int64_t{1} << 40;
  full.NetworkTX = 77;
  // The values are positional: passed, temperature, reallocated sectors, power-on hours and wear
  // level. The hours are exported as seconds, so 12000 becomes 43200000.
  full.Smart = models::SmartMetrics{true, 38, 2, 12000, 5};
  Update(full, 1700000010);
  const std::map<std::string, double> all = {
      {"tallowmarch_agent_last_seen_timestamp_seconds", 1700000010},
      {"tallowmarch_agent_online", 1},
      {"tallowmarch_temperature_celsius", 41.5},
      {"tallowmarch_network_receive_bytes", 1099511627776.0},
      {"tallowmarch_network_transmit_bytes", 77},
      {"tallowmarch_smart_passed", 1},
      {"tallowmarch_smart_temperature_celsius", 38},
      {"tallowmarch_smart_reallocated_sectors", 2},
      {"tallowmarch_smart_power_on_seconds", 12000.0 * 3600},
      {"tallowmarch_smart_wear_level", 5},
  };
  EXPECT_EQ(seriesOf(host, true), all);

  // Absent readings and an absent "smart" block leave the gauges; a block with only
  // "passed" false sets that gauge alone.
  Update(report(host, "offline"), 1700000020);
  // The bare report just before is not checked on its own: a reading it had cleared would be
  // missing from the final comparison, where only its time has been overwritten.
  models::AgentMetrics failed = report(host, "offline");
  // This block is present but its readings are empty, so the passed gauge drops from 1 to 0 while
  // the temperature stays at 38 and the wear level at 5.
  failed.Smart = models::SmartMetrics{};
  Update(failed, 1700000030);
  std::map<std::string, double> want = all;
  want["tallowmarch_agent_last_seen_timestamp_seconds"] = 1700000030;
  want["tallowmarch_agent_online"] = 0;
  want["tallowmarch_smart_passed"] = 0;
  EXPECT_EQ(seriesOf(host, true), want);

  // Without a time, the server's clock at the call.
  const double before = static_cast<double>(std::time(nullptr));
  Update(report(host, "online"));
  const double seen = seriesOf(host, true)["tallowmarch_agent_last_seen_timestamp_seconds"];
  // The earlier time is in whole seconds, so an update within the same second gives equality. The
  // five seconds above it leave room for a slow machine.
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, before + 5);

  const std::string text = scrapeText();
  for (const char* family : kReadingFamilies) {
    // The newline after the type pins it to exactly gauge, and the space after the name in the
    // HELP search pins the full name while leaving the help text free.
    EXPECT_NE(text.find(std::string("# TYPE ") + family + " gauge\n"), std::string::npos) << family;
    EXPECT_NE(text.find(std::string("# HELP ") + family + " "), std::string::npos) << family;
  }
}

// The host name holds a real quote, backslash and newline. In the text each becomes a
// two-character escape, so the sample stays on one line; a raw newline would split it and the
// search would fail.
TEST(UpdateTest, HostNameIsEscapedInTheLabelValue) {
  Update(report("esc\"quote\\back\nline", "online"));
  const std::vector<std::string> got = lines(scrapeText());
  const std::string want = "tallowmarch_agent_online{agent=\"esc\\\"quote\\\\back\\nline\"} 1";
  EXPECT_NE(std::find(got.begin(), got.end(), want), got.end());
  // Parsing undoes the escapes, so the original name finds its series again.
  EXPECT_EQ(seriesOf("esc\"quote\\back\nline").size(), 1u);
}

TEST(UpdateTest, AgentsListedInByteOrderOfHostName) {
  // Reported out of order, so neither insertion order nor its reverse can pass for sorting.
  const std::vector<std::string> reported = {"order-b", "order-\xc3\xa9", "order-B",
                                             "order-a", "order-A",        "order-a0"};
  for (const std::string& h : reported) {
    models::AgentMetrics m = report(h, "online");
    m.Uptime = 1;
    Update(m);
  }
  // Capitals (0x41) sort before small letters (0x61), a name before its own extension, and the
  // byte 0xc3 last. Comparing bytes as signed chars would put that last name first.
  const std::vector<std::string> want = {"order-A",  "order-B", "order-a",
                                         "order-a0", "order-b", "order-\xc3\xa9"};
  for (const metrics::Family& f : metrics::testing::ParseText(scrapeText())) {
    if (f.name != "tallowmarch_agent_online" && f.name != "tallowmarch_uptime_seconds") continue;
    std::vector<std::string> order;
    for (const metrics::Sample& s : f.samples) {
      // Other tests' hosts share these families; dropping them leaves the relative order of the
      // rest intact.
      if (s.labels[0].value.starts_with("order-")) order.push_back(s.labels[0].value);
    }
    EXPECT_EQ(order, want) << f.name;
  }
}

// Eight threads report the same sixteen hosts fifty times, 6400 updates in all, so first reports
// of a host can race to create its series.
TEST(UpdateTest, ConcurrentReportsMakeOneSeriesPerAgent) {
  constexpr int kThreads = 8, kHosts = 16, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int h = 0; h < kHosts; ++h) {
          models::AgentMetrics m = report("race-" + std::to_string(h), "online");
          // Each thread writes its own index, so whichever update lands last, the value must lie
          // from 0 to 7. Anything else would be a torn or foreign value.
          m.CPUPercent = t;
          m.MemoryUsed = t;
          Update(m);
        }
      }
    });
  }
  // Scrapes run alongside the updates.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(scrapeText().empty());
  // Joining first makes the counting scrape below see every update. The checks before this point
  // must not return early, since destroying a joinable thread ends the process.
  for (auto& th : threads) th.join();

  std::map<std::string, int> perFamily;
  for (const metrics::Family& f : metrics::testing::ParseText(scrapeText())) {
    if (isReadingFamily(f.name)) continue;  // the last-seen time is no report value
    for (const metrics::Sample& s : f.samples) {
      if (s.labels.empty() || !s.labels[0].value.starts_with("race-")) continue;
      // Samples are counted, not put in a map by host, so a duplicate series would raise the count
      // above 16.
      ++perFamily[f.name];
      if (f.name != "tallowmarch_agent_online") {
        EXPECT_GE(s.value, 0);
        EXPECT_LT(s.value, kThreads);
      }
    }
  }
  EXPECT_EQ(perFamily, (std::map<std::string, int>{{"tallowmarch_agent_online", kHosts},
                                                   {"tallowmarch_cpu_percent", kHosts},
                                                   {"tallowmarch_memory_used_bytes", kHosts}}));
}

TEST(RegisterGaugesTest, Idempotent) {
  std::vector<std::thread> threads;
  // When this test runs alone, these calls race to be the first registration; after other tests
  // they are all repeats. Both must leave one family.
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { RegisterGauges(); });
  for (auto& th : threads) th.join();
  RegisterGauges();
  // Gives the family a series, so there is something to gather even when no other test has
  // reported.
  Update(report("idempotent-agent", "online"));
  auto fams = metrics::DefaultRegistry().Gather();
  ASSERT_TRUE(fams.ok()) << fams.error().message();
  int online = 0;
  // The comparison adds 1 for each family of that name, so a second registration that got through
  // would make 2.
  for (const metrics::Family& f : fams.value()) online += f.name == "tallowmarch_agent_online";
  EXPECT_EQ(online, 1);
}

TEST(PromtoolTest, ExpositionPassesCheckMetrics) {
  const std::string promtool = testsupport::FindOnPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed";
  models::AgentMetrics withSmart = fullReport("promtool\"agent\\x");
  withSmart.Smart = models::SmartMetrics{false, 40, 0, 10, 3};
  Update(withSmart);
  const testsupport::CommandOutput r =
      testsupport::RunWithInput(promtool, "check metrics", scrapeText());
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace tallowmarch::prometheus
