#include "server/models/models.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace tallowmarch::models {
namespace {

using Outcome = DecodedReport::Outcome;

TEST(ReportBoundsTest, DropsExcessAndLongTexts) {
  const std::string longText(kMaxReportTextBytes + 1, 'x');
  const std::string fullText(kMaxReportTextBytes, 'x');
  struct Case {
    const char* what;
    AgentMetrics in;
    size_t disks, interfaces, devices, containers;  // kept
    std::optional<DroppedCounts> dropped;
  };
  auto disk = [](const std::string& mountpoint) {
    DiskMetrics d;
    d.Mountpoint = mountpoint;
    d.Device = "/dev/x";
    d.FSType = "ext4";
    return d;
  };
  auto disks = [&](size_t n, const std::string& name) {
    AgentMetrics m;
    m.Disks.emplace();
    for (size_t i = 0; i < n; ++i) m.Disks->push_back(disk(name + std::to_string(i)));
    return m;
  };
  auto named = [](const std::string& name) {
    InterfaceMetrics i;
    i.Name = name;
    return i;
  };
  auto device = [](const std::string& name) {
    DeviceIOMetrics d;
    d.Name = name;
    return d;
  };
  auto container = [](const std::string& id, const std::string& name, const std::string& rt) {
    ContainerMetrics c;
    c.ID = id;
    c.Name = name;
    c.Runtime = rt;
    return c;
  };
  AgentMetrics longOnes;
  longOnes.Interfaces =
      std::vector<InterfaceMetrics>{named(longText), named("eth0"), named(fullText)};
  longOnes.Devices = std::vector<DeviceIOMetrics>{device("sda"), device(longText)};
  longOnes.Containers =
      std::vector<ContainerMetrics>{container("id", "n", longText), container("id", longText, ""),
                                    container(longText, "n", ""), container("ok", "ok", "")};
  AgentMetrics manyContainers;
  manyContainers.Containers = std::vector<ContainerMetrics>(kMaxReportContainers + 10);
  manyContainers.Dropped = DroppedCounts{0, 0, 0, 5};  // what the agent left out itself
  AgentMetrics longAndMany = disks(kMaxReportDisks, "/m");
  (*longAndMany.Disks)[0].FSType = longText;
  longAndMany.Disks->push_back(disk("/last"));
  AgentMetrics nearLimit = disks(kMaxReportDisks + 1, "/m");
  nearLimit.Dropped = DroppedCounts{std::numeric_limits<int64_t>::max(), 0, 0, 0};
  const Case cases[] = {
      {"nothing to drop", disks(kMaxReportDisks, "/m"), 64, 0, 0, 0, std::nullopt},
      {"no lists", AgentMetrics{}, 0, 0, 0, 0, std::nullopt},
      {"65 disks", disks(kMaxReportDisks + 1, "/m"), 64, 0, 0, 0, DroppedCounts{1, 0, 0, 0}},
      {"long texts", longOnes, 0, 2, 1, 1, DroppedCounts{0, 1, 1, 3}},
      {"containers add to the agent's count", manyContainers, 0, 0, 0, 256,
       DroppedCounts{0, 0, 0, 15}},
      // The long entry goes first, so the one after the bound moves up.
      {"long one makes room", longAndMany, 64, 0, 0, 0, DroppedCounts{1, 0, 0, 0}},
      {"count saturates", nearLimit, 64, 0, 0, 0,
       DroppedCounts{std::numeric_limits<int64_t>::max(), 0, 0, 0}},
  };
  for (const Case& c : cases) {
    AgentMetrics m = c.in;
    ApplyReportBounds(m);
    EXPECT_EQ(m.Disks ? m.Disks->size() : 0, c.disks) << c.what;
    EXPECT_EQ(m.Interfaces ? m.Interfaces->size() : 0, c.interfaces) << c.what;
    EXPECT_EQ(m.Devices ? m.Devices->size() : 0, c.devices) << c.what;
    EXPECT_EQ(m.Containers ? m.Containers->size() : 0, c.containers) << c.what;
    EXPECT_EQ(m.Dropped, c.dropped) << c.what;
  }
  AgentMetrics m = longAndMany;
  ApplyReportBounds(m);
  EXPECT_EQ(m.Disks->back().Mountpoint, "/last");
  EXPECT_EQ(m.Disks->front().Mountpoint, "/m1");
  // Applying the bounds again changes nothing.
  AgentMetrics again = m;
  ApplyReportBounds(again);
  EXPECT_EQ(again, m);
}

TEST(DecodeReportTest, BoundsTheLists) {
  std::string payload = R"({"hostname":"h","devices":[)";
  for (size_t i = 0; i <= kMaxReportDevices; ++i) payload += (i ? ",{}" : "{}");
  payload += "]}";
  DecodedReport d = DecodeReport(payload);
  ASSERT_EQ(d.outcome, Outcome::kReport);
  EXPECT_EQ(d.report.Devices->size(), kMaxReportDevices);
  EXPECT_EQ(d.report.Dropped, (DroppedCounts{0, 0, 1, 0}));
}

TEST(DecodeReportTest, SortsPayloads) {
  struct Case {
    std::string payload;
    Outcome want;
    std::string hostname;  // for kReport
  };
  // A slash anywhere makes a name unaddressable, and so does a name that is exactly "." or "..".
  // Longer names with dots, such as "..." and ".hidden", pass, and so does a backslash. One
  // wrong-kind member (memory_used 1.5) makes the whole payload invalid.
  const Case cases[] = {
      {R"({"hostname":"nas","cpu_percent":1.5})", Outcome::kReport, "nas"},
      {R"({"HOSTNAME":"caps"})", Outcome::kReport, "caps"},
      // Every name a percent-encoded path segment can carry stays accepted.
      {R"({"hostname":"a b%c?d#e"})", Outcome::kReport, "a b%c?d#e"},
      {R"({"hostname":"<b>&amp;"})", Outcome::kReport, "<b>&amp;"},
      {R"({"hostname":"h\u00f4te"})", Outcome::kReport, "h\u00f4te"},
      {R"({"hostname":"..."})", Outcome::kReport, "..."},
      {R"({"hostname":".hidden"})", Outcome::kReport, ".hidden"},
      {R"({"hostname":"a\\b"})", Outcome::kReport, "a\\b"},
      {"", Outcome::kInvalid, ""},
      {"not json", Outcome::kInvalid, ""},
      {R"({"hostname":"a"} {"hostname":"b"})", Outcome::kInvalid, ""},
      {R"({"hostname":"a","memory_used":1.5})", Outcome::kInvalid, ""},
      {"null", Outcome::kNoHostname, ""},
      {"{}", Outcome::kNoHostname, ""},
      {R"({"hostname":""})", Outcome::kNoHostname, ""},
      {R"({"hostname":null})", Outcome::kNoHostname, ""},
      {R"({"hostname":"a/b"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"/"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"a/"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"./x"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"."})", Outcome::kUnaddressable, ""},
      {R"({"hostname":".."})", Outcome::kUnaddressable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    DecodedReport d = DecodeReport(c.payload);
    EXPECT_EQ(d.outcome, c.want);
    if (c.want == Outcome::kReport) {
      EXPECT_EQ(d.report.Hostname, c.hostname);
    }
    // No reason is required when the host name is merely absent.
    if (c.want == Outcome::kInvalid || c.want == Outcome::kUnaddressable) {
      EXPECT_FALSE(d.reason.empty());
    }
  }
  EXPECT_EQ(DecodeReport(R"({"hostname":"a/b"})").reason, "the host name holds \"/\"");
  EXPECT_EQ(DecodeReport(R"({"hostname":".."})").reason, "the host name is \".\" or \"..\"");
}

}  // namespace
}  // namespace tallowmarch::models
