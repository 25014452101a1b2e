// One dashboard's delivery rate with nothing else in the way: the server's own hub and
// "/ws" endpoint in this process on loopback, one dashboard (ws_client) polling on a
// thread of its own, and producers that broadcast "metrics_update" events of the load
// generator's reports as fast as they can (or at --rate in total) for --duration seconds.
// What the dashboard misses is what the hub dropped because it fell behind. Prints one
// line of key=value figures.
//
//   ws_rate [--duration 3] [--rate 0] [--producers 1] [--io-threads 2] [--drain 2]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/ws_client.h"
#include "platform/http/server.h"
#include "platform/http/upgrade.h"
#include "platform/runtime/runtime.h"
#include "server/models/models.h"
#include "server/websocket/handler/handler.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::bench {
namespace {

int run(int argc, char** argv) {
  Args args(argc, argv);
  const double duration = args.GetDouble("duration", 3);
  const double rate = args.GetDouble("rate", 0);
  const int producers = static_cast<int>(args.GetInt("producers", 1));
  const int ioThreads = static_cast<int>(args.GetInt("io-threads", 2));
  const double drain = args.GetDouble("drain", 2);
  if (producers <= 0 || ioThreads <= 0) Die("--producers and --io-threads must be positive");

  // The events, made and decoded up front so that producing one costs only the broadcast
  // (which serialises it, as ingestion's does).
  constexpr int kDistinct = 1000;
  std::vector<models::AgentMetrics> reports;
  for (int i = 0; i < kDistinct; ++i) {
    models::DecodedReport d = models::DecodeReport(ReportJSON(MakeReport(i, 100)));
    if (d.outcome != models::DecodedReport::Outcome::kReport) Die("decode a report");
    reports.push_back(std::move(d.report));
  }

  auto hub = hub::NewHub();
  runtime::Runtime rt(ioThreads, /*poolThreads=*/1);
  http::Mux mux;
  mux.HandleUpgrade("/ws", wshandler::Handler(*hub));
  auto server = http::Server::Start(rt, "127.0.0.1:0", mux);
  if (!server.ok()) Die(server.error().message());

  WSConn dash;
  if (auto err = dash.Connect("127.0.0.1", server.value()->port(), "/ws", 5000)) Die(*err);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // registered

  std::atomic<bool> stop{false};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> lastNs{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      bool open = dash.ReadAvailable([&](std::string_view text) {
        if (text.find("\"type\":\"metrics_update\"") == std::string_view::npos) return;
        received.fetch_add(1, std::memory_order_relaxed);
        lastNs.store(NowNs(), std::memory_order_relaxed);
      });
      if (!open) break;
    }
  });

  std::atomic<int64_t> offered{0};
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(duration * 1e9);
  std::vector<std::thread> senders;
  for (int p = 0; p < producers; ++p) {
    senders.emplace_back([&, p] {
      for (int64_t i = p;; i += producers) {
        int64_t now = NowNs();
        if (now >= end) break;
        if (rate > 0) {
          int64_t due = start + static_cast<int64_t>(static_cast<double>(i) * 1e9 / rate);
          if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
        }
        hub->Broadcast(models::MetricsUpdateEvent(reports[i % kDistinct]));
        offered.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : senders) t.join();
  const int64_t sendEnd = NowNs();
  const int64_t drainEnd = sendEnd + static_cast<int64_t>(drain * 1e9);
  int64_t seen = -1;
  // Drained once nothing has arrived for 100 ms, or at the drain limit.
  while (NowNs() < drainEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t now = received.load();
    if (now == seen) break;
    seen = now;
  }
  stop = true;
  reader.join();

  const int64_t got = received.load();
  const double span = static_cast<double>(std::max(lastNs.load(), sendEnd) - start) / 1e9;
  ResultLine out;
  out.Add("producers", int64_t{producers});
  out.Add("rate_offered", rate);
  out.Add("offered", offered.load());
  out.Add("offered_rate",
          static_cast<double>(offered.load()) * 1e9 / static_cast<double>(sendEnd - start));
  out.Add("received", got);
  out.Add("lost", offered.load() - got);
  out.Add("delivery_rate", span > 0 ? static_cast<double>(got) / span : 0.0);
  out.Print();
  std::fflush(stdout);
  // The server's threads and the connection are not torn down in order: leave at once.
  std::_Exit(0);
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }
