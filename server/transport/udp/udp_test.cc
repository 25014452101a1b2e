#include "server/transport/udp/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"

namespace tallowmarch::udp {
namespace {

using namespace std::chrono_literals;

// Opens a fresh IPv4 socket for each datagram and sends it to loopback. ASSERT_GE leaves only this
// helper on failure, so the calling test goes on and fails later on its own checks.
void sendTo(uint16_t port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Asks for a 1 MiB send buffer so that a datagram of the largest size is not refused for lack of
  // room.
  int sz = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t n =
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // An empty payload passes too: sendto then returns 0, which equals the size.
  EXPECT_EQ(n, static_cast<ssize_t>(payload.size())) << strerror(errno);
  ::close(fd);
}

// Decodes each datagram as the server's ingestion does (DecodeDatagram) and records the
// reports. Takes at most `room` datagrams and refuses the ones after, as a full queue does.
class Recorder {
 public:
  DatagramSink sink(size_t room = std::numeric_limits<size_t>::max()) {
    return [this, room](std::string datagram) {
      std::lock_guard<std::mutex> lock(mu_);
      if (taken_ >= room) return false;
      ++taken_;
      if (std::optional<models::AgentMetrics> m = DecodeDatagram(datagram)) got_.push_back(*m);
      cv_.notify_all();
      return true;
    };
  }
  // Waits (bounded) until at least n reports arrived; returns what arrived.
  std::vector<models::AgentMetrics> waitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t taken_ = 0;
  std::vector<models::AgentMetrics> got_;
};

class UDPTest : public ::testing::Test {
 protected:
  static runtime::Runtime& runtime() {
    // Started on first use and never destroyed, because listeners keep reading on its threads for
    // the life of the process.
    static runtime::Runtime* rt = [] {
      auto* r = new runtime::Runtime(1, 2);
      r->Start();
      return r;
    }();
    return *rt;
  }
};

TEST_F(UDPTest, LargestIPv4DatagramArrivesWhole) {
  Recorder rec;
  auto l = StartUDP(runtime(), "127.0.0.1:0", rec.sink());
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::string prefix = R"({"hostname":"big","ip":")";
  std::string suffix = R"("})";
  std::string payload = prefix + std::string(65507 - prefix.size() - suffix.size(), 'x') + suffix;
  ASSERT_EQ(payload.size(), 65507u);
  sendTo(l.value()->port(), payload);
  auto got = rec.waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Hostname, "big");
  EXPECT_EQ(got[0].IP.size(), 65507 - prefix.size() - suffix.size());
}

// The loop reads many datagrams a call: each must come out whole, in the order sent, whatever
// the sizes of its neighbours in the same read.
TEST_F(UDPTest, BurstOfMixedSizesArrivesWholeAndInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  auto l = StartUDP(runtime(), "127.0.0.1:0", [&](std::string datagram) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(datagram));
    cv.notify_all();
    return true;
  });
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    // Sizes jump between neighbours: 1, 38, 75 and so on up to 1000, with one datagram of the
    // largest size in the middle of the burst.
    const size_t size = i == 50 ? 65507 : 1 + static_cast<size_t>(i * 37 % 1000);
    std::string d = std::to_string(i) + ":";
    // The size never cuts the index prefix: for i = 0 it is 1, but "0:" already has 2 characters
    // and stays as it is.
    d.resize(std::max(size, d.size()), static_cast<char>('a' + i % 26));
    sent.push_back(d);
  }
  for (const std::string& d : sent) sendTo(l.value()->port(), d);
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_for(lock, 5s, [&] { return got.size() >= sent.size(); });
  EXPECT_EQ(got, sent);
  EXPECT_EQ(l.value()->dropped(), 0u);
}

TEST_F(UDPTest, DatagramsWithoutHostNameAreDroppedAndOthersDelivered) {
  Recorder rec;
  auto l = StartUDP(runtime(), "127.0.0.1:0", rec.sink());
  ASSERT_TRUE(l.ok());
  for (const char* p : {"null", "{}", R"({"hostname":""})", "", "not json",
                        R"({"hostname":"a"} {"hostname":"b"})", R"({"hostname":"only"})"}) {
    sendTo(l.value()->port(), p);
  }
  auto got = rec.waitFor(1);
  std::this_thread::sleep_for(200ms);  // give a wrongly accepted datagram time to show
  got = rec.waitFor(2, 0ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Hostname, "only");
  EXPECT_FALSE(got[0].CPUPercent.has_value());
}

TEST_F(UDPTest, BurstBeyondTheBoundIsDroppedAndCounted) {
  Recorder rec;
  constexpr size_t kBound = 4;
  constexpr int kSent = 60;
  auto l = StartUDP(runtime(), "127.0.0.1:0", rec.sink(kBound));
  ASSERT_TRUE(l.ok());
  for (int i = 0; i < kSent; ++i) sendTo(l.value()->port(), R"({"hostname":"burst"})");
  for (int i = 0; i < 100 && l.value()->dropped() < kSent - kBound; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(l.value()->dropped(), kSent - kBound);
  auto got = rec.waitFor(kBound);
  std::this_thread::sleep_for(100ms);
  got = rec.waitFor(kBound + 1, 0ms);
  EXPECT_EQ(got.size(), kBound);
}

TEST_F(UDPTest, BindFailureIsReported) {
  Recorder rec;
  auto first = StartUDP(runtime(), "127.0.0.1:0", rec.sink());
  ASSERT_TRUE(first.ok());
  auto second =
      StartUDP(runtime(), "127.0.0.1:" + std::to_string(first.value()->port()), rec.sink());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("in use"), std::string::npos) << second.error().message();
  EXPECT_FALSE(StartUDP(runtime(), "no-port", rec.sink()).ok());
}

}  // namespace
}  // namespace tallowmarch::udp
