// The one path by which every agent report enters, whichever transport carried it.
#ifndef TALLOWMARCH_SERVER_MAIN_INGEST_H_
#define TALLOWMARCH_SERVER_MAIN_INGEST_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "server/db/db.h"
#include "server/main/report_copies.h"
#include "server/main/retry_buffer.h"
#include "server/models/models.h"

namespace tallowmarch::hub {
class Hub;
}
namespace tallowmarch::runtime {
class Runtime;
}

namespace tallowmarch::ingest {

// A transport's decoding step: reads payload (received on topic; empty for UDP) as a report,
// logs in the transport's own words what it refuses, and returns the report to ingest or
// nullopt.
using Decoder = std::optional<models::AgentMetrics> (*)(std::string_view topic,
                                                        std::string_view payload);

struct Options {
  // Reports written in one transaction at most: large enough for the disk's ceiling. The
  // writer takes every decoded report that waits, up to this: a batch is as large as what
  // arrived while the last one was written. Each transaction pays one sync, so a cap below
  // what arrives during a sync would leave the writer waiting on syncs for much of its time.
  size_t maxBatch = 20000;
  // Reports that wait are bounded to about this much storage time at the write rate the
  // writer measures, within [minWaiting, maxWaiting], and to maxWaitingBytes of payload.
  std::chrono::milliseconds backlog{1000};
  size_t minWaiting = 5000;
  size_t maxWaiting = 200000;
  size_t maxWaitingBytes = size_t{64} << 20;
  // A batch also ends once it holds this much payload (it takes one report at least), and
  // the writer waits while this much written payload waits for the announcer: reports of
  // tens of kilobytes then keep the stages' memory bounded beside the backlog's, as small
  // ones do by count.
  size_t maxBatchBytes = size_t{16} << 20;
  // Called by the writer after each batch's transaction, once the batch is on its way to
  // the announcer and before the next batch is taken (the agent list is brought up to
  // date there). Optional.
  std::function<void()> afterBatch = nullptr;
  // Called by the announcer for each report whose agent row was written, in arrival order, with
  // the time it was stamped, before its event is broadcast (the alert engine notes its
  // figures there). Must be quick. Optional.
  std::function<void(const models::AgentMetrics&, int64_t now)> onReport = nullptr;
  // Reports whose write the file refused for a transient reason wait within these bounds
  // and go again, oldest first, once it takes writes (see RetryBuffer).
  RetryLimits retry = {};
};

// The ingestion pipeline. Transports offer raw reports without waiting; three stages, each
// loop on a lane of the runtime's own (runtime::PostToLane), take them in arrival order:
// - the decoders (two threads, side by side, handing their chunks on in the order taken)
//   decode them (a transport's Decoder logs what it refuses);
// - the writer, on a lane of its own, takes every decoded report waiting (up to the
//   batch bound: maxBatch reports, maxBatchBytes of payload) and writes
//   them in one transaction (DB::RecordReports), and nothing else;
// - the announcer then, for each report in arrival order, logs its failed writes
//   ("[ingest] upsert agent: ...", "[ingest] insert metrics: ..."), updates the gauges and
//   broadcasts "metrics_update": a dashboard that reads the history on the event finds the
//   row, and one agent's events keep the order of its reports.
// A lone report goes through at once (no stage waits for more). Each report's clock is read
// once, when it is offered, for its last_seen and its row's ts. A write refused for a
// transient reason (busy or locked file, full disk, I/O error) is kept and made again, in
// arrival order, once the file takes writes; its event goes out at once all the same. The
// second copy of a report sent by both transports (ReportCopies) is dropped unwritten and
// unannounced. The backlog
// bound covers every report offered and not yet taken by the writer, decoded or not.
//
// Thread-safe. db and hub must outlive it; destroying it (tests) stops every stage after
// the piece of work in progress and drops what still waits.
class Ingestor {
 public:
  // clock gives each report's time; it must outlive the ingestor.
  Ingestor(db::DB& db, hub::Hub& hub, Options options = {}, const Clock& clock = SystemClock());
  ~Ingestor();
  Ingestor(const Ingestor&) = delete;
  Ingestor& operator=(const Ingestor&) = delete;

  // Starts the stages on rt's lanes (four loops). Call once; rt must outlive the stages.
  void Start(runtime::Runtime& rt);

