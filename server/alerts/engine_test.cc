#include "server/alerts/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "tests/support/temp_db.h"

namespace tallowmarch::alerts {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kStart = 1'700'000'000;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    restart();
    ChannelRow ch;
    ch.name = "phone";
    ch.kind = "webhook";
    ch.settings = R"({"url":"http://127.0.0.1:1/hook"})";
    ASSERT_TRUE(engine_->store().AddChannel(ch).ok());
    engine_->Activate();
  }

  // A new engine on the same file, as after a restart of the server.
  void restart() {
    engine_ = std::make_unique<Engine>(db_.db(), clock_, EngineOptions{"https://mon.example/"});
    ASSERT_TRUE(engine_->Load().ok());
    engine_->SetNotify([this](const std::vector<Change>& cs) {
      for (const Change& c : cs) seen_.push_back(c);
    });
  }

  models::AgentMetrics report(const std::string& host) {
    models::AgentMetrics m;
    m.Hostname = host;
    m.Status = "online";
    m.CPUPercent = 10;
    m.MemoryUsed = 1;
    m.MemoryTotal = 10;
    m.HDDUsed = 1;
    m.HDDFree = 9;
    m.Temperature = 40;
    m.Smart = models::SmartMetrics{true, {}, {}, {}, {}};
    return m;
  }
  void send(const models::AgentMetrics& m) { engine_->OnReport(m, clock_.UnixNow()); }
  // Moves time on second by second, ticking each time, as the server does.
  void run(int64_t seconds, const models::AgentMetrics* reportEach = nullptr) {
    for (int64_t i = 0; i < seconds; ++i) {
      clock_.Advance(1s);
      if (reportEach) send(*reportEach);
      ASSERT_TRUE(engine_->Tick().ok());
    }
  }
  // "rule:state" of every change seen, in order; taken.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const Change& c : seen_) {
      const char* k = c.kind == Change::Kind::kFire      ? "fire"
                      : c.kind == Change::Kind::kResolve ? "resolve"
                      : c.kind == Change::Kind::kRepeat  ? "repeat"
                                                         : "end";
      out.push_back(c.state.agent + ":" + c.state.rule + ":" + k);
    }
    seen_.clear();
    return out;
  }

  testsupport::TempDB db_;
  ManualClock clock_{kStart};
  std::unique_ptr<Engine> engine_;
  std::vector<Change> seen_;
};

using V = std::vector<std::string>;

TEST_F(EngineTest, EachRuleFiresOnceAndResolvesOnce) {
  // Hosts done with their case stop reporting: no silent alerts here.
  ASSERT_TRUE(engine_
                  ->SetDefaults(R"({"silent":"off",
                                    "temperature":{"enabled":true,"threshold":75,"for":30}})")
                  .ok());
  struct Case {
    const char* rule;
    void (*bad)(models::AgentMetrics*);
    int64_t holdFor;  // seconds the condition needs before it fires
  };
  const Case cases[] = {
      {"cpu", [](models::AgentMetrics* m) { m->CPUPercent = 97; }, 300},
      {"memory",
       [](models::AgentMetrics* m) {
         m->MemoryUsed = 95;
         m->MemoryTotal = 100;
       },
       300},
      {"disk",
       [](models::AgentMetrics* m) {
         m->HDDUsed = 97;
         m->HDDFree = 3;
       },
       0},
      {"temperature", [](models::AgentMetrics* m) { m->Temperature = 81.5; }, 30},
      {"disk_health", [](models::AgentMetrics* m) { m->Smart->Passed = false; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string host = std::string("host-") + c.rule;
    models::AgentMetrics good = report(host);
    models::AgentMetrics bad = good;
    c.bad(&bad);
    run(3, &good);
    EXPECT_EQ(take(), V{});
    if (c.holdFor > 0) {
      run(c.holdFor - 2, &bad);
      EXPECT_EQ(take(), V{}) << "not before its duration";
    }
    run(5, &bad);
    EXPECT_EQ(take(), (V{host + ":" + c.rule + ":fire"}));
    run(20, &bad);
    EXPECT_EQ(take(), V{}) << "no repeat without a repeat interval";
    run(3, &good);
    EXPECT_EQ(take(), (V{host + ":" + c.rule + ":resolve"}));
    run(3, &good);
    EXPECT_EQ(take(), V{});
  }
  // Every change went to the outbox, fire then resolve, once each.
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM alert_outbox"), 10);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM alert_state"), 0);
  EXPECT_EQ(db_.Rows("SELECT state, title FROM alert_events WHERE rule = 'disk' ORDER BY id"),
            (V{"firing|host-disk: disk 97% (threshold 90%)",
               "resolved|Resolved: host-disk: disk (lasted 25s)"}));
}

TEST_F(EngineTest, SustainedRuleIgnoresSpikes) {
  models::AgentMetrics calm = report("web");
  models::AgentMetrics busy = calm;
  busy.CPUPercent = 99;
  // High for four minutes, one calm report, high again for four minutes: never five in a row.
  run(240, &busy);
  run(1, &calm);
  run(240, &busy);
  EXPECT_EQ(take(), V{});
  run(61, &busy);
  EXPECT_EQ(take(), V{"web:cpu:fire"});
}

TEST_F(EngineTest, SilentFiresAfterOfflineAfterAndResolvesWhenBack) {
  models::AgentMetrics m = report("pi");
  run(1, &m);
  run(59);
  EXPECT_EQ(take(), V{});
  run(1);
  EXPECT_EQ(take(), V{"pi:silent:fire"});
  run(120);
  EXPECT_EQ(take(), V{});
  run(1, &m);
  EXPECT_EQ(take(), V{"pi:silent:resolve"});
  EXPECT_EQ(db_.Rows("SELECT title FROM alert_events ORDER BY id"),
            (V{"pi: silent for 1m (threshold 1m)", "Resolved: pi: silent (lasted 2m 1s)"}));
  // The message links to the dashboard.
  EXPECT_NE(db_.Rows("SELECT message FROM alert_outbox ORDER BY id")[0].find(
                "https://mon.example/#alerts"),
            std::string::npos);
}

TEST_F(EngineTest, RestartKeepsFiringAlertsWithoutRepeating) {
  models::AgentMetrics full = report("nas");
  full.HDDUsed = 97;
  full.HDDFree = 3;
  models::AgentMetrics pi = report("pi");
  send(pi);
  run(2, &full);
  run(60, &full);
  EXPECT_EQ(take(), (V{"nas:disk:fire", "pi:silent:fire"}));
  // Down for ten minutes; then both agents report again.
  clock_.Advance(600s);
  restart();
  send(pi);
  run(5, &full);
  EXPECT_EQ(take(), (V{"pi:silent:resolve"})) << "pi, silent before, is back; nas still full";
  run(50, &full);
  EXPECT_EQ(take(), V{});
  models::AgentMetrics emptied = report("nas");
  run(1, &emptied);
  EXPECT_EQ(take(), V{"nas:disk:resolve"});
}

TEST_F(EngineTest, RestartIsNoSilence) {
  models::AgentMetrics m = report("pi");
  run(1, &m);
  ASSERT_TRUE(db_.db().UpsertAgent(m, clock_.UnixNow()).ok());
  // The server was down for longer than offline_after; the agent's reports went nowhere.
  clock_.Advance(300s);
  restart();
  run(30);
  EXPECT_EQ(take(), V{});
  run(1, &m);
  run(59);
  EXPECT_EQ(take(), V{});
  run(1);
  EXPECT_EQ(take(), V{"pi:silent:fire"});
}

TEST_F(EngineTest, OverridesAndRepeat) {
  ASSERT_TRUE(engine_->SetOverride("quiet", R"({"cpu":"off","disk":{"threshold":98}})").ok());
  ASSERT_TRUE(engine_->SetDefaults(R"({"repeat_interval":3600,"silent":"off"})").ok());
  models::AgentMetrics q = report("quiet");
  q.CPUPercent = 100;
  q.HDDUsed = 97;
  q.HDDFree = 3;
  models::AgentMetrics loud = q;
  loud.Hostname = "loud";
  for (int i = 0; i < 400; ++i) {
    clock_.Advance(1s);
    send(q);
    send(loud);
    ASSERT_TRUE(engine_->Tick().ok());
  }
  EXPECT_EQ(take(), (V{"loud:disk:fire", "loud:cpu:fire"}));
  run(3600, &loud);
  EXPECT_EQ(take(), (V{"loud:disk:repeat", "loud:cpu:repeat"}));
  EXPECT_TRUE(engine_->AgentRulesJSON("quiet").starts_with(
      R"({"override":{"cpu":{"enabled":false},"disk":{"threshold":98}},"effective":)"));
}

TEST_F(EngineTest, DeletedAgentEndsSilently) {
  models::AgentMetrics m = report("gone");
  m.CPUPercent = 100;
  run(301, &m);
  EXPECT_EQ(take(), V{"gone:cpu:fire"});
  const int64_t queued = db_.QueryInt("SELECT COUNT(*) FROM alert_outbox");
  ASSERT_TRUE(engine_->Forget("gone").ok());
  EXPECT_EQ(take(), V{"gone:cpu:end"});
  run(120);
  EXPECT_EQ(take(), V{}) << "no silent alert for a deleted agent";
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM alert_outbox"), queued);
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM alert_state"), 0);
}

TEST_F(EngineTest, RuleTurnedOffWhileFiringEndsWithoutAMessage) {
  models::AgentMetrics full = report("nas");
  full.HDDUsed = 97;
  full.HDDFree = 3;
  run(2, &full);
  EXPECT_EQ(take(), V{"nas:disk:fire"});
  const int64_t queued = db_.QueryInt("SELECT COUNT(*) FROM alert_outbox");
  ASSERT_TRUE(engine_->SetOverride("nas", R"({"disk":"off"})").ok());
  run(3, &full);
  EXPECT_EQ(take(), V{"nas:disk:end"});
  EXPECT_EQ(db_.QueryInt("SELECT COUNT(*) FROM alert_outbox"), queued);
  EXPECT_EQ(engine_->Firing().size(), 0u);
}

TEST(EngineDormantTest, NothingHappensUntilConfigured) {
  testsupport::TempDB db;
  ASSERT_TRUE(db.ok());
  ManualClock clock(kStart);
  Engine engine(db.db(), clock, {});
  ASSERT_TRUE(engine.Load().ok());
  int changes = 0;
  engine.SetNotify([&](const std::vector<Change>& cs) { changes += static_cast<int>(cs.size()); });
  models::AgentMetrics m;
  m.Hostname = "pi";
  m.CPUPercent = 100;
  engine.OnReport(m, clock.UnixNow());
  for (int i = 0; i < 400; ++i) {
    clock.Advance(1s);
    ASSERT_TRUE(engine.Tick().ok());
  }
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM alert_events"), 0);
  engine.Activate();
  ASSERT_TRUE(engine.Tick().ok());
  EXPECT_EQ(changes, 2) << "pi silent, and its CPU high for longer than five minutes";
}

TEST(EngineFormatTest, Durations) {
  EXPECT_EQ(FormatDuration(45), "45s");
  EXPECT_EQ(FormatDuration(300), "5m");
  EXPECT_EQ(FormatDuration(725), "12m 5s");
  EXPECT_EQ(FormatDuration(7380), "2h 3m");
  EXPECT_EQ(FormatDuration(3 * 86400 + 4 * 3600), "3d 4h");
}

}  // namespace
}  // namespace tallowmarch::alerts

namespace tallowmarch::alerts {
namespace {

// The disk rule over every disk a report lists: one alert per agent, on the fullest disk,
// named in its message; the rule of old for reports that list none.
TEST_F(EngineTest, TheDiskRuleWatchesTheFullestOfEveryDisk) {
  ASSERT_TRUE(engine_->SetDefaults(R"({"silent":"off"})").ok());
  models::AgentMetrics m = report("multi");
  m.Disks = std::vector<models::DiskMetrics>{{"/", "/dev/sda1", "ext4", 10, 90, 100},
                                             {"/srv", "/dev/sdb1", "xfs", 96, 4, 100}};
  run(1, &m);
  EXPECT_EQ(take(), V{"multi:disk:fire"});
  // Another disk fills too: still the one alert.
  m.Disks->at(0).Used = 95;
  m.Disks->at(0).Free = 5;
  run(5, &m);
  EXPECT_EQ(take(), V{});
  m.Disks->at(0) = {"/", "/dev/sda1", "ext4", 10, 90, 100};
  m.Disks->at(1) = {"/srv", "/dev/sdb1", "xfs", 10, 90, 100};
  run(1, &m);
  EXPECT_EQ(take(), V{"multi:disk:resolve"});
  EXPECT_EQ(db_.Rows("SELECT title FROM alert_events WHERE agent = 'multi' ORDER BY id")[0],
            "multi: disk /srv 96% (threshold 90%)");
  // The hdd_ figures still count: a full one fires with the message of old.
  models::AgentMetrics legacy = report("multi");
  legacy.HDDUsed = 97;
  legacy.HDDFree = 3;
  legacy.Disks = std::vector<models::DiskMetrics>{{"/srv", "", "", 1, 99, 100}};
  run(1, &legacy);
  EXPECT_EQ(take(), V{"multi:disk:fire"});
  EXPECT_EQ(db_.Rows("SELECT title FROM alert_events WHERE agent = 'multi' ORDER BY id")[2],
            "multi: disk 97% (threshold 90%)");
}

TEST_F(EngineTest, ContainerStoppedIsOffByDefaultAndFiresOnAMissingContainer) {
  ASSERT_TRUE(engine_->SetDefaults(R"({"silent":"off"})").ok());
  models::AgentMetrics both = report("dock");
  both.Containers = std::vector<models::ContainerMetrics>{{"a1", "web", "docker", 1.0, 1, {}, {}},
                                                          {"b2", "", "", {}, {}, {}, {}}};
  models::AgentMetrics one = both;
  one.Containers->pop_back();
  run(1, &both);
  run(120, &one);
  EXPECT_EQ(take(), V{}) << "off by default";
  // The rule set of old reads as before while the rule is at its default.
  EXPECT_EQ(engine_->RulesJSON().find("container_stopped"), std::string::npos);

  ASSERT_TRUE(engine_->SetDefaults(R"({"container_stopped":{"enabled":true,"for":30}})").ok());
  EXPECT_NE(engine_->RulesJSON().find(R"("container_stopped":{"enabled":true,"for":30})"),
            std::string::npos);
  run(1, &both);
  run(29, &one);
  EXPECT_EQ(take(), V{});
  run(2, &one);
  EXPECT_EQ(take(), V{"dock:container_stopped:fire"});
  EXPECT_EQ(db_.Rows("SELECT title FROM alert_events WHERE agent = 'dock' ORDER BY id"),
            V{"dock: container stopped: b2"});
  // A report without the list changes nothing; the container's return resolves it.
  models::AgentMetrics plain = report("dock");
  run(5, &plain);
  EXPECT_EQ(take(), V{});
  run(1, &both);
  EXPECT_EQ(take(), V{"dock:container_stopped:resolve"});
  // One gone for a day is taken as removed on purpose: its alert resolves.
  run(40, &one);
  EXPECT_EQ(take(), V{"dock:container_stopped:fire"});
  clock_.Advance(std::chrono::seconds(86400));
  run(1, &one);
  EXPECT_EQ(take(), V{"dock:container_stopped:resolve"});
}

}  // namespace
}  // namespace tallowmarch::alerts
