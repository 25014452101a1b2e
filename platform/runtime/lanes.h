// Work that must not share the pool that serves HTTP handlers: the ingestion writer, which
// may be busy for as long as reports keep coming, and slow background attempts that block.
#ifndef TALLOWMARCH_PLATFORM_RUNTIME_LANES_H_
#define TALLOWMARCH_PLATFORM_RUNTIME_LANES_H_

#include <chrono>
#include <functional>

namespace tallowmarch::runtime {

class Runtime;

// Runs job once on the runtime's ingestion thread. Jobs there run one at a time, in the order
// they were posted, and a job may run for long (a writer's loop). Thread-safe.
void PostIngest(Runtime& rt, std::function<void()> job);

// Runs job once on one of the runtime's ingestion stage threads (Runtime::ingestStages()),
// beside the ingestion thread. A job may run for long (a stage's loop); at most
// Runtime::kIngestStageThreads such jobs run at once, and any more wait for one to end.
// Thread-safe.
void PostIngestStage(Runtime& rt, std::function<void()> job);

// Runs job once on the runtime's background thread, delay after the call. Background jobs run
// one at a time and may block (a connection attempt), never on the pool or the io threads.
// An exception escaping job is logged "[runtime] background: <what>". Thread-safe; the
// runtime must outlive the job. A job still waiting when the runtime goes away never runs.
void RunAfter(Runtime& rt, std::chrono::steady_clock::duration delay, std::function<void()> job);

}  // namespace tallowmarch::runtime

#endif  // TALLOWMARCH_PLATFORM_RUNTIME_LANES_H_
