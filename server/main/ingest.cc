#include "server/main/ingest.h"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/lanes.h"
#include "server/db/db.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::ingest {

namespace {

// Batches smaller than this say little about the rate the disk allows (a lone report pays
// a whole sync); they leave the estimate as it is.
constexpr size_t kRateSampleMin = 200;
constexpr double kRateWeight = 0.3;

}  // namespace

Ingestor::Ingestor(db::DB& db, hub::Hub& hub, Options options)
    : db_(db), hub_(hub), options_(options), capacity_(options.minWaiting) {}

Ingestor::~Ingestor() {
  MutexLock lock(&mu_);
  stop_ = true;
  cv_.SignalAll();
  while (running_) cv_.Wait(&mu_);
}

void Ingestor::Start(runtime::Runtime& rt) {
  {
    MutexLock lock(&mu_);
    running_ = true;
  }
  runtime::PostIngest(rt, [this] { run(); });
}

bool Ingestor::Offer(std::string payload, std::string topic, Decoder decode) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const size_t bytes = payload.size() + topic.size();
  {
    MutexLock lock(&mu_);
    if (waiting_.size() >= capacity_.load() || waitingBytes_ + bytes > options_.maxWaitingBytes) {
      return false;
    }
    waitingBytes_ += bytes;
    waiting_.push_back(Item{std::move(payload), std::move(topic), decode, now});
  }
  cv_.Signal();
  return true;
}

void Ingestor::run() {
  std::deque<Item> batch;
  for (;;) {
    {
      MutexLock lock(&mu_);
      while (!stop_ && waiting_.empty()) cv_.Wait(&mu_);
      if (stop_) break;
      // No timer waits to fill a batch: whatever waits now goes, a lone report alone.
      const size_t n = std::min(waiting_.size(), options_.maxBatch);
      for (size_t i = 0; i < n; ++i) {
        waitingBytes_ -= waiting_.front().payload.size() + waiting_.front().topic.size();
        batch.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    const auto started = std::chrono::steady_clock::now();
    const size_t n = batch.size();
    writeBatch(batch);
    batch.clear();
    if (n >= kRateSampleMin) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const double sample = static_cast<double>(n) / std::max(seconds, 1e-6);
      rate_ = rate_ == 0 ? sample : rate_ + kRateWeight * (sample - rate_);
      const double want = rate_ * std::chrono::duration<double>(options_.backlog).count();
      capacity_.store(std::clamp(static_cast<size_t>(want), options_.minWaiting,
                                 std::max(options_.minWaiting, options_.maxWaiting)));
    }
  }
  MutexLock lock(&mu_);
  running_ = false;
  cv_.SignalAll();
}

void Ingestor::writeBatch(std::deque<Item>& items) {
  std::vector<models::AgentMetrics> reports;
  std::vector<int64_t> nows;
  reports.reserve(items.size());
  nows.reserve(items.size());
  for (const Item& item : items) {
    std::optional<models::AgentMetrics> m = item.decode(item.topic, item.payload);
    if (!m) continue;
    reports.push_back(std::move(*m));
    nows.push_back(item.now);
  }
  if (reports.empty()) return;
  std::vector<db::DB::ReportWrite> writes;
  writes.reserve(reports.size());
  for (size_t i = 0; i < reports.size(); ++i) writes.push_back({&reports[i], nows[i]});

  std::vector<db::DB::ReportStatus> stored = db_.RecordReports(writes);

  // After the commit, so that every row is readable when its event arrives; in arrival
  // order, so that one agent's events keep the order of its reports.
  for (size_t i = 0; i < reports.size(); ++i) {
    if (!stored[i].upsert.ok()) {
      TM_LOG("[ingest] upsert agent: {}", stored[i].upsert.error().message());
    }
    if (!stored[i].insert.ok()) {
      TM_LOG("[ingest] insert metrics: {}", stored[i].insert.error().message());
    }
    prometheus::Update(reports[i]);
    hub_.Broadcast(models::MetricsUpdateEvent(std::move(reports[i])));
  }
}

}  // namespace tallowmarch::ingest
