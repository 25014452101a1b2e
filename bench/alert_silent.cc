// How soon the server says an agent fell silent: plays --agents agents over UDP, each
// reporting once a second, gives the server an ntfy channel pointing at a receiver of its own
// on loopback and the silent rule with --offline-after, then stops every agent at once and
// times, per agent, its last report to the receiver getting its "silent" message. Prints one
// line of key=value figures (p50_s, p99_s, max_s, got, target_s).
//
//   alert_silent --udp 127.0.0.1:9999 --http 8080 [--agents 100] [--offline-after 30]
//                [--token ADMIN_TOKEN]
//
// With --setup-only it configures the channel, the rules and an override for every agent,
// then exits: the ingestion benchmark's run "with rules". The channel's receiver ends with
// the tool, so a message the server sends later finds no one and is tried again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/http_client.h"

namespace tallowmarch::bench {
namespace {

using Clock = std::chrono::steady_clock;

// An ntfy-shaped receiver: every POST's Title header and arrival time, answered 200.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0) {
      Die("receiver: bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::pair<std::string, Clock::time_point>> Titles() {
    std::lock_guard<std::mutex> lock(mu_);
    return titles_;
  }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[8192];
      size_t headEnd = std::string::npos;
      size_t want = 0;
      for (int i = 0; i < 1000; ++i) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (headEnd == std::string::npos) {
          headEnd = in.find("\r\n\r\n");
          if (headEnd == std::string::npos) continue;
          const size_t cl = lowerFind(in, "content-length:");
          want = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 15, 20));
        }
        if (in.size() >= headEnd + 4 + want) break;
      }
      const Clock::time_point at = Clock::now();
      std::string title;
      const size_t t = lowerFind(in, "\r\ntitle:");
      if (t != std::string::npos) {
        const size_t end = in.find("\r\n", t + 2);
        title = in.substr(t + 8, end - t - 8);
        title.erase(0, title.find_first_not_of(' '));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        titles_.emplace_back(title, at);
      }
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply, sizeof reply - 1);
      ::close(c);
    }
  }
  static size_t lowerFind(const std::string& s, const std::string& needle) {
    std::string low = s;
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return low.find(needle);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Clock::time_point>> titles_;
};

void mustDo(HTTPClient& http, const char* method, const std::string& target,
            const std::string& body, const std::string& headers, int want) {
  HTTPResult r = http.Do(method, target, body, headers);
  if (r.status != want) {
    Die(std::string(method) + " " + target + ": " + std::to_string(r.status) + " " + r.body +
        r.error);
  }
}

// The channel, the rules and one override per agent.
void configure(HTTPClient& http, const std::string& auth, uint16_t receiverPort, int agents,
               int offlineAfter) {
  const std::string headers = "Content-Type: application/json\r\n" + auth;
  mustDo(http, "POST", "/api/alerts/channels",
         "{\"name\":\"bench\",\"kind\":\"ntfy\",\"settings\":{\"url\":\"http://127.0.0.1:" +
             std::to_string(receiverPort) + "/bench\"}}",
         headers, 200);
  mustDo(http, "PUT", "/api/alerts/rules",
         "{\"silent\":{\"offline_after\":" + std::to_string(offlineAfter) + "}}", headers, 204);
  for (int i = 0; i < agents; ++i) {
    mustDo(http, "PUT", "/api/alerts/rules/" + AgentName(i),
           "{\"temperature\":{\"enabled\":true,\"threshold\":95}}", headers, 204);
  }
}

int run(const Args& args) {
  const std::string udp = args.Get("udp", "127.0.0.1:9999");
  const uint16_t httpPort = static_cast<uint16_t>(args.GetInt("http", 8080));
  const int agents = static_cast<int>(args.GetInt("agents", 100));
  const int offlineAfter = static_cast<int>(args.GetInt("offline-after", 30));
  const std::string token = args.Get("token", "");
  const std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
  HTTPClient http("127.0.0.1", httpPort);
  Receiver rx;
  configure(http, auth, rx.port(), agents, offlineAfter);
  if (args.Has("setup-only")) {
    std::printf("configured=1 agents=%d\n", agents);
    return 0;
  }

  const auto [host, port] = SplitHostPort(udp);
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) Die("--udp: want an IPv4 address");
  std::vector<Clock::time_point> last(static_cast<size_t>(agents));
  // Every agent reports once a second for five seconds, then all stop together.
  int64_t seq = 0;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < agents; ++i) {
      Report r = MakeReport(seq++, agents);
      const std::string json = ReportJSON(r);
      if (::sendto(sock, json.data(), json.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
          0) {
        Die("udp send");
      }
      last[static_cast<size_t>(i)] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const Clock::time_point stopped = Clock::now();
  const auto limit = stopped + std::chrono::seconds(offlineAfter + 60);
  std::map<std::string, double> latency;  // agent -> seconds
  while (Clock::now() < limit && static_cast<int>(latency.size()) < agents) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& [title, at] : rx.Titles()) {
      const size_t colon = title.find(": silent for");
      if (colon == std::string::npos) continue;
      const std::string agent = title.substr(0, colon);
      for (int i = 0; i < agents; ++i) {
        if (AgentName(i) != agent || latency.count(agent)) continue;
        latency[agent] = std::chrono::duration<double>(at - last[static_cast<size_t>(i)]).count();
      }
    }
  }
  ::close(sock);
  std::vector<double> v;
  for (const auto& [agent, s] : latency) v.push_back(s);
  std::sort(v.begin(), v.end());
  auto pct = [&](double p) {
    if (v.empty()) return -1.0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
  };
  std::printf("agents=%d got=%zu offline_after_s=%d target_s=%d p50_s=%.2f p99_s=%.2f max_s=%.2f\n",
              agents, v.size(), offlineAfter, offlineAfter + 10, pct(0.5), pct(0.99),
              v.empty() ? -1.0 : v.back());
  return static_cast<int>(v.size()) == agents ? 0 : 1;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) {
  return tallowmarch::bench::run(tallowmarch::bench::Args(argc, argv));
}
