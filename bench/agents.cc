// The load generator: plays a fleet of agents that send reports to the server by UDP or
// through an MQTT broker, at a set total rate or as fast as it can, while a number of
// dashboards stay connected to /ws and record every "metrics_update" they receive.
//
// Each report carries its sequence number (in "network_rx"), so every event is matched to
// the moment its report was sent: that gives the send-to-dashboard latency, the events
// lost per dashboard, and, read from the database file once the run is over, the rows
// stored. Prints one line of key=value figures on stdout.
//
//   agents --udp 127.0.0.1:9999 | --mqtt tcp://127.0.0.1:1883 [--topic-base tallowmarch/agents]
//          | --line-udp 127.0.0.1:8089
//          [--ws 127.0.0.1:8080] [--dashboards 1] [--agents 100]
//          [--rate 500] [--duration 3] [--count N] [--seq-start 0] [--drain 3]
//          [--db server.db] [--pid 1234] [--spin] [--receiver-threads 4] [--host-picture]
//
// --host-picture gives every report the fuller picture of a busy host (ReportJSONWithHost:
// 16 disks, 8 interfaces, 8 block devices, 50 containers), whose series the server stores
// beside the report's row.
//
// --rate is the total reports per second; 0 sends as fast as it can, for --duration seconds
// or --count reports. --drain bounds the wait for the last events, and with --db for the
// last rows. --seq-start keeps the sequence numbers of successive runs against one server
// apart. --db counts the rows of this run in the server's database file once the run has
// drained. --pid reads the server's resident memory once the dashboards are connected and
// once the run is over.
//
// --line-udp sends the same reports, paced the same way, to a peer's UDP listener instead:
// one report per datagram in InfluxDB line protocol (ReportLine), stamped with the wall clock
// at the start plus the sequence number, so that no two points of one series share a time.
// Counting what the peer stored is left to the caller. With --line-ts-base-ms B the stamp
// is instead B + (seq / agents) * --line-ts-step-ms (1) milliseconds: a store that keeps
// milliseconds (VictoriaMetrics) would otherwise see one agent's reports of a whole run at
// one instant, and with the step of the real agents (5000) it stores a real history.
#include <MQTTClient.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sqlite3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/ws_client.h"

