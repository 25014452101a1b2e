// The process's event loop and blocking pools. Network threads run the io_context and never
// block; blocking work (database, files, decoding) goes to the pool, and image work to a
// pool of its own so that it can never hold the threads other requests need.
#ifndef TALLOWMARCH_PLATFORM_RUNTIME_RUNTIME_H_
#define TALLOWMARCH_PLATFORM_RUNTIME_RUNTIME_H_

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"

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
  // A network thread of its own for the datagram intake: a socket that is read as fast as
  // datagrams come, many a system call, must not take turns with the connections on io()
  // (a reading dashboard would wait behind a flood). Only non-blocking work goes here.
  boost::asio::io_context& intake() { return intake_; }
  boost::asio::thread_pool& pool() { return pool_; }
  // kImageThreads threads for decoding and resampling images: at most that many such jobs
  // run at once, the others wait in its queue without holding a thread.
  boost::asio::thread_pool& images() { return images_; }
  static constexpr int kImageThreads = 2;
  // kLaneThreads threads kept apart from the pool for jobs that run for long, each a loop
  // of its own (see lanes.h), so that neither such a loop nor a slow handler starves the
  // other. What the loops are for is their owner's business.
  boost::asio::thread_pool& lanes() { return lanes_; }
  static constexpr int kLaneThreads = 4;
  // One thread for slow background work that may block, such as broker connection attempts.
  boost::asio::thread_pool& background() { return background_; }
  // A small pool of its own for short blocking jobs that must never queue behind the main
  // pool's work (the /metrics scrape behind handlers that wait on the database). Jobs put
  // here must not wait on shared storage themselves.
  boost::asio::thread_pool& isolatedPool() { return isolated_; }

  // Starts the io threads and the intake thread (idempotent); they run until the process
  // ends.
  void Start();

 private:
  boost::asio::io_context io_;
  boost::asio::io_context intake_{1};
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool images_;
  boost::asio::thread_pool lanes_{kLaneThreads};
  boost::asio::thread_pool background_{1};
  boost::asio::thread_pool isolated_{2};
  // Keeps the io threads running while nothing is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> intakeWork_;
  int ioThreads_;

  Mutex mu_;
  std::vector<std::thread> threads_ TM_GUARDED_BY(mu_);
  bool started_ TM_GUARDED_BY(mu_) = false;
};

}  // namespace tallowmarch::runtime

#endif  // TALLOWMARCH_PLATFORM_RUNTIME_RUNTIME_H_
