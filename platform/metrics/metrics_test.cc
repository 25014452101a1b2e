/*
 * Drives metric vectors, gauge groups and the registry through their public calls and checks the
 * families that come out. Most tests follow one path: build a collector, register it, set some
 * series, then gather and compare names, labels, order and values. Stub collectors with canned
 * results stand in where a real one could not produce the bad output a case needs. Two tests race
 * eight threads over shared keys and compare the addresses each thread was given. The last two
 * compare step-by-step gathering with the all-at-once kind, both in what it yields and in when it
 * fails.
 */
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

// Hands back the same stored result on every Collect(). The described names are held apart from
// the families, so a test can make the two disagree, or store an Error in place of families.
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

// Builds a collector that describes exactly the families it returns. The names are copied out
// first, because the families are moved away in the return statement.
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
  // Both checkers see every row, so a name allowed for one kind and refused for the other is
  // pinned down: "a:b" and "__name" pass as metric names but not as label names.
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidMetricName(c.name), c.metric) << c.name;
    EXPECT_EQ(IsValidLabelName(c.name), c.label) << c.name;
  }
}

TEST(MetricVecTest, SameLabelValuesGiveTheSameSeries) {
  GaugeVec vec("g", "help", {"a", "b"});
  Gauge& x = vec.WithLabelValues("1", "2");
  x.Set(7);
  // Compares addresses, not values: equal label values must lead to the same object, whether
  // passed as std::string or as a literal.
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
  // 2.5 + 1 - 5 = -1.5. These values are exact in binary, so plain equality is enough.
  EXPECT_EQ(v.Value(), -1.5);

  CounterVec c("c", "h", {});
  Counter& n = c.WithLabelValues();
  n.Add(2);
  n.Add(-1);  // ignored: counters never go down
  // A NaN that got into the sum would stay there, since NaN plus anything is NaN, and the check
  // for 3 below would fail.
  n.Add(std::nan(""));
  n.Inc();
  EXPECT_EQ(n.Value(), 3);
}

