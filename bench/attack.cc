// Runs one attack on a running server and watches it meanwhile: a prober asks GET /api/agents
// every 20 ms on a new connection (slowest and p99 answer, failures), the server's resident
// memory is sampled every 10 ms (peak VmRSS, and VmHWM after resetting it), and a UDP report
// from a host of its own is sent halfway through; once the attack is over the tool checks that
// this host is in the agent list. Prints one key=value line.
//
//   attack --attack NAME --http PORT --udp PORT --pid PID [--seconds 5] [options]
//
//   icons     --files a,b,c  (--uploads 16): that many concurrent icon uploads, the files in turn
//   idle      --connections 1100: TCP connections opened and left silent
//   slow      --connections 60 --body-mib 16: icon uploads that declare a body of that size,
//             send all but its last byte and stall
//   mqtt      --broker tcp://127.0.0.1:1883 --topic-base B --count 12000 --kib 256: reports
//             of that size published back to back (QoS 0)
//   stalled   --dashboards 200 [--event-kib 60 --rate 100]: WebSocket dashboards that never
//             read, while reports padded so that their events weigh event-kib are sent at rate
//             (--event-kib 0 sends none; the driver then runs the load generator beside it)
//   addrflood --connections 4800 --addresses 16: idle TCP connections from that many loopback
//             addresses (127.0.1.1 on), each one the server closes opened again, for --seconds
//   tokenless --uploads 16 --body-mib 16: icon uploads without a token that declare a body of
//             that size and trickle it (start the server with ADMIN_TOKEN = --admin-token)
//   watch     no attack, only the watch, for --seconds (--interval-ms sets the prober's pause)
//   flood     --agents 36000 --scrapers 4 --datagram-kb 60: that many agents report once,
//             then datagrams of that size are sent as fast as possible while /metrics is
//             scraped on `scrapers` connections, for --seconds
//
// --admin-writes 1 also times an administrator's settings write every interval (with
// --admin-token when the server needs one).
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/http_client.h"
#include "bench/ws_client.h"

namespace tallowmarch::bench {
namespace {

int64_t statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::atoll(line.c_str() + n + 1);
    }
  }
  return -1;
}

int udpSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("udp socket");
  return fd;
}

