#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tallowmarch::metrics {
namespace {

class FixedCollector : public Collector {
 public:
  explicit FixedCollector(Result<std::vector<Family>> families, std::vector<std::string> names)
      : families_(std::move(families)), names_(std::move(names)) {}
  std::vector<std::string> Describe() const override { return names_; }
  Result<std::vector<Family>> Collect() const override { return families_; }

 private:
  Result<std::vector<Family>> families_;
  std::vector<std::string> names_;
};

std::shared_ptr<Collector> fixed(std::vector<Family> families) {
  std::vector<std::string> names;
  for (const Family& f : families) names.push_back(f.name);
  return std::make_shared<FixedCollector>(std::move(families), std::move(names));
}

TEST(NameTest, MetricAndLabelNames) {
  struct Case {
    const char* name;
    bool metric;
    bool label;
  } cases[] = {
      {"a", true, true},       {"_a1", true, true},  {"a:b", true, false},   {":a", true, false},
      {"__name", true, false}, {"1a", false, false}, {"", false, false},     {"a-b", false, false},
      {"a.b", false, false},   {"é", false, false},  {"A_Z_09", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsValidLabelName(c.name), c.label) << c.name;
  }
}

TEST(MetricVecTest, SameLabelValuesGiveTheSameSeries) {
  GaugeVec vec("g", "help", {"a", "b"});
  Gauge& x = vec.WithLabelValues("1", "2");
  x.Set(7);
  EXPECT_EQ(&vec.WithLabelValues(std::string("1"), "2"), &x);
  EXPECT_NE(&vec.WithLabelValues("1", "3"), &x);
  // The reference survives many later insertions.
  for (int i = 0; i < 500; ++i) vec.WithLabelValues(std::to_string(i), "x");
  EXPECT_EQ(x.Value(), 7);
  EXPECT_EQ(vec.WithLabelValues("1", "2").Value(), 7);
}

TEST(MetricVecTest, GaugeAndCounterArithmetic) {
  GaugeVec g("g", "h", {});
  Gauge& v = g.WithLabelValues();
  v.Set(2.5);
  v.Inc();
  v.Sub(5);
  EXPECT_EQ(v.Value(), -1.5);

  CounterVec c("c", "h", {});
  Counter& n = c.WithLabelValues();
  n.Add(2);
  n.Add(-1);  // ignored: counters never go down
  n.Add(std::nan(""));
  n.Inc();
  EXPECT_EQ(n.Value(), 3);
}

TEST(MetricVecTest, RacingCallersCreateEachSeriesOnce) {
  CounterVec vec("c", "h", {"k"});
  constexpr int kThreads = 8, kKeys = 64, kRounds = 20;
  std::vector<std::vector<Counter*>> seen(kThreads, std::vector<Counter*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int k = 0; k < kKeys; ++k) {
          Counter& c = vec.WithLabelValues(std::to_string(k));
          c.Inc();
          seen[t][k] = &c;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kKeys; ++k) {
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
    EXPECT_EQ(seen[0][k]->Value(), kThreads * kRounds) << k;
  }
  auto fams = vec.Collect();
  ASSERT_TRUE(fams.ok());
  EXPECT_EQ(fams.value()[0].samples.size(), static_cast<size_t>(kKeys));
}

TEST(RegistryTest, RefusesInvalidAndDuplicateNames) {
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<GaugeVec>("dup", "h", std::vector<std::string>{})).ok());
  Status again = r.Register(std::make_shared<GaugeVec>("dup", "h", std::vector<std::string>{}));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("dup"), std::string::npos);
  EXPECT_FALSE(
      r.Register(std::make_shared<GaugeVec>("bad-name", "h", std::vector<std::string>{})).ok());
  EXPECT_FALSE(r.Register(nullptr).ok());
  // A collector naming one family twice is refused whole.
  EXPECT_FALSE(r.Register(std::make_shared<FixedCollector>(std::vector<Family>{},
                                                           std::vector<std::string>{"x", "x"}))
                   .ok());
  EXPECT_TRUE(r.Register(std::make_shared<GaugeVec>("x", "h", std::vector<std::string>{})).ok());
}

TEST(RegistryTest, GatherOrdersAndLeavesOutEmptyFamilies) {
  Registry r;
  auto b = std::make_shared<GaugeVec>("b_family", "h", std::vector<std::string>{"agent"});
  auto empty = std::make_shared<GaugeVec>("a_empty", "h", std::vector<std::string>{"agent"});
  auto a = std::make_shared<CounterVec>("a_family", "h", std::vector<std::string>{"z", "y"});
  ASSERT_TRUE(r.Register(b).ok());
  ASSERT_TRUE(r.Register(empty).ok());
  ASSERT_TRUE(r.Register(a).ok());
  // Byte order: upper case before lower case, UTF-8 after ASCII.
  for (const char* host : {"zeta", "\xc3\xa9t\xc3\xa9", "Alpha", "alpha"}) {
    b->WithLabelValues(host).Set(1);
  }
  a->WithLabelValues("1", "2").Inc();

  auto got = r.Gather();
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::vector<Family>& fams = got.value();
  ASSERT_EQ(fams.size(), 2u);
  EXPECT_EQ(fams[0].name, "a_family");
  EXPECT_EQ(fams[0].type, MetricType::kCounter);
  // Labels come out sorted by name, whatever their declared order.
  ASSERT_EQ(fams[0].samples[0].labels.size(), 2u);
  EXPECT_EQ(fams[0].samples[0].labels[0].name, "y");
  EXPECT_EQ(fams[0].samples[0].labels[0].value, "2");
  EXPECT_EQ(fams[1].name, "b_family");
  std::vector<std::string> hosts;
  for (const Sample& s : fams[1].samples) hosts.push_back(s.labels[0].value);
  EXPECT_EQ(hosts, (std::vector<std::string>{"Alpha", "alpha", "zeta", "\xc3\xa9t\xc3\xa9"}));
}

TEST(RegistryTest, GatherFailures) {
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<Collector>> collectors;
    const char* errorPart;
  };
  Family one{"one", "h", MetricType::kGauge, {Sample{{}, 1}}};
  Family badLabel{"bl", "h", MetricType::kGauge, {Sample{{{"bad-label", "v"}}, 1}}};
  Family twiceLabel{"tl", "h", MetricType::kGauge, {Sample{{{"a", "1"}, {"a", "2"}}, 1}}};
  Family dupSeries{
      "ds", "h", MetricType::kGauge, {Sample{{{"a", "1"}}, 1}, Sample{{{"a", "1"}}, 2}}};
  Family badName{"bad name", "h", MetricType::kGauge, {Sample{{}, 1}}};
  std::vector<Case> cases;
  cases.push_back({"collector error",
                   {std::make_shared<FixedCollector>(Error("boom"), std::vector<std::string>{})},
                   "boom"});
  // Two collectors that return a family they did not describe, under one name.
  cases.push_back(
      {"family twice",
       {std::make_shared<FixedCollector>(std::vector<Family>{one}, std::vector<std::string>{"p"}),
        std::make_shared<FixedCollector>(std::vector<Family>{one}, std::vector<std::string>{"q"})},
       "one"});
  cases.push_back({"bad label name", {fixed({badLabel})}, "bad-label"});
  cases.push_back({"label twice", {fixed({twiceLabel})}, "twice"});
  cases.push_back({"duplicate series", {fixed({dupSeries})}, "a=\"1\""});
  cases.push_back({"bad family name",
                   {std::make_shared<FixedCollector>(std::vector<Family>{badName},
                                                     std::vector<std::string>{"ok"})},
                   "bad name"});
  for (const Case& c : cases) {
    Registry r;
    for (const auto& col : c.collectors) ASSERT_TRUE(r.Register(col).ok()) << c.what;
    auto got = r.Gather();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().message().find(c.errorPart), std::string::npos)
        << c.what << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace tallowmarch::metrics
