// The agent's host picture through the real server, against Debian's prometheus-node-exporter
// run on the same machine: every disk, interface and block device the agent reports, and the
// load and swap, match the exporter's figures within what changes between the two samples.
// The exporter is scraped before and after the report; a counter must lie between the two
// scrapes, a gauge between them give or take a small slack. Containers come from a fixture
// tree shaped like a Docker host. Exits with 77 (skipped) when the exporter cannot be run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "server/models/models.h"
#include "tests/e2e/child.h"
#include "tests/e2e/harness.h"
#include "tests/support/paths.h"

namespace tallowmarch::e2e {
namespace {

bool exporterMissing = false;

struct Series {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// The samples of a Prometheus text exposition (comments and malformed lines left out).
std::vector<Series> parseExposition(const std::string& text) {
  std::vector<Series> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    Series s;
    size_t i = line.find_first_of("{ ");
    if (i == std::string::npos) continue;
    s.name = line.substr(0, i);
    if (line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') break;
        std::string key = line.substr(i, eq - i);
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\' && j + 1 < line.size()) {
            ++j;
            value.push_back(line[j] == 'n' ? '\n' : line[j]);
          } else {
            value.push_back(line[j]);
          }
        }
        s.labels[key] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      ++i;  // the closing brace
    }
    try {
      s.value = std::stod(line.substr(i));
    } catch (...) {
      continue;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<double> find(const std::vector<Series>& all, const std::string& name,
                           const std::string& label = "", const std::string& value = "") {
  for (const Series& s : all) {
    if (s.name != name) continue;
    if (!label.empty()) {
      auto it = s.labels.find(label);
      if (it == s.labels.end() || it->second != value) continue;
    }
    return s.value;
  }
  return std::nullopt;
}

// The report inside a "metrics_update" event (its last member, "data").
std::optional<models::AgentMetrics> reportOf(const std::string& event) {
  size_t at = event.find("\"data\":");
  if (at == std::string::npos || event.size() < at + 8) return std::nullopt;
  models::AgentMetrics m;
  std::string data = event.substr(at + 7, event.size() - at - 8);
  if (!models::FromJSON(data, models::ReadMode::kWhole, &m).ok()) return std::nullopt;
  return m;
}

class HostPictureE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->Start()) << server_->Log();
    ASSERT_TRUE(ws_.Connect(server_->httpPort()));
  }
  void TearDown() override {
    agent_.reset();
    exporter_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void startAgent(const std::string& id, Env extra = {}) {
    Env env = {{"AGENT_ID", id},
               {"AGENT_SERVER_UDP", "127.0.0.1:" + std::to_string(server_->udpPort())},
               {"AGENT_SERVER_HTTP", "http://127.0.0.1:" + std::to_string(server_->httpPort())},
               {"AGENT_MQTT_BROKER", "tcp://127.0.0.1:" + std::to_string(FreeTCPPort())},
               {"AGENT_INTERVAL", "1"},
               {"AGENT_STATE_FILE", dir_ + "/" + id + ".json"}};
    for (auto& [k, v] : extra) env[k] = v;
    agent_ = std::make_unique<Child>(
        std::vector<std::string>{testsupport::BinaryDir() + "/tallowmarch-agent"}, env,
        dir_ + "/agent.out", dir_ + "/agent.err");
    ASSERT_TRUE(agent_->started());
  }

  // The next report of agent id that the server passes on.
  std::optional<models::AgentMetrics> nextReport(const std::string& id) {
    auto ev = ws_.ReadUntil("\"agent_id\":\"" + id + "\"", 15s);
    if (!ev) return std::nullopt;
    return reportOf(*ev);
  }

  // Starts the exporter on a free loopback port; false when it cannot be run.
  bool startExporter() {
    std::string bin = testsupport::FindOnPath("prometheus-node-exporter");
    curl_ = testsupport::FindOnPath("curl");
    if (bin.empty() || curl_.empty()) return false;
    exporterPort_ = FreeTCPPort();
    exporter_ = std::make_unique<Child>(
        std::vector<std::string>{
            bin, "--web.listen-address=127.0.0.1:" + std::to_string(exporterPort_),
            "--collector.disable-defaults", "--collector.filesystem", "--collector.netdev",
            "--collector.diskstats", "--collector.loadavg", "--collector.meminfo"},
        Env{}, dir_ + "/exporter.out", dir_ + "/exporter.err");
    if (!exporter_->started()) return false;
    for (int i = 0; i < 100; ++i) {
      if (!scrape().empty()) return true;
      if (exporter_->Wait(100ms)) return false;  // it ended
    }
    return false;
  }

  std::vector<Series> scrape() {
    const std::string out = dir_ + "/scrape.txt";
    Child c({curl_, "-sf", "-m", "10", "-o", out,
             "http://127.0.0.1:" + std::to_string(exporterPort_) + "/metrics"},
            Env{}, dir_ + "/curl.out", dir_ + "/curl.err");
    if (c.Wait(15s) != 0) return {};
    return parseExposition(readAll(out));
  }

  std::string dir_;
  std::unique_ptr<ServerProcess> server_;
  WSClient ws_;
  std::unique_ptr<Child> agent_;
  std::unique_ptr<Child> exporter_;
  uint16_t exporterPort_ = 0;
  std::string curl_;
};

TEST_F(HostPictureE2ETest, FiguresMatchNodeExporter) {
  if (!startExporter()) {
    exporterMissing = true;
    GTEST_SKIP() << "prometheus-node-exporter cannot run here";
  }
  startAgent("picture");
  ASSERT_TRUE(nextReport("picture")) << agent_->Err();

  const std::vector<Series> before = scrape();
  // The first report after the scrape may have been sampled before it: the second is not.
  ASSERT_TRUE(nextReport("picture"));
  auto report = nextReport("picture");
  ASSERT_TRUE(report);
  const std::vector<Series> after = scrape();
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  const models::AgentMetrics& m = *report;

  enum class Kind {
    kExact,    // fixed while the machine runs (a filesystem's size)
    kCounter,  // only grows: between the two scrapes
    kGauge,    // between the two scrapes, give or take the slack
  };
  struct Check {
    std::string what;
    double agent;
    std::string metric, label, value;
    Kind kind;
    double slack = 0;
    // The exporter's figure from its series (used = size - free).
    std::string minus;
  };
  std::vector<Check> checks;
  auto add = [&](std::string what, double agent, std::string metric, std::string label,
                 std::string value, Kind kind, double slack = 0, std::string minus = "") {
    checks.push_back({std::move(what), agent, std::move(metric), std::move(label), std::move(value),
                      kind, slack, std::move(minus)});
  };
  ASSERT_TRUE(m.Disks && !m.Disks->empty());
  for (const auto& d : *m.Disks) {
    // Other work on the machine writes and deletes files meanwhile.
    const double slack = std::max(64.0 * 1024 * 1024, d.Total * 0.005);
    add("size of " + d.Mountpoint, static_cast<double>(d.Total), "node_filesystem_size_bytes",
        "mountpoint", d.Mountpoint, Kind::kExact);
    add("free of " + d.Mountpoint, static_cast<double>(d.Free), "node_filesystem_avail_bytes",
        "mountpoint", d.Mountpoint, Kind::kGauge, slack);
    add("used of " + d.Mountpoint, static_cast<double>(d.Used), "node_filesystem_size_bytes",
        "mountpoint", d.Mountpoint, Kind::kGauge, slack, "node_filesystem_free_bytes");
  }
  ASSERT_TRUE(m.Interfaces);
  for (const auto& i : *m.Interfaces) {
    add("rx of " + i.Name, static_cast<double>(i.RX), "node_network_receive_bytes_total", "device",
        i.Name, Kind::kCounter);
    add("tx of " + i.Name, static_cast<double>(i.TX), "node_network_transmit_bytes_total", "device",
        i.Name, Kind::kCounter);
  }
  ASSERT_TRUE(m.Devices);
  for (const auto& d : *m.Devices) {
    add("read of " + d.Name, static_cast<double>(d.Read), "node_disk_read_bytes_total", "device",
        d.Name, Kind::kCounter);
    add("written of " + d.Name, static_cast<double>(d.Written), "node_disk_written_bytes_total",
        "device", d.Name, Kind::kCounter);
  }
  ASSERT_TRUE(m.Load);
  // The kernel rounds to hundredths, and so do both readers.
  add("load1", m.Load->Load1, "node_load1", "", "", Kind::kGauge, 0.011);
  add("load5", m.Load->Load5, "node_load5", "", "", Kind::kGauge, 0.011);
  add("load15", m.Load->Load15, "node_load15", "", "", Kind::kGauge, 0.011);
  ASSERT_TRUE(m.Swap);
  add("swap total", static_cast<double>(m.Swap->Total), "node_memory_SwapTotal_bytes", "", "",
      Kind::kExact);
  add("swap used", static_cast<double>(m.Swap->Used), "node_memory_SwapTotal_bytes", "", "",
      Kind::kGauge, 16.0 * 1024 * 1024, "node_memory_SwapFree_bytes");

  for (const Check& c : checks) {
    auto figure = [&](const std::vector<Series>& s) -> std::optional<double> {
      auto v = find(s, c.metric, c.label, c.value);
      if (!v || c.minus.empty()) return v;
      auto sub = find(s, c.minus, c.label, c.value);
      if (!sub) return std::nullopt;
      return *v - *sub;
    };
    auto a = figure(before), b = figure(after);
    ASSERT_TRUE(a && b) << c.what << ": the exporter has no " << c.metric << " for it";
    const double lo = std::min(*a, *b) - c.slack, hi = std::max(*a, *b) + c.slack;
    switch (c.kind) {
      case Kind::kExact:
        EXPECT_EQ(c.agent, *b) << c.what;
        break;
      case Kind::kCounter:
      case Kind::kGauge:
        EXPECT_GE(c.agent, lo) << c.what << " (exporter " << *a << " then " << *b << ")";
        EXPECT_LE(c.agent, hi) << c.what << " (exporter " << *a << " then " << *b << ")";
        break;
    }
  }
}

// Containers of a Docker host's tree, with the rest of that tree's figures, reach the
// dashboards through the server as the agent reads them.
TEST_F(HostPictureE2ETest, ContainersFromAFixtureTree) {
  const std::string root = testsupport::SourceDir() + "/agent/testdata/host-docker";
  startAgent("fixture", {{"AGENT_ROOT", root}});
  std::optional<models::AgentMetrics> m;
  // The second report has the CPU figures, from two samples.
  for (int i = 0;
       i < 3 && !(m && m->Containers && !m->Containers->empty() && (*m->Containers)[0].CPUPercent);
       ++i) {
    m = nextReport("fixture");
  }
  ASSERT_TRUE(m && m->Containers) << agent_->Err();
  ASSERT_EQ(m->Containers->size(), 2u);
  const models::ContainerMetrics& nginx = (*m->Containers)[0];
  EXPECT_EQ(nginx.ID, "3f4c1b2a9d8e");
  EXPECT_EQ(nginx.Name, "nginx");
  EXPECT_EQ(nginx.Runtime, "docker");
  EXPECT_EQ(nginx.CPUPercent, 0.0);  // the fixture's counter does not move
  EXPECT_EQ(nginx.MemoryUsed, 41943040);
  EXPECT_EQ(nginx.NetworkRX, 3000000);
  EXPECT_EQ(nginx.NetworkTX, 450000);
  EXPECT_FALSE((*m->Containers)[1].NetworkRX);
  ASSERT_TRUE(m->Interfaces);
  EXPECT_EQ(m->Interfaces->size(), 3u);
  EXPECT_EQ(m->Load, (models::LoadAverage{0.52, 0.41, 0.3}));
  EXPECT_FALSE(m->Dropped);
}

}  // namespace
}  // namespace tallowmarch::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  return rc == 0 && tallowmarch::e2e::exporterMissing ? 77 : rc;
}
