#include "server/main/ingest.h"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/runtime/lanes.h"
#include "platform/runtime/runtime.h"
#include "server/db/db.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::ingest {

namespace {

// Batches smaller than this say little about the rate the disk allows (a lone report pays
// a whole sync); they leave the estimate as it is.
constexpr size_t kRateSampleMin = 200;
constexpr double kRateWeight = 0.3;
// Reports a decoder takes out of the backlog at once.
constexpr size_t kDecodeChunk = 256;
// Decoders side by side: one thread parsing every report would bound the intake at what
// one core parses. Each stage is a loop on a lane of its own: the decoders, the writer (so that it
// only writes) and the announcer.
constexpr int kDecoders = 2;
static_assert(kDecoders + 2 <= runtime::Runtime::kLaneThreads);
// Written reports that may wait for the announcer before the writer waits for it: two
// batches, so that the writer writes the next batch while the last one is announced.
constexpr size_t kUnannouncedBatches = 2;

}  // namespace

Ingestor::Ingestor(db::DB& db, hub::Hub& hub, Options options, const Clock& clock)
    : db_(db),
      hub_(hub),
      options_(options),
      clock_(clock),
      retry_(db, clock, options.retry),
      copies_(clock),
      capacity_(options.minWaiting) {}

Ingestor::~Ingestor() {
  MutexLock lock(&mu_);
  stop_ = true;
  decodeCv_.SignalAll();
  decodedTurnCv_.SignalAll();
  writeCv_.SignalAll();
  announceCv_.SignalAll();
  while (running_ > 0) endedCv_.Wait(&mu_);
}

void Ingestor::Start(runtime::Runtime& rt) {
  {
    MutexLock lock(&mu_);
    running_ = 2 + kDecoders;
  }
  for (int i = 0; i < kDecoders; ++i) runtime::PostToLane(rt, [this] { decodeLoop(); });
  runtime::PostToLane(rt, [this] { writeLoop(); });
  runtime::PostToLane(rt, [this] { announceLoop(); });
}

bool Ingestor::Offer(std::string payload, std::string topic, Decoder decode) {
  const int64_t now = clock_.UnixNow();
  const size_t bytes = payload.size() + topic.size();
  bool wake = false;
  {
    MutexLock lock(&mu_);
    if (waiting_ >= capacity_.load() || waitingBytes_ + bytes > options_.maxWaitingBytes) {
      return false;
    }
    ++waiting_;
    waitingBytes_ += bytes;
    // The decoder waits only for an empty queue: while it has reports to take, a wake-up
    // per report would cost this io thread a system call each and wake nobody.
    wake = raw_.empty();
    raw_.push_back(Raw{std::move(payload), std::move(topic), decode, now});
  }
  if (wake) decodeCv_.Signal();
  return true;
}

void Ingestor::stageEnded() {
  MutexLock lock(&mu_);
  --running_;
  endedCv_.SignalAll();
}

void Ingestor::decodeLoop() {
  std::vector<Raw> chunk;
  for (;;) {
    uint64_t ticket;
    bool more;
    {
      MutexLock lock(&mu_);
      while (!stop_ && raw_.empty()) decodeCv_.Wait(&mu_);
      if (stop_) break;
      // Small chunks keep the writer supplied while a burst is being decoded.
      const size_t n = std::min(raw_.size(), kDecodeChunk);
      for (size_t i = 0; i < n; ++i) {
        chunk.push_back(std::move(raw_.front()));
        raw_.pop_front();
      }
      ticket = chunksTaken_++;
      more = !raw_.empty();
    }
    // Offer wakes a decoder only from an empty queue: the one that leaves reports behind
    // wakes the next.
    if (more) decodeCv_.Signal();
    size_t refused = 0;
    size_t refusedBytes = 0;
    DecodedChunk out;
    out.reports.reserve(chunk.size());
    for (Raw& r : chunk) {
      const size_t bytes = r.payload.size() + r.topic.size();
      std::optional<models::AgentMetrics> m = r.decode(r.topic, r.payload);
      if (!m) {
        ++refused;
        refusedBytes += bytes;
        continue;
      }
      out.reports.push_back(Decoded{std::move(*m), r.now, bytes});
      out.bytes += bytes;
    }
    chunk.clear();
    const bool decoded = !out.reports.empty();
    {
      MutexLock lock(&mu_);
      // Chunks are handed on in the order they were taken, whichever decoder is done first.
      while (!stop_ && chunksDone_ != ticket) decodedTurnCv_.Wait(&mu_);
      if (stop_) break;
      ++chunksDone_;
      waiting_ -= refused;
      waitingBytes_ -= refusedBytes;
      if (decoded) {
        decodedCount_ += out.reports.size();
        decoded_.push_back(std::move(out));
      }
    }
    decodedTurnCv_.SignalAll();
    if (decoded) writeCv_.Signal();
  }
  stageEnded();
}

