#include "server/websocket/hub/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/capture.h"
#include "server/websocket/hub/hub_internal.h"
#include "server/websocket/hub/testing/memory_client.h"

namespace tallowmarch::hub {
namespace {

using std::chrono::seconds;

class HubTest : public ::testing::Test {
 protected:
  // A small distinct event numbered i.
  static models::WSMessage event(int i) {
    models::WSMessage m;
    m.Type = "status_update";
    m.AgentID = "agent-" + std::to_string(i);
    m.Data = models::TextMap{{"status", "offline"}};
    return m;
  }
  // The text the hub puts on the wire for event(i).
  static std::string wire(int i) {
    Result<std::string> json = models::ToJSON(event(i));
    EXPECT_TRUE(json.ok());
    return json.ok() ? json.value() : std::string();
  }
  static std::vector<std::string> wires(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(wire(i));
    return out;
  }
  void broadcast(int from, int to) {
    for (int i = from; i <= to; ++i) hub_->Broadcast(event(i));
  }

  std::unique_ptr<Hub> hub_ = NewHub();
};

TEST_F(HubTest, EveryClientGetsEveryMessageInOrder) {
  hub_->Broadcast(event(0));  // nobody registered yet: serialised and dropped
  auto a = MemoryClient::Register(*hub_);
  auto b = MemoryClient::Register(*hub_);
  auto c = MemoryClient::Register(*hub_);
  EXPECT_EQ(HubInternal::ClientCount(*hub_), 3u);

  // Fewer messages than a queue holds, so nothing may be dropped however slow a writer is.
  broadcast(1, 50);
  for (auto* dash : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(dash->WaitWritten(50, seconds(10)), wires(1, 50));
  }
}

TEST_F(HubTest, ConcurrentBroadcastsKeepEachProducersOrder) {
  auto a = MemoryClient::Register(*hub_);
  auto b = MemoryClient::Register(*hub_);
  std::thread odd([&] {
    for (int i = 1; i < 60; i += 2) hub_->Broadcast(event(i));
  });
  std::thread even([&] {
    for (int i = 2; i <= 60; i += 2) hub_->Broadcast(event(i));
  });
  odd.join();
  even.join();
  for (auto* dash : {a.get(), b.get()}) {
    std::vector<std::string> got = dash->WaitWritten(60, seconds(10));
    ASSERT_EQ(got.size(), 60u);
    std::vector<std::string> odds, evens;
    for (const std::string& s : got) {
      bool isOdd = false;
      for (int i = 1; i < 60; i += 2) isOdd = isOdd || s == wire(i);
      (isOdd ? odds : evens).push_back(s);
    }
    std::vector<std::string> wantOdd, wantEven;
    for (int i = 1; i <= 60; ++i) (i % 2 ? wantOdd : wantEven).push_back(wire(i));
    EXPECT_EQ(odds, wantOdd);
    EXPECT_EQ(evens, wantEven);
  }
}

TEST_F(HubTest, FullQueueDropsForThatClientOnly) {
  auto stuck = MemoryClient::Register(*hub_);
  auto live = MemoryClient::Register(*hub_);
  stuck->Hold();
  hub_->Broadcast(event(1));
  ASSERT_TRUE(stuck->WaitStuck(seconds(10)));  // the writer holds message 1, its queue is empty

  const int cap = static_cast<int>(kQueueCapacity);
  const int last = cap + 136;
  for (int i = 2; i <= last; ++i) {
    hub_->Broadcast(event(i));
    // Keep the live client's queue short so that only the stuck one can overflow.
    ASSERT_EQ(live->WaitWritten(i, seconds(10)).size(), static_cast<size_t>(i));
  }
  EXPECT_EQ(live->Written(), wires(1, last));

  // 1 was in flight, 2..cap+1 filled the queue, the rest were dropped for this client.
  stuck->Release();
  EXPECT_EQ(stuck->WaitWritten(1 + kQueueCapacity, seconds(10)), wires(1, cap + 1));

  // Once drained it receives new broadcasts again.
  hub_->Broadcast(event(last + 1));
  std::vector<std::string> want = wires(1, cap + 1);
  want.push_back(wire(last + 1));
  EXPECT_EQ(stuck->WaitWritten(cap + 2, seconds(10)), want);
  EXPECT_EQ(live->WaitWritten(last + 1, seconds(10)), wires(1, last + 1));
}

TEST_F(HubTest, QueuedBytesAreBoundedLikeTheCount) {
  // Events of about 100 KiB fill the byte bound long before the count bound.
  auto big = [](int i) {
    models::WSMessage m;
    m.Type = "status_update";
    m.AgentID = "agent-" + std::to_string(i) + std::string(100 * 1024, 'x');
    m.Data = models::TextMap{{"status", "offline"}};
    return m;
  };
  const size_t size = models::ToJSON(big(1)).value().size();
  const size_t fits = kQueueBytes / size;  // queued behind the one in flight
  ASSERT_LT(fits, kQueueCapacity);
  auto stuck = MemoryClient::Register(*hub_);
  auto live = MemoryClient::Register(*hub_);
  stuck->Hold();
  hub_->Broadcast(big(1));
  ASSERT_TRUE(stuck->WaitStuck(seconds(10)));
  const int total = static_cast<int>(fits) + 10;
  for (int i = 2; i <= total; ++i) {
    hub_->Broadcast(big(i));
    ASSERT_EQ(live->WaitWritten(i, seconds(10)).size(), static_cast<size_t>(i));
  }
  stuck->Release();
  const std::vector<std::string> got = stuck->WaitWritten(1 + fits, seconds(10));
  ASSERT_EQ(got.size(), 1 + fits);
  EXPECT_EQ(got.back(), models::ToJSON(big(static_cast<int>(1 + fits))).value());
  // Nothing beyond the bound was kept for it.
  hub_->Broadcast(event(99));
  EXPECT_EQ(stuck->WaitWritten(2 + fits, seconds(10)).back(), wire(99));
  EXPECT_EQ(stuck->Written().size(), 2 + fits);
}

TEST_F(HubTest, StalledClientsAreClosedOldestFirstWithinTheTotalBound) {
  auto big = [](int i) {
    models::WSMessage m;
    m.Type = "status_update";
    m.AgentID = "agent-" + std::to_string(i) + std::string(100 * 1024, 'x');
    m.Data = models::TextMap{{"status", "offline"}};
    return m;
  };
  const size_t size = models::ToJSON(big(1)).value().size();
  const size_t total = 10 * size;  // well below one queue's own bound
  auto hub = std::make_unique<Hub>(total);
  log::testing::LogCapture log;
  auto live = MemoryClient::Register(*hub);
  // Two dashboards that stop reading one after the other, so that their queues hold
  // different events, and together more than the total bound.
  auto first = MemoryClient::Register(*hub);
  auto second = MemoryClient::Register(*hub);
  first->Hold();
  second->Hold();
  int sent = 0;
  auto send = [&](int n) {
    for (int k = 0; k < n; ++k) {
      hub->Broadcast(big(++sent));
      ASSERT_EQ(live->WaitWritten(sent, seconds(10)).size(), static_cast<size_t>(sent));
      // Every message alive beyond the bound is one that a stuck send still holds or the
      // one just offered.
      EXPECT_LE(HubInternal::HeldBytes(*hub), total + 3 * size) << sent;
    }
  };
  send(1);
  ASSERT_TRUE(first->WaitStuck(seconds(10)));
  ASSERT_TRUE(second->WaitStuck(seconds(10)));
  second->Release();
  send(6);  // the first holds six events; the second reads them
  ASSERT_EQ(second->WaitWritten(7, seconds(10)).size(), 7u);
  second->Hold();
  send(1);
  ASSERT_TRUE(second->WaitStuck(seconds(10)));
  EXPECT_EQ(first->CloseCount(), 0);
  send(6);  // now over the bound: the first, stalled the longest, goes
  EXPECT_TRUE(first->WaitClosed(seconds(10)));
  EXPECT_EQ(second->CloseCount(), 0);
  send(12);  // the second stalls long enough to go as well
  EXPECT_TRUE(second->WaitClosed(seconds(10)));
  EXPECT_EQ(live->Written().size(), static_cast<size_t>(sent));  // the reader lost nothing
  EXPECT_EQ(live->CloseCount(), 0);
  EXPECT_GT(log.Count("bloqué(s) fermé(s)"), 0) << log.Text();
  first->Release();
  second->Release();
}

TEST_F(HubTest, UnregisterDrainsQueueThenClosesAndIsIdempotent) {
  log::testing::LogCapture log;
  auto dash = MemoryClient::Register(*hub_);
  auto other = MemoryClient::Register(*hub_);
  dash->Hold();
  hub_->Broadcast(event(1));
  ASSERT_TRUE(dash->WaitStuck(seconds(10)));
  broadcast(2, 5);

  dash->Unregister();
  dash->Unregister();
  hub_->Unregister(nullptr);  // never registered
  EXPECT_EQ(HubInternal::ClientCount(*hub_), 1u);
  hub_->Broadcast(event(6));  // no longer offered to dash

  dash->Release();
  EXPECT_EQ(dash->WaitWritten(5, seconds(10)), wires(1, 5));
  ASSERT_TRUE(dash->WaitClosed(seconds(10)));
  EXPECT_EQ(other->WaitWritten(6, seconds(10)), wires(1, 6));
  EXPECT_EQ(dash->Written(), wires(1, 5));
  EXPECT_EQ(dash->CloseCount(), 1);

  // Unregistering with an empty queue closes at once and logs nothing.
  other->Unregister();
  EXPECT_TRUE(other->WaitClosed(seconds(10)));
  log.Stop();
  EXPECT_EQ(log.Count("[ws] write:"), 0) << log.Text();
}

TEST_F(HubTest, WriteFailureLogsOnceAndClosesWhileClientStaysUntilUnregistered) {
  log::testing::LogCapture log;
  auto dash = MemoryClient::Register(*hub_);
  dash->FailWrites("broken pipe");
  broadcast(1, 10);
  ASSERT_TRUE(dash->WaitClosed(seconds(10)));
  // The set changes only when the endpoint unregisters; meanwhile offers fill and drop.
  EXPECT_EQ(HubInternal::ClientCount(*hub_), 1u);
  broadcast(11, 200);
  dash->Unregister();
  EXPECT_EQ(HubInternal::ClientCount(*hub_), 0u);
  log.Stop();
  EXPECT_EQ(log.Count("[ws] write: broken pipe"), 1) << log.Text();
  EXPECT_EQ(log.Count("[ws] write:"), 1) << log.Text();
  EXPECT_TRUE(dash->Written().empty());
  EXPECT_EQ(dash->CloseCount(), 1);
}

TEST_F(HubTest, UnserialisableEventIsLoggedOnceAndReachesNobody) {
  log::testing::LogCapture log;
  auto a = MemoryClient::Register(*hub_);
  auto b = MemoryClient::Register(*hub_);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    models::WSMessage m;
    m.Type = "server_stats";
    m.Data = models::ServerStats{bad, 1, 2};
    hub_->Broadcast(m);
  }
  hub_->Broadcast(event(1));
  EXPECT_EQ(a->WaitWritten(1, seconds(10)), wires(1, 1));
  EXPECT_EQ(b->WaitWritten(1, seconds(10)), wires(1, 1));
  log.Stop();
  EXPECT_EQ(log.Count("[ws] marshal: "), 2) << log.Text();
  EXPECT_EQ(HubInternal::ClientCount(*hub_), 2u);
}

}  // namespace
}  // namespace tallowmarch::hub
