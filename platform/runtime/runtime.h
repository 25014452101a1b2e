// The process's event loop and blocking pool. Network threads run the io_context and never
// block; blocking work (database, files, images, decoding) goes to the pool.
#ifndef TALLOWMARCH_PLATFORM_RUNTIME_RUNTIME_H_
#define TALLOWMARCH_PLATFORM_RUNTIME_RUNTIME_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace tallowmarch::runtime {

// Lives as long as the process. Thread-safe.
class Runtime {
 public:
  Runtime(int ioThreads, int poolThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Only tests destroy a runtime: stops the io threads, waits for the pool's jobs, and
  // drops every connection and coroutine still pending. Must not run on one of its threads.
  ~Runtime();

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& pool() { return pool_; }

  // Starts the io threads (idempotent); they run until the process ends.
  void Start();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  // Keeps the io threads running while nothing is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  int ioThreads_;

  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  bool started_ = false;              // guarded by mu_
};

}  // namespace tallowmarch::runtime

#endif  // TALLOWMARCH_PLATFORM_RUNTIME_RUNTIME_H_