// A TCP connection to 127.0.0.1:port, from the loopback address `from` (host order) when it
// is not 0.
int tcpConnect(uint16_t port, uint32_t from = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(from);
  if ((from != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// As many descriptors as the hard limit allows, for attacks that hold thousands of sockets.
void raiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

// A report whose "version" is padded so that its JSON is about `bytes` long.
std::string paddedReport(int64_t seq, int agents, size_t bytes) {
  std::string json = ReportJSON(MakeReport(seq, agents));
  static constexpr std::string_view kKey = "\"version\":\"";
  const size_t at = json.find(kKey);
  if (at != std::string::npos && json.size() < bytes) {
    json.insert(at + kKey.size(), bytes - json.size(), 'v');
  }
  return json;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

constexpr std::string_view kBoundary = "tallowmarchbenchboundary";

std::string multipartHead(std::string_view filename) {
  std::string h = "--" + std::string(kBoundary) + "\r\n";
  h += "Content-Disposition: form-data; name=\"icon\"; filename=\"" + std::string(filename) +
       "\"\r\n";
  h += "Content-Type: application/octet-stream\r\n\r\n";
  return h;
}

std::string multipartTail() { return "\r\n--" + std::string(kBoundary) + "--\r\n"; }

// What watches the server while an attack runs.
class Watch {
 public:
  // adminWrites: also time an administrator's write every interval (a settings PUT that
  // changes nothing), with adminToken when it is not empty.
  Watch(uint16_t httpPort, pid_t pid, int intervalMs, bool adminWrites, std::string adminToken)
      : httpPort_(httpPort),
        pid_(pid),
        intervalMs_(intervalMs),
        adminWrites_(adminWrites),
        adminToken_(std::move(adminToken)) {
    { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
    idleKiB_ = statusKiB(pid, "VmRSS");
    peakKiB_ = idleKiB_;
    prober_ = std::thread([this] { probe(); });
    if (adminWrites_) writer_ = std::thread([this] { probeWrites(); });
    sampler_ = std::thread([this] { sample(); });
  }
  void Stop() {
    stop_ = true;
    prober_.join();
    if (writer_.joinable()) writer_.join();
    sampler_.join();
  }
  void Report(ResultLine& out) {
    Percentiles p = ComputePercentiles(latencies_);
    out.Add("rss_idle_kb", idleKiB_);
    const int64_t hwm = statusKiB(pid_, "VmHWM");
    const int64_t peak = std::max(peakKiB_.load(), hwm);
    out.Add("rss_peak_kb", peak);
    out.Add("rss_rise_kb", peak - idleKiB_);
    out.Add("rss_end_kb", statusKiB(pid_, "VmRSS"));
    out.Add("agents_requests", p.count);
    out.Add("agents_failed", failed_.load());
    out.Add("agents_p99_ms", static_cast<double>(p.p99) / 1e6);
    out.Add("agents_max_ms", static_cast<double>(p.max) / 1e6);
    if (!firstFailure_.empty()) out.Add("agents_first_failure", firstFailure_);
    if (!adminWrites_) return;
    Percentiles w = ComputePercentiles(writeLatencies_);
    out.Add("admin_writes", w.count);
    out.Add("admin_failed", writesFailed_.load());
    out.Add("admin_max_ms", static_cast<double>(w.max) / 1e6);
    if (!firstWriteFailure_.empty()) out.Add("admin_first_failure", firstWriteFailure_);
  }

 private:
  void probe() {
    while (!stop_) {
      HTTPClient c("127.0.0.1", httpPort_, 10000);
      const int64_t t0 = NowNs();
      HTTPResult r = c.Do("GET", "/api/agents", {}, "Connection: close\r\n");
      const int64_t took = NowNs() - t0;
      if (r.status == 200) {
        latencies_.push_back(took);
      } else {
        ++failed_;
        latencies_.push_back(took);  // a failure counts as slow as it was
        if (firstFailure_.empty()) {
          std::string e = std::to_string(r.status) + ":" + r.error;
          for (char& ch : e) {
            if (ch == ' ') ch = '_';
          }
          firstFailure_ = e;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs_));
    }
  }
  // The administrator's write beside the attack: a settings PUT that changes nothing, every
  // interval on a new connection.
  void probeWrites() {
    const std::string auth =
        adminToken_.empty() ? std::string() : "Authorization: Bearer " + adminToken_ + "\r\n";
    while (!stop_) {
      HTTPClient c("127.0.0.1", httpPort_, 10000);
      const int64_t t0 = NowNs();
      HTTPResult r = c.Do("PUT", "/api/config", "{}", auth + "Connection: close\r\n");
      writeLatencies_.push_back(NowNs() - t0);  // a failure counts as slow as it was
      if (r.status != 204) {
        ++writesFailed_;
        if (firstWriteFailure_.empty()) {
          std::string e = std::to_string(r.status) + ":" + r.error;
          for (char& ch : e) {
            if (ch == ' ') ch = '_';
          }
          firstWriteFailure_ = e;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs_));
    }
  }
  void sample() {
    while (!stop_) {
      int64_t v = statusKiB(pid_, "VmRSS");
      if (v > peakKiB_) peakKiB_ = v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  uint16_t httpPort_;
  pid_t pid_;
  int intervalMs_;
  const bool adminWrites_;
  const std::string adminToken_;
  int64_t idleKiB_ = 0;
  std::atomic<int64_t> peakKiB_{0};
  std::atomic<bool> stop_{false};
  std::vector<int64_t> latencies_;
  std::atomic<int64_t> failed_{0};
  std::string firstFailure_;
  std::vector<int64_t> writeLatencies_;
  std::atomic<int64_t> writesFailed_{0};
  std::string firstWriteFailure_;
  std::thread prober_, writer_, sampler_;
};

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string attack = args.Get("attack", "");
  const uint16_t httpPort = static_cast<uint16_t>(args.GetInt("http", 0));
  const uint16_t udpPort = static_cast<uint16_t>(args.GetInt("udp", 0));
  const pid_t pid = static_cast<pid_t>(args.GetInt("pid", 0));
  const double seconds = args.GetDouble("seconds", 5);
  if (attack.empty() || httpPort == 0 || udpPort == 0 || pid <= 0) {
    Die("give --attack, --http, --udp and --pid");
  }
  const std::string probeHost = "attack-probe-" + attack;
  const int udp = udpSocket(udpPort);
  auto sendProbe = [&] {
    Report r = MakeReport(0, 1);
    r.hostname = probeHost;
    r.networkRX = 1;  // outside every sequence range the load generator counts
    std::string json = ReportJSON(r);
    ::send(udp, json.data(), json.size(), 0);
  };
  auto sleepFor = [](double s) {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(s * 1e6)));
  };
  std::atomic<bool> probeSent{false};
  // The probe report goes out halfway through the attack's time.
  std::thread halfway;
  auto probeHalfway = [&](double total) {
    halfway = std::thread([&, total] {
      sleepFor(total / 2);
      sendProbe();
      probeSent = true;
    });
  };

  ResultLine out;
  out.Add("attack", attack);

  // Set-up that must not count against the attack: the flood's 36,000 agents report first.
  if (attack == "flood") {
    const int agents = static_cast<int>(args.GetInt("agents", 36000));
    for (int i = 0; i < agents; ++i) {
      std::string json = ReportJSON(MakeReport(i, agents));
      ::send(udp, json.data(), json.size(), 0);
      if (i % 2000 == 1999) sleepFor(0.05);
    }
    sleepFor(3);
    HTTPClient c("127.0.0.1", httpPort, 30000);
    HTTPResult m = c.Do("GET", "/metrics");
    out.Add("scrape_bytes", static_cast<int64_t>(m.body.size()));
  }

  Watch watch(httpPort, pid, static_cast<int>(args.GetInt("interval-ms", 20)),
              args.GetInt("admin-writes", 0) != 0, args.Get("admin-token", ""));
  const int64_t t0 = NowNs();

  if (attack == "icons") {
    std::vector<std::string> names = splitList(args.Get("files", ""));
    if (names.empty()) Die("--files is required");
    std::vector<std::string> files;
    for (const auto& n : names) files.push_back(readFile(n));
    const int uploads = static_cast<int>(args.GetInt("uploads", 16));
    std::vector<int> status(static_cast<size_t>(uploads), 0);
    std::vector<std::thread> ts;
    sendProbe();
    probeSent = true;
    for (int i = 0; i < uploads; ++i) {
      ts.emplace_back([&, i] {
        const size_t k = static_cast<size_t>(i) % files.size();
        std::string base = names[k].substr(names[k].find_last_of('/') + 1);
        std::string body = multipartHead(base) + files[k] + multipartTail();
        HTTPClient c("127.0.0.1", httpPort, 120000);
        HTTPResult r =
            c.Do("POST", "/api/agents/attack-icon-" + std::to_string(i) + "/icon", body,
                 "Content-Type: multipart/form-data; boundary=" + std::string(kBoundary) + "\r\n");
        status[static_cast<size_t>(i)] = r.status;
      });
    }
    for (auto& t : ts) t.join();
    std::map<int, int> byStatus;
    for (int s : status) byStatus[s]++;
    std::string summary;
    for (auto [s, n] : byStatus) {
      if (!summary.empty()) summary += ',';
      summary += std::to_string(s);
      summary += 'x';
      summary += std::to_string(n);
    }
    out.Add("uploads", int64_t{uploads});
    out.Add("answered", static_cast<int64_t>(std::count_if(status.begin(), status.end(),
                                                           [](int s) { return s != 0; })));
    out.Add("statuses", summary);
  } else if (attack == "idle") {
    const int n = static_cast<int>(args.GetInt("connections", 1100));
    std::vector<int> fds;
    int refused = 0;
    probeHalfway(seconds);
    for (int i = 0; i < n; ++i) {
      int fd = tcpConnect(httpPort);
      if (fd < 0) {
        ++refused;
      } else {
        fds.push_back(fd);
      }
    }
    sleepFor(seconds);
    // How many the server has closed by now (a read sees the end of the stream).
    int closedByServer = 0;
    for (int fd : fds) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) ++closedByServer;
    }
    out.Add("connections", int64_t{n});
    out.Add("connect_failed", int64_t{refused});
    out.Add("closed_by_server", int64_t{closedByServer});
    for (int fd : fds) ::close(fd);
  } else if (attack == "addrflood") {
    const int n = static_cast<int>(args.GetInt("connections", 4800));
    const int addresses = std::max(1, static_cast<int>(args.GetInt("addresses", 16)));
    raiseOpenFileLimit();
    // From 127.0.1.1 on, so that the probes from 127.0.0.1 are another client.
    auto from = [addresses](int i) {
      return (127u << 24) + (1u << 8) + 1u + static_cast<uint32_t>(i % addresses);
    };
    std::vector<int> fds(static_cast<size_t>(n), -1);
    int64_t opened = 0, refused = 0, closedByServer = 0;
    probeHalfway(seconds);
    const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
    do {
      for (int i = 0; i < n; ++i) {
        int& fd = fds[static_cast<size_t>(i)];
        if (fd >= 0) {
          char b;
          const ssize_t k = ::recv(fd, &b, 1, MSG_DONTWAIT);
          if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ++closedByServer;
            ::close(fd);
            fd = -1;
          }
        }
        if (fd < 0) {
          fd = tcpConnect(httpPort, from(i));
          fd >= 0 ? ++opened : ++refused;
        }
      }
      sleepFor(0.1);
    } while (NowNs() < end);
    out.Add("connections", int64_t{n});
    out.Add("addresses", int64_t{addresses});
    out.Add("opened", opened);
    out.Add("connect_failed", refused);
    out.Add("closed_by_server", closedByServer);
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  } else if (attack == "tokenless") {
    const int n = static_cast<int>(args.GetInt("uploads", 16));
    const int64_t body = args.GetInt("body-mib", 16) << 20;
    std::atomic<int64_t> unauthorized{0}, continued{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    probeHalfway(seconds);
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        int fd = tcpConnect(httpPort);
        if (fd < 0) return;
        std::string head = "POST /api/agents/attack-tokenless-" + std::to_string(i) +
                           "/icon HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "multipart/form-data; boundary=" +
                           std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body) +
                           "\r\nExpect: 100-continue\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        // Trickles the body whatever the server says, as a client that ignores replies does.
        std::string chunk(1024, 'x');
        std::string got;
        while (!stop) {
          (void)::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          char b[512];
          ssize_t k = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
          if (k > 0) got.append(b, static_cast<size_t>(k));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (got.find(" 401 ") != std::string::npos) ++unauthorized;
        if (got.find(" 100 ") != std::string::npos) ++continued;
        ::close(fd);
      });
    }
    sleepFor(seconds);
    stop = true;
    for (auto& t : ts) t.join();
    out.Add("uploads", int64_t{n});
    out.Add("unauthorized", unauthorized.load());
    out.Add("continued", continued.load());
  } else if (attack == "slow") {
    const int n = static_cast<int>(args.GetInt("connections", 60));
    const int64_t body = args.GetInt("body-mib", 16) << 20;
    std::atomic<int64_t> sentTotal{0}, earlyReplies{0};
    std::vector<std::thread> ts;
    probeHalfway(seconds);
    std::atomic<bool> stop{false};
    for (int i = 0; i < n; ++i) {
      ts.emplace_back([&, i] {
        int fd = tcpConnect(httpPort);
        if (fd < 0) return;
        std::string head =
            "POST /api/agents/attack-slow-" + std::to_string(i) +
            "/icon HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
            "boundary=" +
            std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
            multipartHead("slow.png");
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string chunk(64 * 1024, 'x');
        int64_t left = body - static_cast<int64_t>(head.size()) - 1;
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        while (left > 0 && !stop) {
          ssize_t k = ::send(fd, chunk.data(), static_cast<size_t>(std::min<int64_t>(left, 65536)),
                             MSG_NOSIGNAL);
          if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          if (k <= 0) break;
          left -= k;
          sentTotal += k;
        }
        char b[256];
        while (!stop) {
          ssize_t k = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
          if (k > 0 || k == 0) {
            if (k > 0) ++earlyReplies;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(fd);
      });
    }
    sleepFor(seconds);
    stop = true;
    for (auto& t : ts) t.join();
    out.Add("connections", int64_t{n});
    out.Add("body_bytes_sent", sentTotal.load());
    out.Add("answered_early", earlyReplies.load());
  } else if (attack == "mqtt") {
    const std::string broker = args.Get("broker", "");
    const std::string topicBase = args.Get("topic-base", "bench/agents");
    const int64_t count = args.GetInt("count", 12000);
    const size_t bytes = static_cast<size_t>(args.GetInt("kib", 256)) * 1024;
    MQTTClient client = nullptr;
    if (MQTTClient_create(&client, broker.c_str(), "tallowmarch-bench-attack",
                          MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS) {
      Die("mqtt create");
    }
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 30;
    opts.cleansession = 1;
    if (MQTTClient_connect(client, &opts) != MQTTCLIENT_SUCCESS) Die("mqtt connect " + broker);
    int64_t failures = 0;
    for (int64_t i = 0; i < count; ++i) {
      if (i == count / 2) {
        sendProbe();
        probeSent = true;
      }
      std::string json = paddedReport(i, 100, bytes);
      std::string topic = topicBase + "/" + AgentName(static_cast<int>(i % 100)) + "/metrics";
      if (MQTTClient_publish(client, topic.c_str(), static_cast<int>(json.size()), json.data(), 0,
                             0, nullptr) != MQTTCLIENT_SUCCESS) {
        ++failures;
      }
    }
    MQTTClient_disconnect(client, 10000);
    MQTTClient_destroy(&client);
    out.Add("published", count - failures);
    out.Add("publish_s", static_cast<double>(NowNs() - t0) / 1e9);
    sleepFor(seconds);  // the server works through what the broker passed on
  } else if (attack == "stalled") {
    const int n = static_cast<int>(args.GetInt("dashboards", 200));
    const size_t eventBytes = static_cast<size_t>(args.GetInt("event-kib", 60)) * 1024;
    const double rate = args.GetDouble("rate", 100);
    std::vector<std::unique_ptr<WSConn>> dash;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
      auto c = std::make_unique<WSConn>();
      if (c->Connect("127.0.0.1", httpPort, "/ws", 5000)) {
        ++failed;
      } else {
        dash.push_back(std::move(c));
      }
    }
    int64_t sent = 0;
    if (eventBytes > 0) {
      const int64_t start = NowNs();
      const int64_t total = static_cast<int64_t>(rate * seconds);
      for (int64_t i = 0; i < total; ++i) {
        int64_t due = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
        int64_t ahead = due - NowNs();
        if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
        if (i == total / 2) {
          sendProbe();
          probeSent = true;
        }
        // The event carries the report plus about 60 bytes of envelope.
        std::string json = paddedReport(i, 100, eventBytes - 64);
        if (::send(udp, json.data(), json.size(), 0) > 0) ++sent;
      }
      sleepFor(1);
    } else {
      probeHalfway(seconds);
      sleepFor(seconds);
    }
    int closed = 0;
    for (auto& c : dash) {
      char b;
      if (::recv(c->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    out.Add("dashboards", static_cast<int64_t>(dash.size()));
    out.Add("connect_failed", int64_t{failed});
    out.Add("closed_by_server", int64_t{closed});
    out.Add("reports_sent", sent);
  } else if (attack == "flood") {
    const size_t bytes = static_cast<size_t>(args.GetInt("datagram-kb", 60)) * 1000;
    const int scrapers = static_cast<int>(args.GetInt("scrapers", 4));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> scrapes{0}, scrapeFailures{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < scrapers; ++i) {
      ts.emplace_back([&] {
        HTTPClient c("127.0.0.1", httpPort, 30000);
        while (!stop) {
          HTTPResult r = c.Do("GET", "/metrics");
          if (r.status == 200) {
            ++scrapes;
          } else {
            ++scrapeFailures;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      });
    }
    probeHalfway(seconds);
    std::vector<std::string> grams;
    for (int i = 0; i < 100; ++i) grams.push_back(paddedReport(i, 100, bytes));
    int64_t sent = 0;
    const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
    while (NowNs() < end) {
      const std::string& g = grams[static_cast<size_t>(sent % 100)];
      if (::send(udp, g.data(), g.size(), 0) > 0) ++sent;
    }
    stop = true;
    for (auto& t : ts) t.join();
    out.Add("datagrams_sent", sent);
    out.Add("scrapes", scrapes.load());
    out.Add("scrape_failures", scrapeFailures.load());
  } else if (attack == "watch") {
    // No attack: the watch alone, for --seconds (bench/run uses it around a prune).
    probeHalfway(seconds);
    sleepFor(seconds);
  } else {
    Die("unknown attack " + attack);
  }
  if (halfway.joinable()) halfway.join();
  watch.Stop();
  out.Add("attack_s", static_cast<double>(NowNs() - t0) / 1e9);
  watch.Report(out);

  // The probe report must have been stored: its host shows up in the agent list.
  bool stored = false;
  for (int i = 0; i < 100 && probeSent && !stored; ++i) {
    HTTPClient c("127.0.0.1", httpPort, 10000);
    HTTPResult r = c.Do("GET", "/api/agents");
    stored = r.status == 200 && r.body.find("\"" + probeHost + "\"") != std::string::npos;
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  out.Add("probe_stored", stored ? "yes" : "no");
  out.Print();
  ::close(udp);
  return 0;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }
