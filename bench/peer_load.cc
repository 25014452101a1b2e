// Feeds the same reports the load generator sends the server to a peer time-series store in
// InfluxDB line protocol over HTTP (POST of --batch lines per request on --connections
// keep-alive connections), as fast as the peer acknowledges them (or paced at --rate reports
// a second in all), for --duration seconds or --count reports. Each line holds the report's ten
// numeric fields under the measurement "report", tagged with the host name. A report counts once
// its request was answered 2xx (for InfluxDB 1.6 that is after its write-ahead log was written and
// synced). Prints one key=value line.
//
//   peer_load --addr 127.0.0.1:8086 --path '/write?db=bench' [--connections 8]
//             [--batch 100] [--agents 100] [--duration 3 | --count N] [--seq-start 0] [--rate R]
//             [--ts-start-ns T --ts-step-ns S]
//
// Timestamps are nanoseconds: by default the wall clock plus the sequence number (so that no
// two points of one series share a timestamp and overwrite each other); with --ts-step-ns the
// report seq is stamped ts-start + (seq / agents) * step, which seeds a history.
// --history default|rest|all sends HistoryLine's rows instead (one agent, row x = seq): the
// history every store is seeded with, its five default measurements, the sixteen others
// (a second pass over the same rows adds them to the same points), or all 21.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/http_client.h"

namespace tallowmarch::bench {
namespace {

int64_t wallNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int run(int argc, char** argv) {
  Args args(argc, argv);
  auto [host, port] = SplitHostPort(args.Get("addr", ""));
  const std::string path = args.Get("path", "/write?db=bench");
  const int conns = static_cast<int>(args.GetInt("connections", 8));
  const int batch = static_cast<int>(args.GetInt("batch", 100));
  const int agents = static_cast<int>(args.GetInt("agents", 100));
  const double duration = args.GetDouble("duration", 3);
  const int64_t count = args.GetInt("count", 0);
  const int64_t seqStart = args.GetInt("seq-start", 0);
  const int64_t tsStep = args.GetInt("ts-step-ns", 0);
  const int64_t tsStart = args.GetInt("ts-start-ns", 0);
  const double rate = args.GetDouble("rate", 0);  // reports a second in all; 0 = unpaced
  const std::string history = args.Get("history", "");
  if (port == 0 || conns <= 0 || batch <= 0 || agents <= 0) Die("bad arguments");
  if (!history.empty() && history != "default" && history != "rest" && history != "all") {
    Die("--history takes default, rest or all");
  }
  const HistoryFields fields = history == "rest"  ? HistoryFields::kRest
                               : history == "all" ? HistoryFields::kAll
                                                  : HistoryFields::kDefault;

  const int64_t wallBase = wallNs();
  std::atomic<int64_t> next{0};  // the next batch's first report
  std::atomic<int64_t> acked{0}, failedReports{0}, failedRequests{0};
  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(conns));
  std::string firstError;
  std::mutex errMu;
  const int64_t start = NowNs();
  const int64_t end = start + static_cast<int64_t>(duration * 1e9);
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      HTTPClient client(host, port, 30000);
      std::string body;
      for (;;) {
        if (count == 0 && NowNs() >= end) break;
        const int64_t first = next.fetch_add(batch);
        const int64_t last = count > 0 ? std::min<int64_t>(first + batch, count) : first + batch;
        if (first >= last) break;
        if (rate > 0) {
          // Paced: each batch leaves when its first report is due.
          const int64_t due = start + static_cast<int64_t>(static_cast<double>(first) * 1e9 / rate);
          if (due >= end && count == 0) break;
          const int64_t ahead = due - NowNs();
          if (ahead > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ahead));
        }
        body.clear();
        for (int64_t i = first; i < last; ++i) {
          const int64_t seq = seqStart + i;
          const int64_t ts = tsStep > 0 ? tsStart + (seq / agents) * tsStep : wallBase + seq;
          body += history.empty() ? ReportLine(MakeReport(seq, agents), ts)
                                  : HistoryLine(seq, ts, fields);
        }
        const int64_t t0 = NowNs();
        HTTPResult r = client.Do("POST", path, body, "Content-Type: text/plain\r\n");
        latencies[c].push_back(NowNs() - t0);
        if (r.status / 100 == 2) {
          acked += last - first;
        } else {
          failedReports += last - first;
          ++failedRequests;
          std::lock_guard<std::mutex> lock(errMu);
          if (firstError.empty()) {
            firstError = std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 200);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = static_cast<double>(NowNs() - start) / 1e9;
  std::vector<int64_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  Percentiles p = ComputePercentiles(all);
  ResultLine out;
  out.Add("acked", acked.load());
  out.Add("failed", failedReports.load());
  out.Add("failed_requests", failedRequests.load());
  out.Add("seconds", secs);
  out.Add("rate", static_cast<double>(acked.load()) / secs);
  out.Add("connections", int64_t{conns});
  out.Add("batch", int64_t{batch});
  out.Add("request_p50_us", p.p50 / 1000);
  out.Add("request_p99_us", p.p99 / 1000);
  out.Print();
  if (!firstError.empty())
    std::fprintf(stderr, "peer_load: first failure: %s\n", firstError.c_str());
  return 0;
}

}  // namespace
}  // namespace tallowmarch::bench

int main(int argc, char** argv) { return tallowmarch::bench::run(argc, argv); }
