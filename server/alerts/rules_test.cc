#include "server/alerts/rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tallowmarch::alerts {
namespace {

TEST(RulesTest, DefaultsAsDocumented) {
  RuleSet s = DefaultRules();
  EXPECT_EQ(ToJSON(s),
            "{\"silent\":{\"enabled\":true,\"offline_after\":60},"
            "\"cpu\":{\"enabled\":true,\"threshold\":90,\"for\":300},"
            "\"memory\":{\"enabled\":true,\"threshold\":90,\"for\":300},"
            "\"disk\":{\"enabled\":true,\"threshold\":90,\"for\":0},"
            "\"temperature\":{\"enabled\":false,\"threshold\":80,\"for\":300},"
            "\"disk_health\":{\"enabled\":true},\"repeat_interval\":0}");
}

TEST(RulesTest, OverrideKeepsWhatItDoesNotSet) {
  RuleOverride o;
  ASSERT_TRUE(
      ReadOverride(R"({"cpu":{"threshold":95.5},"disk":"off","memory":{"for":60}})", &o).ok());
  EXPECT_EQ(ToJSON(o),
            "{\"cpu\":{\"threshold\":95.5},\"memory\":{\"for\":60},\"disk\":{\"enabled\":false}}");
  RuleSet s = Apply(DefaultRules(), o);
  EXPECT_TRUE(s[RuleKind::kCPU].enabled);
  EXPECT_EQ(s[RuleKind::kCPU].threshold, 95.5);
  EXPECT_EQ(s[RuleKind::kCPU].forSec, 300);
  EXPECT_EQ(s[RuleKind::kMemory].forSec, 60);
  EXPECT_FALSE(s[RuleKind::kDisk].enabled);
  // What an override writes reads back as the same override.
  RuleOverride again;
  ASSERT_TRUE(ReadOverride(ToJSON(o), &again).ok());
  EXPECT_EQ(ToJSON(again), ToJSON(o));
}

TEST(RulesTest, BadMembersNamedNotEchoed) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"cpu":{"threshold":"high"}})", "cpu.threshold: want a number"},
      {R"({"cpu":{"threshold":-1}})", "cpu.threshold: out of range"},
      {R"({"silent":{"offline_after":1}})", "silent.offline_after: out of range"},
      {R"({"disk":{"for":1.5}})", "disk.for: want whole seconds from 0 to 2592000"},
      {R"({"cpu":{"enabled":1}})", "cpu.enabled: want true or false"},
      {R"({"repeat_interval":5})", "repeat_interval: 0 or at least 60"},
      {R"({"disk":"sometimes"})", "disk: want an object or \"off\""},
      {"[1]", "rules: want an object"},
  };
  for (const Case& c : cases) {
    RuleSet s = DefaultRules();
    Status st = ReadRuleSet(c.text, &s);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().message(), c.error) << c.text;
    EXPECT_EQ(ToJSON(s), ToJSON(DefaultRules())) << "unchanged on error: " << c.text;
  }
}

TEST(RulesTest, FiguresAsUsersSeeThem) {
  models::AgentMetrics m;
  m.CPUPercent = 42.5;
  m.MemoryUsed = 3;
  m.MemoryTotal = 4;
  // 5 % reserved for root: df's Use% is used / (used + free), not used / total.
  m.HDDUsed = 90;
  m.HDDFree = 5;
  m.HDDTotal = 100;
  m.Temperature = 71;
  EXPECT_EQ(Figure(RuleKind::kCPU, m), 42.5);
  EXPECT_EQ(Figure(RuleKind::kMemory, m), 75);
  EXPECT_NEAR(*Figure(RuleKind::kDisk, m), 94.74, 0.01);
  EXPECT_EQ(Figure(RuleKind::kTemperature, m), 71);
  m.HDDFree.reset();
  EXPECT_EQ(Figure(RuleKind::kDisk, m), 90);
  m.HDDTotal.reset();
  EXPECT_FALSE(Figure(RuleKind::kDisk, m));
  m.MemoryTotal = 0;
  EXPECT_FALSE(Figure(RuleKind::kMemory, m));
}

}  // namespace
}  // namespace tallowmarch::alerts