namespace tallowmarch::bench {
namespace {

constexpr int kMaxReceiverThreads = 4;

// One report on its way: the agent's host name and the bytes to send.
struct Outgoing {
  std::string hostname;
  std::string payload;
};

// Where reports go. Send and SendAll are called from one thread only.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool Send(const std::string& hostname, const std::string& json) = 0;
  // Sends every report of batch, in order; returns how many could not be sent.
  virtual int64_t SendAll(const std::vector<Outgoing>& batch) {
    int64_t failed = 0;
    for (const Outgoing& o : batch) failed += Send(o.hostname, o.payload) ? 0 : 1;
    return failed;
  }
};

class UDPSender : public Sender {
 public:
  explicit UDPSender(const std::string& addr) {
    auto [host, port] = SplitHostPort(addr);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
      Die("cannot resolve " + addr);
    }
    fd_ = ::socket(res->ai_family, SOCK_DGRAM, 0);
    if (fd_ < 0 || ::connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
      Die("udp socket: " + std::string(std::strerror(errno)));
    }
    ::freeaddrinfo(res);
  }
  ~UDPSender() override { ::close(fd_); }
  bool Send(const std::string&, const std::string& json) override {
    return ::send(fd_, json.data(), json.size(), 0) == static_cast<ssize_t>(json.size());
  }
  // One system call for the whole batch: at a hundred thousand reports a second and more,
  // a call per datagram is what limits the rate this one thread can offer.
  int64_t SendAll(const std::vector<Outgoing>& batch) override {
    iov_.resize(batch.size());
    msgs_.resize(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      iov_[i].iov_base = const_cast<char*>(batch[i].payload.data());
      iov_[i].iov_len = batch[i].payload.size();
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    int64_t failed = 0;
    size_t at = 0;
    while (at < batch.size()) {
      int n = ::sendmmsg(fd_, msgs_.data() + at, static_cast<unsigned>(batch.size() - at), 0);
      if (n <= 0) {
        // The first datagram of the rest failed: count it and go on with the next.
        ++failed;
        ++at;
        continue;
      }
      for (int k = 0; k < n; ++k) {
        if (msgs_[at + k].msg_len != batch[at + k].payload.size()) ++failed;
      }
      at += static_cast<size_t>(n);
    }
    return failed;
  }

 private:
  int fd_ = -1;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
};

class MQTTSender : public Sender {
 public:
  MQTTSender(const std::string& broker, std::string topicBase) : topicBase_(std::move(topicBase)) {
    if (MQTTClient_create(&client_, broker.c_str(), "tallowmarch-bench-agents",
                          MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTCLIENT_SUCCESS) {
      Die("mqtt create failed for " + broker);
    }
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 30;
    opts.cleansession = 1;
    if (int rc = MQTTClient_connect(client_, &opts); rc != MQTTCLIENT_SUCCESS) {
      Die("mqtt connect to " + broker + " failed: " + MQTTClient_strerror(rc));
    }
  }
  ~MQTTSender() override {
    MQTTClient_disconnect(client_, 1000);
    MQTTClient_destroy(&client_);
  }
  bool Send(const std::string& hostname, const std::string& json) override {
    std::string topic = topicBase_ + "/" + hostname + "/metrics";
    return MQTTClient_publish(client_, topic.c_str(), static_cast<int>(json.size()), json.data(),
                              /*qos=*/0, /*retained=*/0, nullptr) == MQTTCLIENT_SUCCESS;
  }

 private:
  MQTTClient client_ = nullptr;
  std::string topicBase_;
};

// What one dashboard saw.
struct Dashboard {
  WSConn conn;
  std::vector<uint8_t> got;  // per sequence number of this run
  int64_t received = 0;      // distinct events of this run
  int64_t duplicates = 0;
  int64_t other = 0;  // other event kinds, and events of earlier runs
  int64_t lastRecvNs = 0;
};

struct Shared {
  int64_t seqStart = 0;
  int64_t count = 0;
  std::unique_ptr<std::atomic<int64_t>[]> sendNs;  // 0 until the report was sent
  std::atomic<int64_t> totalReceived{0};
  std::atomic<bool> stop{false};
};

// Pulls the sequence number out of a "metrics_update" event, or -1.
int64_t eventSeq(std::string_view text, const Shared& sh) {
  if (text.find("\"type\":\"metrics_update\"") == std::string_view::npos) return -1;
  static constexpr std::string_view kKey = "\"network_rx\":";
  size_t at = text.find(kKey);
  if (at == std::string_view::npos) return -1;
  int64_t v = 0;
  bool any = false;
  for (size_t i = at + kKey.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    any = true;
  }
  if (!any) return -1;
  int64_t seq = v - kSeqBase - sh.seqStart;
  return seq >= 0 && seq < sh.count ? seq : -1;
}

// One receiver thread polls a share of the dashboards and keeps its own latency samples.
void receiveLoop(std::vector<Dashboard*> mine, Shared* sh, std::vector<int64_t>* latencies,
                 bool spin) {
  int ep = ::epoll_create1(0);
  for (size_t i = 0; i < mine.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i]->conn.fd(), &ev);
  }
  std::vector<epoll_event> events(64);
  while (!sh->stop.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), spin ? 0 : 20);
    for (int k = 0; k < n; ++k) {
      Dashboard* d = mine[events[k].data.u64];
      bool open = d->conn.ReadAvailable([&](std::string_view text) {
        int64_t now = NowNs();
        int64_t seq = eventSeq(text, *sh);
        if (seq < 0) {
          ++d->other;
          return;
        }
        if (d->got[seq]) {
          ++d->duplicates;
          return;
        }
        d->got[seq] = 1;
        ++d->received;
        d->lastRecvNs = now;
        int64_t sent = sh->sendNs[seq].load(std::memory_order_acquire);
        if (sent > 0) latencies->push_back(now - sent);
        sh->totalReceived.fetch_add(1, std::memory_order_relaxed);
      });
      if (!open) ::epoll_ctl(ep, EPOLL_CTL_DEL, d->conn.fd(), nullptr);
    }
  }
  ::close(ep);
}

// Datagrams the kernel dropped for full receive buffers, machine-wide.
int64_t udpReceiveBufferErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream hs(header), vs(values);
    std::string name, value;
    while (hs >> name && vs >> value) {
      if (name == "RcvbufErrors") return std::atoll(value.c_str());
    }
  }
  return -1;
}

