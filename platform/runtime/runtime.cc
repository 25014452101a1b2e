#include "platform/runtime/runtime.h"

#include <algorithm>
#include <exception>

#include "platform/log/log.h"

namespace tallowmarch::runtime {

// Thread counts below one are raised to one.
Runtime::Runtime(int ioThreads, int poolThreads)
    : io_(std::max(ioThreads, 1)),
      pool_(static_cast<size_t>(std::max(poolThreads, 1))),
      images_(static_cast<size_t>(kImageThreads)),
      work_(io_.get_executor()),
      intakeWork_(intake_.get_executor()),
      ioThreads_(std::max(ioThreads, 1)) {}

Runtime::~Runtime() {
  work_.reset();
  intakeWork_.reset();
  io_.stop();
  intake_.stop();
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  pool_.join();
  lanes_.join();
  background_.join();
  images_.join();
  isolated_.join();
}

void Runtime::Start() {
  MutexLock lock(&mu_);
  if (started_) return;
  started_ = true;
  auto runner = [](boost::asio::io_context& io) {
    return [&io] {
      // A handler that throws must not take the whole process down with it.
      for (;;) {
        try {
          // Returns once the context is stopped; after an exception it may simply be called again.
          io.run();
          return;
        } catch (const std::exception& e) {
          TM_LOG("[runtime] io thread: {}", e.what());
        }
      }
    };
  };
  for (int i = 0; i < ioThreads_; ++i) threads_.emplace_back(runner(io_));
  threads_.emplace_back(runner(intake_));
}

}  // namespace tallowmarch::runtime
