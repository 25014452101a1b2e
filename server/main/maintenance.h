// The minute job: prunes old history by the stored retention and marks silent agents
// offline, announcing each to the dashboards. History is never deleted on a wall clock that
// has given reason to doubt it.
#ifndef TALLOWMARCH_SERVER_MAIN_MAINTENANCE_H_
#define TALLOWMARCH_SERVER_MAIN_MAINTENANCE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace tallowmarch::db {
class DB;
}
namespace tallowmarch::hub {
class Hub;
}

namespace tallowmarch::maintenance {

// Seconds of silence after which an agent is marked offline.
inline constexpr int kOfflineAfterSec = 30;

// How often the server runs Maintenance::Run.
inline constexpr int kMaintenancePeriodSec = 60;

// How far the wall clock may run ahead of the time that has passed (by the monotonic clock),
// or past the newest stored history row at start, before it is doubted.
inline constexpr std::chrono::seconds kClockDoubt{86400};
// How long, in monotonic time, pruning holds once the clock is doubted; the clock is trusted
// again after it.
inline constexpr std::chrono::seconds kPruneHold{86400};

// Decides whether history may be deleted by the wall clock now. A forward jump (an NTP
// step, a real-time clock with a dead battery booting in the future) would otherwise delete
// every row at the next run: the hold gives the owner a day to notice. Not thread-safe: the
// minute job's alone.
class PruneGate {
 public:
  // newestRow: the time stamp of the newest stored history row at start, nullopt when
  // there is none. clock must outlive the gate.
  PruneGate(const Clock& clock, std::optional<int64_t> newestRow);

  // Whether pruning may run now. Logs one line when a hold begins (why, and until when by
  // the present clock) and one when it ends.
  bool MayPrune();

  // While held: why, for tests and the log.
  const std::string& reason() const { return reason_; }

 private:
  void hold(std::string why);

  const Clock& clock_;
  // The wall and monotonic times that later readings are compared with: how far the wall
  // clock moved beyond the time that passed since then is its jump.
  int64_t wallRef_;
  std::chrono::steady_clock::time_point steadyRef_;
  std::optional<std::chrono::steady_clock::time_point> holdUntil_;
  std::string reason_;
};

// The minute job's state and body.
class Maintenance {
 public:
  // Reads the newest stored history row, so build it at start, before ingestion writes.
  // db, hub and clock must outlive it.
  Maintenance(db::DB& db, hub::Hub& hub, const Clock& clock);

  // One run at the clock's now: reads the server configuration, prunes the history older
  // than its retention (unless the gate holds), marks agents silent for more than 30 s
  // offline and broadcasts one "status_update" per agent marked. An agent last seen in the
  // future (the clock was set back) counts as seen now, so it still goes offline once
  // silent. Storage errors are silent; the next run tries again.
  void Run();

 private:
  db::DB& db_;
  hub::Hub& hub_;
  const Clock& clock_;
  PruneGate gate_;
};

// The time stamp of the newest stored history row (by insertion), nullopt when there is
// none or it cannot be read.
std::optional<int64_t> NewestRowTime(db::DB& db);

}  // namespace tallowmarch::maintenance

#endif  // TALLOWMARCH_SERVER_MAIN_MAINTENANCE_H_