int64_t countRows(const std::string& path, int64_t from, int64_t to) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "agents: open %s: %s\n", path.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    return -1;
  }
  // Our own connection may wait; the server's never does, so it reads only once idle.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  int64_t rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM metrics WHERE network_rx BETWEEN ? AND ?", -1,
                         &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, to);
    if (sqlite3_step(st) == SQLITE_ROW) rows = sqlite3_column_int64(st, 0);
  }
  if (rows < 0) std::fprintf(stderr, "agents: count rows: %s\n", sqlite3_errmsg(db));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  const std::string udpAddr = args.Get("udp", "");
  const std::string mqttBroker = args.Get("mqtt", "");
  const std::string lineUDPAddr = args.Get("line-udp", "");
  const std::string topicBase = args.Get("topic-base", "tallowmarch/agents");
  const std::string wsAddr = args.Get("ws", "");
  const int agents = static_cast<int>(args.GetInt("agents", 100));
  const int nDash = static_cast<int>(args.GetInt("dashboards", wsAddr.empty() ? 0 : 1));
  const double rate = args.GetDouble("rate", 0);  // reports per second in total; 0 = max
  const double duration = args.GetDouble("duration", 3);
  const double drain = args.GetDouble("drain", 3);
  const std::string dbPath = args.Get("db", "");
  const pid_t pid = static_cast<pid_t>(args.GetInt("pid", 0));
  // Receivers that poll without sleeping: on loopback the kernel wakes a sleeping reader
  // from the writer's own send call, so sleeping dashboards bill the server for their
  // wake-ups, which remote browsers never do.
  const bool spin = args.Has("spin");
  const bool hostPicture = args.Has("host-picture");
  const int64_t lineBaseMs = args.GetInt("line-ts-base-ms", 0);
  const int64_t lineStepMs = args.GetInt("line-ts-step-ms", 1);
  const int maxThreads = static_cast<int>(args.GetInt("receiver-threads", kMaxReceiverThreads));
  if (udpAddr.empty() + mqttBroker.empty() + lineUDPAddr.empty() != 2) {
    Die("give exactly one of --udp, --mqtt and --line-udp");
  }
  if (agents <= 0) Die("--agents must be positive");
  if (nDash > 0 && wsAddr.empty()) Die("--dashboards needs --ws");

  Shared sh;
  sh.seqStart = args.GetInt("seq-start", 0);
  // As fast as possible for a duration: room for up to kMaxUntimed reports.
  constexpr int64_t kMaxUntimed = 1'000'000;
  sh.count = args.GetInt("count", rate > 0 ? static_cast<int64_t>(rate * duration + 0.5)
                                           : (duration > 0 ? kMaxUntimed : 0));
  if (sh.count <= 0) Die("nothing to send: give --rate and --duration, or --count");
  sh.sendNs = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(sh.count));

  // Dashboards first, so that they see the first report.
  std::vector<std::unique_ptr<Dashboard>> dashboards;
  if (nDash > 0) {
    auto [host, port] = SplitHostPort(wsAddr);
    for (int i = 0; i < nDash; ++i) {
      auto d = std::make_unique<Dashboard>();
      if (auto err = d->conn.Connect(host, port, "/ws", 5000)) Die("dashboard: " + *err);
      d->got.assign(static_cast<size_t>(sh.count), 0);
      dashboards.push_back(std::move(d));
    }
  }
  // Let the server finish registering the last dashboards before the first report.
  std::this_thread::sleep_for(std::chrono::milliseconds(nDash > 0 ? 200 : 0));
  int64_t rssConnected = pid > 0 ? ReadRSSKiB(pid).value_or(-1) : -1;

  const int nThreads = std::min(nDash, std::max(1, maxThreads));
  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(nThreads));
  std::vector<std::thread> receivers;
  for (int t = 0; t < nThreads; ++t) {
    std::vector<Dashboard*> mine;
    for (int i = t; i < nDash; i += nThreads) mine.push_back(dashboards[i].get());
    latencies[t].reserve(std::min<size_t>(static_cast<size_t>(sh.count) * mine.size(), 1 << 24));
    receivers.emplace_back(receiveLoop, std::move(mine), &sh, &latencies[t], spin);
  }

  std::unique_ptr<Sender> sender;
  if (!udpAddr.empty()) {
    sender = std::make_unique<UDPSender>(udpAddr);
  } else if (!lineUDPAddr.empty()) {
    sender = std::make_unique<UDPSender>(lineUDPAddr);
  } else {
    sender = std::make_unique<MQTTSender>(mqttBroker, topicBase);
  }

  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t wallBaseNs = int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec;
  const int64_t kernelDropsBefore = udpReceiveBufferErrors();
  int64_t sendFailures = 0;
  const int64_t start = NowNs();
  int64_t sent = 0;
  // Reports already due go out together (at most kSendBatch a call), each stamped right
  // before the call that sends it; a paced run that keeps up sends them one by one.
  constexpr size_t kSendBatch = 64;
  std::vector<Outgoing> batch;
  batch.reserve(kSendBatch);
  auto dueAt = [&](int64_t i) {
    return start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
  };
  for (int64_t i = 0; i < sh.count;) {
    if (rate > 0) {
      int64_t ahead = dueAt(i) - NowNs();
      if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
    } else if (duration > 0 && !args.Has("count") &&
               NowNs() - start > static_cast<int64_t>(duration * 1e9)) {
      break;
    }
    const int64_t now = NowNs();
    const int64_t first = i;
    batch.clear();
    do {
      Report r = MakeReport(sh.seqStart + i, agents);
      const int64_t seq = sh.seqStart + i;
      const int64_t lineTs =
          lineBaseMs > 0 ? (lineBaseMs + seq / agents * lineStepMs) * 1'000'000 : wallBaseNs + seq;
      std::string json = !lineUDPAddr.empty() ? ReportLine(r, lineTs)
                         : hostPicture        ? ReportJSONWithHost(r, sh.seqStart + i)
                                              : ReportJSON(r);
      batch.push_back(Outgoing{std::move(r.hostname), std::move(json)});
      ++i;
    } while (i < sh.count && batch.size() < kSendBatch && (rate <= 0 || dueAt(i) <= now));
    const int64_t stamp = NowNs();
    for (int64_t k = first; k < i; ++k) sh.sendNs[k].store(stamp, std::memory_order_release);
    sendFailures += sender->SendAll(batch);
    sent = i;
  }
  const int64_t sendEnd = NowNs();

  // Wait until every dashboard has every event, or the drain time is up.
  const int64_t expected = sent * nDash;
  const int64_t drainEnd = sendEnd + static_cast<int64_t>(drain * 1e9);
  while (nDash > 0 && sh.totalReceived.load() < expected && NowNs() < drainEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sh.stop = true;
  for (auto& t : receivers) t.join();
  const int64_t kernelDropsAfter = udpReceiveBufferErrors();
  int64_t rssAfter = pid > 0 ? ReadRSSKiB(pid).value_or(-1) : -1;

  std::vector<int64_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  Percentiles lat = ComputePercentiles(all);
  int64_t received = 0, minReceived = nDash > 0 ? sent : 0, complete = 0, dups = 0, other = 0;
  for (auto& d : dashboards) {
    received += d->received;
    minReceived = std::min(minReceived, d->received);
    complete += d->received == sent ? 1 : 0;
    dups += d->duplicates;
    other += d->other;
  }

  ResultLine out;
  out.Add("transport", !udpAddr.empty() ? "udp" : !lineUDPAddr.empty() ? "line-udp" : "mqtt");
  out.Add("agents", int64_t{agents});
  out.Add("dashboards", int64_t{nDash});
  out.Add("rate_offered", rate);
  out.Add("sent", sent);
  out.Add("send_failures", sendFailures);
  const double sendSec = static_cast<double>(sendEnd - start) / 1e9;
  out.Add("send_s", sendSec);
  out.Add("rate_sent", sendSec > 0 ? static_cast<double>(sent) / sendSec : 0.0);
  out.Add("events_expected", expected);
  out.Add("events_received", received);
  out.Add("events_min", minReceived);
  out.Add("dashboards_complete", complete);
  out.Add("lost", expected - received);
  out.Add("duplicates", dups);
  out.Add("other_events", other);
  out.Add("p50_us", lat.p50 / 1000);
  out.Add("p99_us", lat.p99 / 1000);
  out.Add("max_us", lat.max / 1000);
  if (nDash > 0 && dashboards[0]->lastRecvNs > start) {
    double span = static_cast<double>(dashboards[0]->lastRecvNs - start) / 1e9;
    out.Add("delivery_rate", static_cast<double>(dashboards[0]->received) / span);
    // From the first send to the last event of this run any dashboard received: once every
    // report is stored, the time the whole run took to be stored and announced.
    int64_t last = 0;
    for (auto& d : dashboards) last = std::max(last, d->lastRecvNs);
    out.Add("span_s", static_cast<double>(last - start) / 1e9);
  }
  if (kernelDropsBefore >= 0 && kernelDropsAfter >= 0) {
    out.Add("kernel_udp_drops", kernelDropsAfter - kernelDropsBefore);
  }
  if (!dbPath.empty()) {
    // The last reports may still be on their way through the server's stages when the last
    // one left (always so without dashboards, whose wait is the only one above): the drain
    // bounds the wait for their rows as well.
    const int64_t first = kSeqBase + sh.seqStart;
    int64_t rows = countRows(dbPath, first, first + sent - 1);
    while (rows >= 0 && rows < sent && NowNs() < drainEnd) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rows = countRows(dbPath, first, first + sent - 1);
    }
    out.Add("rows", rows);
  }
  if (pid > 0) {
    out.Add("rss_connected_kb", rssConnected);
    out.Add("rss_after_kb", rssAfter);
  }
  out.Print();
  return 0;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }
