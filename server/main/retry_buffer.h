// Reports whose write the file refused for a while (another process holding a lock, a full
// disk, an I/O error), kept in memory and written again, oldest first, once it takes writes.
#ifndef TALLOWMARCH_SERVER_MAIN_RETRY_BUFFER_H_
#define TALLOWMARCH_SERVER_MAIN_RETRY_BUFFER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "server/db/db.h"
#include "server/models/models.h"

namespace tallowmarch::ingest {

// The bounds of what is kept. Bytes count each report's size as received plus the entry's
// own bookkeeping; age is monotonic time since the report arrived.
struct RetryLimits {
  size_t maxBytes = size_t{16} << 20;
  std::chrono::seconds maxAge{12 * 3600};
  // Pause between two attempts while the file still refuses.
  std::chrono::milliseconds retryEvery{1000};
};

// Whether a failed write may succeed later as it is: the file busy or locked by another
// connection, the disk full, an I/O error, a journal that could not be created. A write
// refused for the report's own sake (a constraint, a malformed value) is not.
bool TransientWriteError(const Status& s);

// The writer's alone: not thread-safe. db and clock must outlive it.
class RetryBuffer {
 public:
  RetryBuffer(db::DB& db, const Clock& clock, RetryLimits limits = {});

  // One report of a written batch, with what became of its writes.
  struct Outcome {
    const models::AgentMetrics* report;
    int64_t now;   // its last_seen and ts
    size_t bytes;  // its size as received
    db::DB::ReportStatus* status;
  };
  // Takes the outcomes of a batch in arrival order: each write that failed for a transient
  // reason is kept for another attempt and its status set to success (the buffer logs it,
  // at most once a second); the rest are left for the caller to log. With written false
  // the batch was not tried (Flush found the file still refusing): every report is kept.
  void Settle(std::span<const Outcome> batch, bool written = true);

  // Writes what is kept, in arrival order, once the file takes the oldest report again, and
  // returns whether nothing is kept any more; while something is, a new batch is not tried
  // but kept behind it (Settle with written false), so that reports are stored in the order
  // they came. Drops (and counts) reports older than the age bound first. Call before
  // writing each new batch and when nextTry comes.
  bool Flush();

  bool empty() const { return kept_.empty(); }
  size_t size() const { return kept_.size(); }
  size_t bytes() const { return bytes_; }
  // Reports dropped so far because of the bounds.
  uint64_t dropped() const { return dropped_; }
  // When the next attempt is due, by the monotonic clock.
  std::chrono::steady_clock::time_point nextTry() const { return nextTry_; }

 private:
  struct Entry {
    models::AgentMetrics report;
    int64_t now;
    size_t bytes;
    uint64_t seq;  // arrival order
    std::chrono::steady_clock::time_point arrived;
    bool upsert;  // the agent row's write is still due
    bool insert;  // the history row's write is still due
  };
  void keep(const models::AgentMetrics& report, int64_t now, size_t bytes, bool upsert, bool insert,
            const Status& why);
  void dropOldest(const char* why);
  void logDrops();
  void logKept();
  // Writes the entries [from, to) of kept_ (both writes due, or one at a time otherwise);
  // clears the due flags of what was stored or refused for good.
  void write(size_t from, size_t to);

  db::DB& db_;
  const Clock& clock_;
  const RetryLimits limits_;

  std::deque<Entry> kept_;
  size_t bytes_ = 0;
  uint64_t seq_ = 0;
  // The latest arrival whose agent row was written, by agent, while reports are kept: an
  // older report's agent row is not written over a newer one.
  std::unordered_map<std::string, uint64_t> upserted_;
  std::chrono::steady_clock::time_point nextTry_{};
  uint64_t dropped_ = 0;
  uint64_t droppedUnlogged_ = 0;
  std::string dropWhy_;
  std::optional<std::chrono::steady_clock::time_point> lastDropLog_;
  uint64_t keptUnlogged_ = 0;
  std::string lastError_;
  std::optional<std::chrono::steady_clock::time_point> lastKeepLog_;
};

}  // namespace tallowmarch::ingest

#endif  // TALLOWMARCH_SERVER_MAIN_RETRY_BUFFER_H_