TEST(MetricVecTest, RacingCallersCreateEachSeriesOnce) {
  CounterVec vec("c", "h", {"k"});
  constexpr int kThreads = 8, kKeys = 64, kRounds = 20;
  // Sized in full before the threads start. Each thread writes just its own row, so the table
  // needs no lock, and it is read only after the joins.
  std::vector<std::vector<Counter*>> seen(kThreads, std::vector<Counter*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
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
    // Each of the 8 threads raises each key 20 times, so every counter must read 160. A lost
    // update, or a second counter for the same key, would leave it lower.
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
  // "x" is still free, which shows that the refused collector above left none of its names behind.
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
  // Declared as z, y with values "1", "2". Sorting must move each value with its name, so y comes
  // first and still carries "2".
  EXPECT_EQ(fams[0].samples[0].labels[0].name, "y");
  EXPECT_EQ(fams[0].samples[0].labels[0].value, "2");
  EXPECT_EQ(fams[1].name, "b_family");
  std::vector<std::string> hosts;
  for (const Sample& s : fams[1].samples) hosts.push_back(s.labels[0].value);
  // The first bytes decide here: A is 0x41, a is 0x61, z is 0x7a and the accented letter starts
  // with 0xc3.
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
  // The two samples differ in value but have the same labels, which makes them one series given
  // twice.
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
  // The described family name is valid, so registration passes and the bad label comes to light
  // only when samples are gathered.
  cases.push_back({"bad label name", {fixed({badLabel})}, "bad-label"});
  cases.push_back({"label twice", {fixed({twiceLabel})}, "twice"});
  cases.push_back({"duplicate series", {fixed({dupSeries})}, "a=\"1\""});
  // Describes the valid name "ok" so that registration passes, then returns a family under
  // another, invalid name. Gather must therefore check the returned names too.
  cases.push_back({"bad family name",
                   {std::make_shared<FixedCollector>(std::vector<Family>{badName},
                                                     std::vector<std::string>{"ok"})},
                   "bad name"});
  for (const Case& c : cases) {
    Registry r;
    // A fresh registry per case keeps the cases apart. Registration has to succeed, or the failure
    // expected below would not be Gather's.
    for (const auto& col : c.collectors) ASSERT_TRUE(r.Register(col).ok()) << c.what;
    auto got = r.Gather();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_NE(got.error().message().find(c.errorPart), std::string::npos)
        << c.what << ": " << got.error().message();
  }
}

TEST(GaugeGroupTest, EachFamilyHasOnlyTheSeriesSetInIt) {
  auto g = std::make_shared<GaugeGroup>(
      std::vector<GaugeGroup::FamilyDesc>{{"g_cpu", "CPU."}, {"g_mem", "Memory."}, {"g_off", "x"}},
      "agent");
  Registry r;
  ASSERT_TRUE(r.Register(g).ok());
  // A row alone makes no series.
  g->WithLabelValue("idle");
  GaugeGroup::Row& b = g->WithLabelValue("b");
  EXPECT_EQ(&b, &g->WithLabelValue("b"));
  // The first argument is the family's position in the constructor's list: 0 is g_cpu, 1 is g_mem,
  // 2 is g_off.
  b.Set(0, 2.5);
  b.Set(1, 7);
  b.Set(0, 3.5);  // replaces
  g->WithLabelValue("a").Set(1, -1);
  g->WithLabelValue("\xc3\xa9").Set(1, 4);
  g->WithLabelValue("Z").Set(1, 5);

  auto got = r.Gather();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got.value().size(), 2u);  // g_off holds nothing and is left out
  const Family& cpu = got.value()[0];
  EXPECT_EQ(cpu.name, "g_cpu");
  EXPECT_EQ(cpu.help, "CPU.");
  EXPECT_EQ(cpu.type, MetricType::kGauge);
  ASSERT_EQ(cpu.samples.size(), 1u);
  EXPECT_EQ(cpu.samples[0].labels[0].name, "agent");
  EXPECT_EQ(cpu.samples[0].labels[0].value, "b");
  EXPECT_EQ(cpu.samples[0].value, 3.5);
  std::vector<std::pair<std::string, double>> mem;
  for (const Sample& s : got.value()[1].samples) mem.push_back({s.labels[0].value, s.value});
  // Rows come out in byte order of the label value, not in order of creation. "idle" is missing
  // because nothing was set on it.
  EXPECT_EQ(mem, (std::vector<std::pair<std::string, double>>{
                     {"Z", 5}, {"a", -1}, {"b", 7}, {"\xc3\xa9", 4}}));
  // Registering the group again, or one of its names elsewhere, is refused.
  EXPECT_FALSE(r.Register(g).ok());
  // g_off is taken even though it has no samples: a name is claimed at registration, not when its
  // first series appears.
  EXPECT_FALSE(
      r.Register(std::make_shared<GaugeVec>("g_off", "h", std::vector<std::string>{})).ok());
}

