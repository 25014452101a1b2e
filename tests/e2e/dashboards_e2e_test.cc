// Dashboards that never read must not cost a reading dashboard any event.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

TEST(DashboardsE2ETest, ReadingDashboardKeepsEveryEventBesideStalledOnes) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();

  // Stalled dashboards: connected, never reading, so their socket buffers and then their
  // queues fill with large events.
  constexpr int kStalled = 100;
  std::vector<std::unique_ptr<WSClient>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<WSClient>());
    ASSERT_TRUE(stalled.back()->Connect(srv.httpPort())) << i;
  }
  WSClient healthy;
  ASSERT_TRUE(healthy.Connect(srv.httpPort()));

  // Reports of an ordinary size, many more than a stalled dashboard's kernel buffers take, sent
  // faster than one commit each, so that they are broadcast in batches.
  constexpr int kReports = 3000;
  const std::string pad(400, 'v');
  int received = 0;
  std::vector<int> lastSeq(4, -1);
  bool inOrder = true;
  for (int i = 0; i < kReports; ++i) {
    SendUDP(srv.udpPort(), R"({"hostname":"stall-)" + std::to_string(i % 4) +
                               R"(","status":"online","uptime":)" + std::to_string(i) +
                               R"(,"version":")" + pad + R"("})");
    // Paced a little, so the kernel's UDP buffer never drops a datagram of the test itself.
    if (i % 50 == 49) std::this_thread::sleep_for(2ms);
  }
  // Every stored report is an event for the reading dashboard. The kernel may drop a datagram
  // of the burst before the server reads it, so the rows stored are the measure; the reading
  // stops once no event came for a few seconds.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int n = 0; n < 5 * kReports && received < kReports; ++n) {
    if (std::chrono::steady_clock::now() > deadline) break;
    std::optional<std::string> m = healthy.Read(3s);
    if (!m) break;
    if (m->find(R"("type":"metrics_update")") == std::string::npos) continue;
    const size_t at = m->find(R"("agent_id":"stall-)");
    if (at == std::string::npos) continue;
    const int agent = (*m)[at + 18] - '0';
    const size_t up = m->find(R"("uptime":)");
    ASSERT_NE(up, std::string::npos);
    const int seq = std::stoi(m->substr(up + 9));
    if (agent < 0 || agent > 3 || seq <= lastSeq[agent]) inOrder = false;
    if (agent >= 0 && agent <= 3) lastSeq[agent] = seq;
    ++received;
  }
  const std::optional<std::string> stored = QueryText(srv.dbPath(), "SELECT count(*) FROM metrics");
  ASSERT_TRUE(stored);
  EXPECT_GE(std::stoi(*stored), kReports / 2);  // the burst itself mostly arrived
  EXPECT_EQ(received, std::stoi(*stored)) << srv.Log();
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace tallowmarch::e2e
