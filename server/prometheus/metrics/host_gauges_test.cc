// The families of the fuller host picture through the real scrape handler: names, labels,
// types, entries that go, deleted agents, and promtool's check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "platform/metrics/scrape.h"
#include "platform/metrics/testing/read_exposition.h"
#include "server/models/models.h"
#include "server/prometheus/metrics/gauges.h"
#include "tests/support/paths.h"

namespace tallowmarch::prometheus {
namespace {

std::string scrapeText() {
  http::Response r = metrics::ScrapeHandler()(metrics::testing::MakeRequest());
  EXPECT_EQ(r.status, 200);
  return r.body;
}

// "family{label=value,...}" -> value, for the agent's series of the host families, labels
// in the order the exposition writes them; also "family TYPE" -> 0/1 for counters.
std::map<std::string, double> hostSeries(const std::string& agent) {
  std::map<std::string, double> out;
  for (const metrics::Family& f : metrics::testing::ParseText(scrapeText())) {
    for (const metrics::Sample& s : f.samples) {
      bool mine = false;
      std::string key = f.name + "{";
      for (const metrics::LabelPair& l : s.labels) {
        if (l.name == "agent") {
          mine = l.value == agent;
          continue;
        }
        key += l.name + "=" + l.value + ",";
      }
      key += "}";
      if (mine && s.labels.size() > 1) out[key] = s.value;
      if (mine && s.labels.size() == 1 &&
          (f.name.starts_with("tallowmarch_load") || f.name.starts_with("tallowmarch_swap"))) {
        out[key] = s.value;
      }
    }
  }
  return out;
}

models::AgentMetrics hostReport(const std::string& host) {
  models::AgentMetrics m;
  m.Hostname = host;
  m.Status = "online";
  m.CPUPercent = 3;
  m.Load = models::LoadAverage{0.5, 0.25, 0.125};
  m.Swap = models::SwapMetrics{100, 1000};
  m.Disks = std::vector<models::DiskMetrics>{{"/srv", "/dev/sdb1", "xfs", 60, 30, 100}};
  m.Interfaces = std::vector<models::InterfaceMetrics>{{"eth0", 11, 22}};
  m.Devices = std::vector<models::DeviceIOMetrics>{{"sdb", 33, 44}};
  m.Containers = std::vector<models::ContainerMetrics>{
      {"0123456789ab", "web", "docker", 1.5, 2048, 5, 6},
      {"cgroup-y", "", "", std::nullopt, 77, std::nullopt, std::nullopt}};
  m.Dropped = models::DroppedCounts{0, 0, 0, 4};
  return m;
}

TEST(HostGaugesTest, EveryMemberBecomesItsLabelledSeries) {
  Update(hostReport("hg-full"));
  const std::map<std::string, double> want = {
      {"tallowmarch_container_cpu_percent{container=web,}", 1.5},
      {"tallowmarch_container_memory_used_bytes{container=cgroup-y,}", 77},
      {"tallowmarch_container_memory_used_bytes{container=web,}", 2048},
      {"tallowmarch_container_network_receive_bytes_total{container=web,}", 5},
      {"tallowmarch_container_network_transmit_bytes_total{container=web,}", 6},
      {"tallowmarch_disk_read_bytes_total{device=sdb,}", 33},
      {"tallowmarch_disk_written_bytes_total{device=sdb,}", 44},
      {"tallowmarch_filesystem_avail_bytes{device=/dev/sdb1,fstype=xfs,mountpoint=/srv,}", 30},
      {"tallowmarch_filesystem_size_bytes{device=/dev/sdb1,fstype=xfs,mountpoint=/srv,}", 100},
      {"tallowmarch_filesystem_used_bytes{device=/dev/sdb1,fstype=xfs,mountpoint=/srv,}", 60},
      {"tallowmarch_load1{}", 0.5},
      {"tallowmarch_load15{}", 0.125},
      {"tallowmarch_load5{}", 0.25},
      {"tallowmarch_network_receive_bytes_total{interface=eth0,}", 11},
      {"tallowmarch_network_transmit_bytes_total{interface=eth0,}", 22},
      {"tallowmarch_report_dropped_entries{list=containers,}", 4},
      {"tallowmarch_swap_total_bytes{}", 1000},
      {"tallowmarch_swap_used_bytes{}", 100},
  };
  EXPECT_EQ(hostSeries("hg-full"), want);
  // Byte counters are counters, as node_exporter has them; the rest gauges.
  const std::string text = scrapeText();
  for (const char* counter :
       {"tallowmarch_network_receive_bytes_total", "tallowmarch_disk_written_bytes_total",
        "tallowmarch_container_network_transmit_bytes_total"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + counter + " counter\n"), std::string::npos);
  }
  EXPECT_NE(text.find("# TYPE tallowmarch_filesystem_avail_bytes gauge\n"), std::string::npos);
}

TEST(HostGaugesTest, PlainReportsAddNothingAndAbsentMembersKeepTheirSeries) {
  models::AgentMetrics plain;
  plain.Hostname = "hg-plain";
  plain.Status = "online";
  plain.CPUPercent = 1;
  Update(plain);
  EXPECT_TRUE(hostSeries("hg-plain").empty());

  Update(hostReport("hg-churn"));
  const size_t all = hostSeries("hg-churn").size();
  // A report without the lists leaves them; one that lists containers without "web" drops
  // web's series alone, and one without drops clears the dropped counts.
  Update(plain);
  models::AgentMetrics later = hostReport("hg-churn");
  later.Load.reset();
  later.Containers->erase(later.Containers->begin());
  later.Dropped.reset();
  Update(later);
  const std::map<std::string, double> now = hostSeries("hg-churn");
  EXPECT_EQ(now.size(), all - 5);
  EXPECT_EQ(now.count("tallowmarch_container_cpu_percent{container=web,}"), 0u);
  EXPECT_EQ(now.count("tallowmarch_container_memory_used_bytes{container=cgroup-y,}"), 1u);
  EXPECT_EQ(now.count("tallowmarch_load1{}"), 1u);
  EXPECT_EQ(now.count("tallowmarch_report_dropped_entries{list=containers,}"), 0u);
}

TEST(HostGaugesTest, ADeletedAgentLosesItsHostSeriesOnly) {
  Update(hostReport("hg-gone"));
  Update(hostReport("hg-kept"));
  ForgetAgent("hg-gone");
  EXPECT_TRUE(hostSeries("hg-gone").empty());
  EXPECT_FALSE(hostSeries("hg-kept").empty());
  // The per-agent gauges keep their rule: never removed.
  EXPECT_NE(scrapeText().find("tallowmarch_cpu_percent{agent=\"hg-gone\"} 3"), std::string::npos);
  ForgetAgent("hg-never-seen");
}

TEST(HostGaugesTest, ExpositionPassesPromtoolCheckMetrics) {
  const std::string promtool = testsupport::FindOnPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed";
  models::AgentMetrics odd = hostReport("hg-\"promtool\"\\x");
  odd.Disks->push_back({"/mnt/with space", "", "", 1, 2, 3});
  Update(odd);
  const testsupport::CommandOutput r =
      testsupport::RunWithInput(promtool, "check metrics", scrapeText());
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
}  // namespace tallowmarch::prometheus