TEST(GaugeGroupTest, RacingCallersCreateEachRowOnce) {
  GaugeGroup g({{"g_a", "h"}, {"g_b", "h"}}, "agent");
  constexpr int kThreads = 8, kKeys = 300;
  std::vector<std::thread> threads;
  std::vector<std::vector<GaugeGroup::Row*>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        GaugeGroup::Row& row = g.WithLabelValue("k" + std::to_string(k));
        // Even threads set family 0 and odd threads family 1, so every row ends up with a sample
        // in both. Which thread's value stays depends on timing, so values are not checked.
        row.Set(static_cast<size_t>(t % 2), t);
        seen[t].push_back(&row);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every thread walks the keys in the same order, so equal vectors mean each key gave all threads
  // the same row.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  auto fams = g.Collect();
  ASSERT_TRUE(fams.ok());
  ASSERT_EQ(fams.value().size(), 2u);
  EXPECT_EQ(fams.value()[0].samples.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(fams.value()[1].samples.size(), static_cast<size_t>(kKeys));
}

TEST(RegistryTest, StartGatherHandsOutWhatGatherGives) {
  // Collectors of both kinds interleaved by name: a GaugeVec and a GaugeGroup, collected
  // family by family, and fixed collectors, collected at once.
  Registry r;
  auto vec = std::make_shared<GaugeVec>("m_vec", "h", std::vector<std::string>{"z", "a"});
  vec->WithLabelValues("2", "1").Set(1);
  vec->WithLabelValues("1", "2").Set(2);
  auto group = std::make_shared<GaugeGroup>(
      std::vector<GaugeGroup::FamilyDesc>{{"c_group", "h"}, {"x_group", "h"}, {"e_empty", "h"}},
      "agent");
  group->WithLabelValue("h2").Set(0, 1);
  group->WithLabelValue("h1").Set(0, 2);
  group->WithLabelValue("h1").Set(1, 3);
  ASSERT_TRUE(r.Register(vec).ok());
  ASSERT_TRUE(r.Register(group).ok());
  ASSERT_TRUE(r.Register(fixed({Family{"b_fixed", "h", MetricType::kCounter, {Sample{{}, 1}}},
                                Family{"y_fixed", "h", MetricType::kGauge, {Sample{{}, 2}}}}))
                  .ok());
  auto all = r.Gather();
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::vector<std::string> names;
  for (const Family& f : all.value()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b_fixed", "c_group", "m_vec", "x_group", "y_fixed"}));
  // Samples of m_vec follow the labels sorted by name: a="1" before a="2".
  EXPECT_EQ(all.value()[2].samples[0].labels[0].value, "1");
  // This is the series set with z="2", a="1". Sorting by the declared order instead would put
  // z="1" first, and its value is 2.
  EXPECT_EQ(all.value()[2].samples[0].value, 1);

  auto g = r.StartGather();
  ASSERT_TRUE(g.ok());
  // A series added after the start shows up in a family not yet handed out.
  group->WithLabelValue("h3").Set(1, 4);
  std::vector<size_t> counts;
  // Five families are expected. The bound of 10 ends the test even if Next() failed to report the
  // end.
  for (int i = 0; i < 10; ++i) {
    // Three outcomes: an error, a family, or an empty optional once all families have been handed
    // out.
    auto f = g.value().Next();
    ASSERT_TRUE(f.ok());
    if (!f.value()) break;
    counts.push_back(f.value()->samples.size());
  }
  // In name order: b_fixed 1, c_group 2, m_vec 2, x_group 2, y_fixed 1. x_group had one sample at
  // the start and gained h3; e_empty is skipped.
  EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 2, 2, 1}));
}

TEST(RegistryTest, StartGatherFailsBeforeHandingOutAnything) {
  // A family that collects one at a time with an invalid label name fails at the start, as
  // Gather does, but only once it holds samples.
  Registry r;
  auto bad = std::make_shared<GaugeVec>("bad_labels", "h", std::vector<std::string>{"bad-label"});
  ASSERT_TRUE(r.Register(bad).ok());
  // Sorts before bad_labels, so a check made only on reaching the bad family would hand this one
  // out first.
  ASSERT_TRUE(r.Register(fixed({Family{"a_ok", "h", MetricType::kGauge, {Sample{{}, 1}}}})).ok());
  EXPECT_TRUE(r.StartGather().ok());
  bad->WithLabelValues("v").Set(1);
  auto g = r.StartGather();
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().message().find("bad-label"), std::string::npos) << g.error().message();
  EXPECT_FALSE(r.Gather().ok());

  Registry twice;
  // Registration accepts the repeated label name; the error is expected from StartGather, once the
  // family holds a sample.
  auto dup = std::make_shared<GaugeVec>("dup", "h", std::vector<std::string>{"a", "a"});
  dup->WithLabelValues("1", "2").Set(1);
  ASSERT_TRUE(twice.Register(dup).ok());
  auto g2 = twice.StartGather();
  ASSERT_FALSE(g2.ok());
  EXPECT_NE(g2.error().message().find("twice"), std::string::npos) << g2.error().message();
}

}  // namespace
}  // namespace tallowmarch::metrics