  // Takes one raw report. Never waits for the stages: returns false when the backlog is
  // full, and the caller counts and logs the drop.
  bool Offer(std::string payload, std::string topic, Decoder decode);

  // The present bound on waiting reports.
  size_t capacity() const { return capacity_.load(); }

 private:
  struct Raw {
    std::string payload;
    std::string topic;
    Decoder decode;
    int64_t now;
  };
  struct Decoded {
    models::AgentMetrics report;
    int64_t now;
    size_t bytes;       // of its raw form, as counted against maxWaitingBytes
    bool copy = false;  // a second copy of a report taken before (set by the writer)
  };
  // A decoder's chunk, handed on whole: the writer takes a batch chunk by chunk, so that
  // taking thousands of reports holds the lock for a few moves, not one move a report.
  struct DecodedChunk {
    std::vector<Decoded> reports;
    size_t bytes = 0;  // of the reports not taken yet
  };
  // Takes reports out of decoded_, in order, until n are taken or their bytes reach
  // maxBytes (one at least), appending them to batch as chunks. Returns how many were taken
  // and the bytes they were counted for.
  std::pair<size_t, size_t> takeDecoded(size_t n, size_t maxBytes, std::vector<DecodedChunk>& batch)
      TM_REQUIRES(mu_);
  // A written batch on its way to the announcer: its reports, still in the decoders'
  // chunks (a vector of thousands of reports, made and freed for every batch, would cost
  // the writer a page fault every few of them), and their writes' outcomes in the same
  // order.
  struct Written {
    std::vector<DecodedChunk> chunks;
    size_t count = 0;
    std::vector<db::DB::ReportStatus> stored;  // one per report that is not a copy
    size_t bytes = 0;                          // of the reports' raw forms
  };

  void decodeLoop();
  void writeLoop();
  void announceLoop();
  // Ends a stage's loop: the destructor waits for all of them.
  void stageEnded();
  void announce(Written& w);
  // Hands the batch's transient failures (or, when written is false, every report of it)
  // to retry_, which clears their statuses.
  void settleRetries(const std::vector<DecodedChunk>& batch,
                     std::vector<db::DB::ReportStatus>& stored, bool written);

  // Constant after construction
  db::DB& db_;
  hub::Hub& hub_;
  const Options options_;
  const Clock& clock_;
  // The writer's alone.
  RetryBuffer retry_;
  ReportCopies copies_;

  std::atomic<size_t> capacity_;
  // Reports per second the writer managed over recent large batches; touched by the writer
  // only.
  double rate_ = 0;

  Mutex mu_;
  CondVar decodeCv_;       // raw reports wait, or stop
  CondVar decodedTurnCv_;  // a decoder handed its chunk on, or stop
  CondVar writeCv_;        // decoded reports wait, the announcer caught up, or stop
  CondVar announceCv_;     // a written batch waits, or stop
  CondVar endedCv_;        // a stage's loop returned
  std::deque<Raw> raw_ TM_GUARDED_BY(mu_);
  std::deque<DecodedChunk> decoded_ TM_GUARDED_BY(mu_);
  size_t decodedCount_ TM_GUARDED_BY(mu_) = 0;  // reports in decoded_ not taken yet
  size_t decodedFront_ TM_GUARDED_BY(mu_) = 0;  // reports of decoded_.front() taken
  std::deque<Written> written_ TM_GUARDED_BY(mu_);
  // Reports offered and not yet taken by the writer (in raw_, being decoded, or in
  // decoded_), and their bytes.
  size_t waiting_ TM_GUARDED_BY(mu_) = 0;
  size_t waitingBytes_ TM_GUARDED_BY(mu_) = 0;
  // Reports written and not yet announced.
  size_t unannounced_ TM_GUARDED_BY(mu_) = 0;
  size_t unannouncedBytes_ TM_GUARDED_BY(mu_) = 0;
  // Chunks the decoders took out of raw_, and handed on to decoded_: a chunk goes on only
  // after every chunk taken before it.
  uint64_t chunksTaken_ TM_GUARDED_BY(mu_) = 0;
  uint64_t chunksDone_ TM_GUARDED_BY(mu_) = 0;
  bool stop_ TM_GUARDED_BY(mu_) = false;
  int running_ TM_GUARDED_BY(mu_) = 0;  // stage loops that have not returned
};

}  // namespace tallowmarch::ingest

#endif  // TALLOWMARCH_SERVER_MAIN_INGEST_H_
