// The one path by which every agent report enters, whichever transport carried it.
#ifndef TALLOWMARCH_SERVER_MAIN_INGEST_H_
#define TALLOWMARCH_SERVER_MAIN_INGEST_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/mutex.h"
#include "server/models/models.h"

namespace tallowmarch::db {
class DB;
}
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
  // Reports written in one transaction at most: large enough for the disk's ceiling.
  size_t maxBatch = 5000;
  // Reports that wait are bounded to about this much storage time at the write rate the
  // writer measures, within [minWaiting, maxWaiting], and to maxWaitingBytes of payload.
  std::chrono::milliseconds backlog{1000};
  size_t minWaiting = 5000;
  size_t maxWaiting = 200000;
  size_t maxWaitingBytes = size_t{64} << 20;
};

// The ingestion writer. Transports offer raw reports without waiting; one writer, on the
// runtime's ingestion thread, takes every report waiting (up to maxBatch), decodes them,
// writes them in one transaction (DB::RecordReports) and then, for each report in arrival
// order, logs its failed writes ("[ingest] upsert agent: ...", "[ingest] insert metrics:
// ..."), updates the gauges and broadcasts "metrics_update": a dashboard that reads the
// history on the event finds the row. A lone report is written at once. Each report's
// clock is read once, when it is offered, for its last_seen and its row's ts.
//
// Thread-safe. db and hub must outlive it; destroying it (tests) stops the writer after
// the batch in progress and drops what still waits.
class Ingestor {
 public:
  Ingestor(db::DB& db, hub::Hub& hub, Options options = {});
  ~Ingestor();
  Ingestor(const Ingestor&) = delete;
  Ingestor& operator=(const Ingestor&) = delete;

  // Starts the writer on rt's ingestion thread. Call once; rt must outlive the writer.
  void Start(runtime::Runtime& rt);

  // Takes one raw report. Never waits for the writer: returns false when the backlog is
  // full, and the caller counts and logs the drop.
  bool Offer(std::string payload, std::string topic, Decoder decode);

  // The present bound on waiting reports.
  size_t capacity() const { return capacity_.load(); }

 private:
  struct Item {
    std::string payload;
    std::string topic;
    Decoder decode;
    int64_t now;
  };
  void run();
  void writeBatch(std::deque<Item>& items);

  // Constant after construction
  db::DB& db_;
  hub::Hub& hub_;
  const Options options_;

  std::atomic<size_t> capacity_;
  // Reports per second the writer managed over recent large batches; touched by the writer
  // only.
  double rate_ = 0;

  Mutex mu_;
  CondVar cv_;
  std::deque<Item> waiting_ TM_GUARDED_BY(mu_);
  size_t waitingBytes_ TM_GUARDED_BY(mu_) = 0;
  bool stop_ TM_GUARDED_BY(mu_) = false;
  bool running_ TM_GUARDED_BY(mu_) = false;  // the writer's loop has not returned
};

}  // namespace tallowmarch::ingest

#endif  // TALLOWMARCH_SERVER_MAIN_INGEST_H_
