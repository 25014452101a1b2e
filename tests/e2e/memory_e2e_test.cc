// The running binary gives memory back after a burst: resident memory returns close to its
// idle size within a bounded wait after a flood of large datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(MemoryE2ETest, ResidentMemoryReturnsAfterAFloodOfLargeDatagrams) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory by design";
#endif
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  std::this_thread::sleep_for(1s);
  const int64_t idle = residentBytes(srv.pid());
  ASSERT_GT(idle, 0);

  // Valid reports of about 60 KB each (the padding member matches no field), sent by a
  // few threads at once so that datagrams pile up for the pool.
  const std::string padding(60000, 'x');
  constexpr int kSenders = 4, kPerSender = 600;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(srv.udpPort());
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < kPerSender; ++i) {
        const std::string d = R"({"hostname":"flood-)" + std::to_string(s) +
                              R"(","status":"online","padding":")" + padding + R"("})";
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      ::close(fd);
    });
  }
  int64_t peak = idle;
  for (std::thread& t : senders) t.join();
  peak = std::max(peak, residentBytes(srv.pid()));

  // Within a minute of the burst, resident memory is back near idle (bounded wait).
  const int64_t target = idle + (int64_t{24} << 20);
  int64_t now = residentBytes(srv.pid());
  for (int i = 0; i < 120 && now > target; ++i) {
    std::this_thread::sleep_for(500ms);
    now = residentBytes(srv.pid());
    peak = std::max(peak, now);
  }
  EXPECT_LE(now, target) << "idle " << idle << ", peak " << peak << ", now " << now;
  // The server still answers.
  EXPECT_EQ(HTTPDo(srv.httpPort(), "GET", "/api/agents").status, 200);
}

}  // namespace
}  // namespace tallowmarch::e2e
