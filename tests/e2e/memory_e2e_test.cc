// The running binary gives memory back after a burst: resident memory returns close to its
// idle size within a bounded wait after a flood of large datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/gzip.h"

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

int64_t statusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

TEST(MemoryE2ETest, ScrapesOfManyAgentsRiseWellBelowTwoBodies) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();

  // Agents whose reports carry every exported reading: sixteen series each.
  constexpr int kAgents = 12000;
  {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(srv.udpPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kAgents; ++i) {
      const std::string n = std::to_string(i);
      const std::string d =
          R"({"hostname":"scrape-agent-)" + n + R"(","status":"online","cpu_percent":)" + n +
          R"(.25,"memory_used":1073741824)" + n + R"(,"memory_total":17179869184,"hdd_used":)" + n +
          R"(000000,"hdd_total":512110190592,"uptime":)" + n +
          R"(,"temperature":41.5,"network_rx":)" + n + R"(00,"network_tx":)" + n +
          R"(0,"smart":{"passed":true,"temperature":35,"reallocated_sectors":0,)"
          R"("power_on_hours":)" +
          n + R"(,"wear_level":3}})";
      ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // Sent no faster than the server stores (a sanitizer build on a small machine stores
      // far fewer than the usual rate): reports go in arrival order, so once the chunk's last
      // one has its row the chunk is through. Bounded; a lost last report only costs the wait.
      if (i % 500 == 499) {
        const std::string last = "/api/agents/scrape-agent-" + n + "/history";
        for (int w = 0; w < 500; ++w) {
          if (HTTPDo(srv.httpPort(), "GET", last).body.starts_with("[")) break;
          std::this_thread::sleep_for(10ms);
        }
      }
    }
    ::close(fd);
  }
  // Bounded wait until the exporter knows most of them (the kernel may drop a few).
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = HTTPDo(srv.httpPort(), "GET", "/metrics").body;
    if (CountOf(text, "\ntallowmarch_agent_online{") >= kAgents * 9 / 10) break;
    std::this_thread::sleep_for(100ms);
  }
  const size_t agents = CountOf(text, "\ntallowmarch_agent_online{");
  ASSERT_GE(agents, static_cast<size_t>(kAgents * 9 / 10));
  const int64_t bodyBytes = static_cast<int64_t>(text.size());
  ASSERT_GT(bodyBytes, int64_t{10} << 20);

  // Two scrapes at a time, in the text form, gzip and protobuf, each read whole.
  const std::string delimited =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
      "encoding=delimited";
  const std::vector<std::map<std::string, std::string>> kinds = {
      {}, {{"Accept-Encoding", "gzip"}}, {{"Accept", delimited}}};
  std::this_thread::sleep_for(1s);
  const pid_t pid = srv.pid();
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  const int64_t before = statusBytes(pid, "VmRSS");
  ASSERT_GT(before, 0);
  const bool peakReset = statusBytes(pid, "VmHWM") - before < (int64_t{1} << 20);
  std::atomic<int64_t> sampled{before};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    for (int i = 0; i < 6000 && !done; ++i) {
      const int64_t now = statusBytes(pid, "VmRSS");
      if (now > sampled) sampled = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> scrapers;
  for (int s = 0; s < 2; ++s) {
    scrapers.emplace_back([&, s] {
      for (int i = 0; i < 6; ++i) {
        HTTPReply r = HTTPDo(srv.httpPort(), "GET", "/metrics", "", kinds[(s + i) % kinds.size()]);
        const bool gzip = r.headers.count("content-encoding") != 0;
        const size_t size = gzip ? testsupport::Gunzip(r.body).size() : r.body.size();
        if (r.status != 200 || size < (size_t{1} << 20)) ++failures;
      }
    });
  }
  for (std::thread& t : scrapers) t.join();
  done = true;
  sampler.join();
  const int64_t peak = std::max(sampled.load(), peakReset ? statusBytes(pid, "VmHWM") : 0);
  EXPECT_EQ(failures.load(), 0);
  // Built whole, each scrape held every family's samples and its whole body (and the gzip
  // copy) at once: several times the body's size for two scrapes. Made family by family,
  // the rise stays near the size of one body (what the allocator keeps of the ingestion
  // stages' work counts in it too), well below two.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory by design; peak rise "
               << (peak - before) << " bytes, body " << bodyBytes;
#endif
  EXPECT_LT(peak - before, bodyBytes * 3 / 2)
      << "resident before " << before << ", peak " << peak << ", body " << bodyBytes;
  EXPECT_EQ(HTTPDo(srv.httpPort(), "GET", "/api/agents").status, 200);
}

}  // namespace
}  // namespace tallowmarch::e2e