std::pair<size_t, size_t> Ingestor::takeDecoded(size_t n, size_t maxBytes,
                                                std::vector<DecodedChunk>& batch) {
  size_t taken = 0;
  size_t bytes = 0;
  while (taken < n && bytes < maxBytes && !decoded_.empty()) {
    DecodedChunk& front = decoded_.front();
    const size_t left = front.reports.size() - decodedFront_;
    if (decodedFront_ == 0 && left <= n - taken && front.bytes <= maxBytes - bytes) {
      // The whole chunk: moved as it is.
      taken += left;
      bytes += front.bytes;
      decodedCount_ -= left;
      batch.push_back(std::move(front));
      decoded_.pop_front();
      continue;
    }
    DecodedChunk part;
    size_t i = decodedFront_;
    for (; i < front.reports.size() && taken < n && bytes < maxBytes; ++i, ++taken) {
      part.bytes += front.reports[i].bytes;
      bytes += front.reports[i].bytes;
      part.reports.push_back(std::move(front.reports[i]));
    }
    front.bytes -= part.bytes;
    decodedCount_ -= part.reports.size();
    decodedFront_ = i;
    batch.push_back(std::move(part));
    if (decodedFront_ == front.reports.size()) {
      decoded_.pop_front();
      decodedFront_ = 0;
    }
  }
  return {taken, bytes};
}

void Ingestor::writeLoop() {
  std::vector<DecodedChunk> batch;
  std::vector<db::DB::ReportWrite> writes;
  for (;;) {
    size_t n = 0;
    size_t bytes = 0;
    {
      MutexLock lock(&mu_);
      // An announcer that falls behind holds the writer back rather than piling up written
      // reports without bound; the backlog then fills and Offer refuses.
      while (!stop_ &&
             (decodedCount_ == 0 || unannounced_ >= kUnannouncedBatches * options_.maxBatch ||
              unannouncedBytes_ >= options_.maxBatchBytes)) {
        if (retry_.empty()) {
          writeCv_.Wait(&mu_);
        } else if (!writeCv_.WaitUntil(&mu_, std::chrono::steady_clock::now() +
                                                 (retry_.nextTry() - clock_.SteadyNow()))) {
          break;  // kept reports are due for another attempt
        }
      }
      if (stop_) break;
      // No timer waits to fill a batch: whatever waits now goes, a lone report alone, and
      // a batch is what arrived while the last one was written. A cap below that would
      // leave the writer behind whenever a commit takes longer (a slow disk, a busy
      // machine): each commit's fixed cost (its syncs, the index pages that every agent's
      // rows touch) would then be paid for fewer reports than arrive meanwhile, and the
      // backlog would grow instead of draining.
      const auto [taken, takenBytes] =
          takeDecoded(std::min(decodedCount_, options_.maxBatch), options_.maxBatchBytes, batch);
      n = taken;
      bytes = takenBytes;
      waiting_ -= taken;
      waitingBytes_ -= takenBytes;
    }
    const auto started = std::chrono::steady_clock::now();
    writes.clear();
    writes.reserve(n);
    for (DecodedChunk& c : batch) {
      for (Decoded& d : c.reports) {
        // The second copy of a report sent by both transports is neither written nor
        // announced again.
        d.copy = copies_.IsCopy(d.report);
        if (!d.copy) writes.push_back({&d.report, d.now});
      }
    }
    Written w;
    w.bytes = bytes;
    // Kept reports go first; while the file still refuses them, the batch waits behind.
    const bool clear = retry_.Flush();
    if (clear && !writes.empty()) {
      w.stored = db_.RecordReports(writes);
    } else {
      w.stored.assign(writes.size(), {});
    }
    settleRetries(batch, w.stored, clear);
    if (n == 0) {
      // Woken only to try the kept reports again.
      batch.clear();
      if (clear && options_.afterBatch) options_.afterBatch();
      continue;
    }
    w.chunks = std::move(batch);
    w.count = n;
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
    {
      MutexLock lock(&mu_);
      unannounced_ += n;
      unannouncedBytes_ += bytes;
      written_.push_back(std::move(w));
    }
    announceCv_.Signal();
    if (options_.afterBatch) options_.afterBatch();
  }
  stageEnded();
}

void Ingestor::settleRetries(const std::vector<DecodedChunk>& batch,
                             std::vector<db::DB::ReportStatus>& stored, bool written) {
  std::vector<RetryBuffer::Outcome> outcomes;
  outcomes.reserve(stored.size());
  size_t i = 0;
  for (const DecodedChunk& c : batch) {
    for (const Decoded& d : c.reports) {
      if (!d.copy) outcomes.push_back({&d.report, d.now, d.bytes, &stored[i++]});
    }
  }
  retry_.Settle(outcomes, written);
}

void Ingestor::announceLoop() {
  for (;;) {
    Written w;
    {
      MutexLock lock(&mu_);
      while (!stop_ && written_.empty()) announceCv_.Wait(&mu_);
      if (stop_) break;
      w = std::move(written_.front());
      written_.pop_front();
    }
    announce(w);
    {
      MutexLock lock(&mu_);
      unannounced_ -= w.count;
      unannouncedBytes_ -= w.bytes;
    }
    writeCv_.Signal();
  }
  stageEnded();
}

void Ingestor::announce(Written& w) {
  // After the commit, so that every row is readable when its event arrives; in arrival
  // order, so that one agent's events keep the order of its reports.
  size_t i = 0;
  for (DecodedChunk& c : w.chunks) {
    for (Decoded& d : c.reports) {
      if (d.copy) continue;
      const db::DB::ReportStatus& st = w.stored[i++];
      if (!st.upsert.ok()) TM_LOG("[ingest] upsert agent: {}", st.upsert.error().message());
      if (!st.insert.ok()) TM_LOG("[ingest] insert metrics: {}", st.insert.error().message());
      prometheus::Update(d.report, clock_);
      if (options_.onReport && st.upsert.ok()) options_.onReport(d.report, d.now);
      hub_.Broadcast(models::MetricsUpdateEvent(std::move(d.report)));
    }
  }
}

}  // namespace tallowmarch::ingest
