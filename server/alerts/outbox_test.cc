#include "server/alerts/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "tests/support/temp_db.h"

namespace tallowmarch::alerts {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

constexpr int64_t kStart = 1'700'000'000;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    ASSERT_TRUE(store_.Init().ok());
    ChannelRow ch;
    ch.name = "phone";
    ch.kind = "ntfy";
    ch.settings = R"({"url":"http://127.0.0.1:1/topic"})";
    Result<int64_t> id = store_.AddChannel(ch);
    ASSERT_TRUE(id.ok());
    channel_ = id.value();
  }

  // Queues one message per title, as the engine does.
  void queue(const V& titles) {
    std::vector<Change> changes;
    for (const std::string& t : titles) {
      Change c;
      c.kind = Change::Kind::kFire;
      c.state = StateRow{"nas", t, clock_.UnixNow(), 97, 90, clock_.UnixNow()};
      c.body = R"({"title":")" + t +
               R"(","body":"b","agent":"nas","rule":"disk","resolved":false,"url":"","at":1})";
      changes.push_back(std::move(c));
    }
    ASSERT_TRUE(store_.Apply(changes, clock_.UnixNow()).ok());
  }

  // A sender that answers at once with outcome_ and notes each title it was handed.
  SendFn sender() {
    return [this](const delivery::Channel& ch, const delivery::Message& m,
                  std::function<void(const delivery::SendResult&)> done) {
      EXPECT_EQ(ch.id, channel_);
      tried_.push_back(m.title);
      if (hold_) {
        held_.push_back(std::move(done));
        return true;
      }
      done(delivery::SendResult{outcome_, "HTTP 503", 0});
      return true;
    };
  }

  V states() { return db_.Rows("SELECT state || ':' || attempts FROM alert_outbox ORDER BY id"); }

  testsupport::TempDB db_;
  Store store_{db_.db()};
  ManualClock clock_{kStart};
  int64_t channel_ = 0;
  V tried_;
  delivery::Outcome outcome_ = delivery::Outcome::kDelivered;
  bool hold_ = false;
  std::vector<std::function<void(const delivery::SendResult&)>> held_;
};

TEST_F(OutboxTest, ReceiverDownThenBackGetsEveryMessageInOrder) {
  Dispatcher d(store_, clock_, sender());
  queue({"one", "two", "three"});
  outcome_ = delivery::Outcome::kRetry;
  // Down for a while: only the first message is tried, again and again, with growing waits.
  std::vector<int64_t> waits;
  for (int i = 0; i < 6; ++i) {
    std::optional<int64_t> next = d.RunOnce();
    next = d.RunOnce();  // records the outcome
    ASSERT_TRUE(next);
    waits.push_back(*next - clock_.UnixNow());
    clock_.SetUnix(*next);
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 64}));
  EXPECT_EQ(tried_, V(6, "one"));
  outcome_ = delivery::Outcome::kDelivered;
  for (int i = 0; i < 5 && d.RunOnce(); ++i) {
  }
  for (int i = 0; i < 4; ++i) (void)d.RunOnce();
  tried_.erase(tried_.begin(), tried_.begin() + 6);
  EXPECT_EQ(tried_, (V{"one", "two", "three"}));
  EXPECT_EQ(states(), (V{"sent:7", "sent:1", "sent:1"}));
}

TEST_F(OutboxTest, RefusalStopsThatMessageOnly) {
  Dispatcher d(store_, clock_, sender());
  queue({"refused", "next"});
  outcome_ = delivery::Outcome::kGiveUp;
  (void)d.RunOnce();
  outcome_ = delivery::Outcome::kDelivered;
  for (int i = 0; i < 3; ++i) (void)d.RunOnce();
  EXPECT_EQ(tried_, (V{"refused", "next"}));
  EXPECT_EQ(states(), (V{"failed:1", "sent:1"}));
}

TEST_F(OutboxTest, SendWhoseOutcomeWasNotRecordedGoesOutAgain) {
  queue({"one"});
  {
    hold_ = true;
    Dispatcher crashed(store_, clock_, sender());
    (void)crashed.RunOnce();
    EXPECT_EQ(crashed.InFlight(), 1u);
    // The process dies here: the send may or may not have reached the receiver.
  }
  hold_ = false;
  held_.clear();
  Dispatcher d(store_, clock_, sender());
  for (int i = 0; i < 2; ++i) (void)d.RunOnce();
  EXPECT_EQ(tried_, (V{"one", "one"}));
  EXPECT_EQ(states(), V{"sent:1"});
}

TEST_F(OutboxTest, GivesUpAfterTheRetryHorizon) {
  Dispatcher d(store_, clock_, sender());
  queue({"old"});
  outcome_ = delivery::Outcome::kRetry;
  (void)d.RunOnce();
  clock_.Advance(std::chrono::seconds(kRetryForSec));
  (void)d.RunOnce();
  EXPECT_EQ(states(), V{"failed:1"});
}

TEST_F(OutboxTest, DisabledOrDeletedChannelGetsNothing) {
  queue({"one"});
  ChannelRow off = *store_.Channel(channel_).value();
  off.enabled = false;
  ASSERT_TRUE(store_.UpdateChannel(off).ok());
  Dispatcher d(store_, clock_, sender());
  (void)d.RunOnce();
  EXPECT_EQ(tried_, V{});
  ASSERT_TRUE(store_.DeleteChannel(channel_).ok());
  EXPECT_EQ(states(), V{});
}

TEST(RetryDelayTest, DoublesToTheCapAndHonoursRetryAfter) {
  struct Case {
    int64_t attempts, retryAfter, want;
  };
  const Case cases[] = {{1, 0, 2},     {2, 0, 4},     {8, 0, 256}, {9, 0, 300},
                        {500, 0, 300}, {1, 120, 120}, {3, 1, 8},   {1, 86400, 3600}};
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.attempts, c.retryAfter), c.want) << c.attempts << " " << c.retryAfter;
  }
}

TEST(DecodeMessageTest, RoundTripsTheEngineForm) {
  std::optional<delivery::Message> m = DecodeMessage(
      R"({"title":"t","body":"b\nhttp://x/#alerts","agent":"nas","rule":"disk","resolved":true,"url":"http://x/#alerts","at":17,"value":97.5,"threshold":90})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "t");
  EXPECT_EQ(m->body, "b\nhttp://x/#alerts");
  EXPECT_EQ(m->agent, "nas");
  EXPECT_EQ(m->rule, "disk");
  EXPECT_TRUE(m->resolved);
  EXPECT_EQ(m->url, "http://x/#alerts");
  EXPECT_EQ(m->at, 17);
  EXPECT_EQ(m->value, 97.5);
  EXPECT_EQ(m->threshold, 90);
  EXPECT_FALSE(DecodeMessage("not json"));
}

}  // namespace
}  // namespace tallowmarch::alerts
