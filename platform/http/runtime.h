// The process's event loop and blocking pool. Network threads run the io_context and never
// block; blocking work (database, files, images, decoding) goes to the pool.
#ifndef TALLOWMARCH_PLATFORM_HTTP_RUNTIME_H_
#define TALLOWMARCH_PLATFORM_HTTP_RUNTIME_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace tallowmarch::http {

// Lives as long as the process. Thread-safe.
class Runtime {
 public:
  Runtime(int ioThreads, int poolThreads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& pool() { return pool_; }

  // Starts the io threads (idempotent); they run until the process ends.
  void Start();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_;
  int ioThreads_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

}  // namespace tallowmarch::http

#endif  // TALLOWMARCH_PLATFORM_HTTP_RUNTIME_H_
