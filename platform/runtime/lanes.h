// Work that must not share the pool that serves HTTP handlers: loops that may be busy for as
// long as their input keeps coming (lanes), and slow background attempts that block.
#ifndef TALLOWMARCH_PLATFORM_RUNTIME_LANES_H_
#define TALLOWMARCH_PLATFORM_RUNTIME_LANES_H_

#include <chrono>
#include <functional>

namespace tallowmarch::runtime {

class Runtime;

// Runs job once on a lane: one of the runtime's Runtime::kLaneThreads threads beside the
// pool (Runtime::lanes()). A job may run for long (a loop for the life of the process); at
// most Runtime::kLaneThreads such jobs run at once, and any more wait for one to end, so an
// owner that needs its loops side by side checks their count against it. Thread-safe.
void PostToLane(Runtime& rt, std::function<void()> job);

// Runs job once on the runtime's background thread, delay after the call. Background jobs run
// one at a time and may block (a connection attempt), never on the pool or the io threads.
// An exception escaping job is logged "[runtime] background: <what>". Thread-safe; the
// runtime must outlive the job. A job still waiting when the runtime goes away never runs.
void RunAfter(Runtime& rt, std::chrono::steady_clock::duration delay, std::function<void()> job);

}  // namespace tallowmarch::runtime

#endif  // TALLOWMARCH_PLATFORM_RUNTIME_LANES_H_
