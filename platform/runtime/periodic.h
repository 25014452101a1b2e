// Periodic jobs on the runtime: a steady timer that hands the job to the pool.
#ifndef TALLOWMARCH_PLATFORM_RUNTIME_PERIODIC_H_
#define TALLOWMARCH_PLATFORM_RUNTIME_PERIODIC_H_

#include <chrono>
#include <functional>
#include <string>

namespace tallowmarch::runtime {

class Runtime;

// Runs job on the runtime's pool every period, the first time one period after the call, for
// the life of the runtime. Runs of one job never overlap: the next deadline is armed only when
// a run has ended, and periods missed by a slow run are dropped, so at most one run follows a
// slow one at once. An exception escaping job is logged "[runtime] <name>: <what>" and the job
// keeps its schedule. Thread-safe; the runtime must outlive the job.
void StartPeriodic(Runtime& rt, std::string name, std::chrono::steady_clock::duration period,
                   std::function<void()> job);

namespace internal {

// The deadline after a run that started for deadline `last` and ended at `now`: the next
// period boundary, skipping every boundary that already lies a whole period in the past.
std::chrono::steady_clock::time_point NextDeadline(std::chrono::steady_clock::time_point last,
                                                   std::chrono::steady_clock::duration period,
                                                   std::chrono::steady_clock::time_point now);

}  // namespace internal

}  // namespace tallowmarch::runtime

#endif  // TALLOWMARCH_PLATFORM_RUNTIME_PERIODIC_H_
