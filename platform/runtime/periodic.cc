#include "platform/runtime/periodic.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::runtime {

namespace internal {

std::chrono::steady_clock::time_point NextDeadline(std::chrono::steady_clock::time_point last,
                                                   std::chrono::steady_clock::duration period,
                                                   std::chrono::steady_clock::time_point now) {
  auto next = last + period;
  while (next + period <= now) next += period;
  return next;
}

}  // namespace internal

namespace {

// One scheduled job. The timer lives on the io context; the run itself on the pool. The state
// keeps itself alive through the handlers it has pending.
struct Periodic : std::enable_shared_from_this<Periodic> {
  Periodic(Runtime& r, std::string n, std::chrono::steady_clock::duration p,
           std::function<void()> j)
      : rt(r), name(std::move(n)), period(p), job(std::move(j)), timer(r.io()) {}

  void arm(std::chrono::steady_clock::time_point at) {
    deadline = at;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // the runtime is going away
      boost::asio::post(self->rt.pool(), [self] { self->run(); });
    });
  }

  void run() {
    try {
      job();
    } catch (const std::exception& e) {
      TM_LOG("[runtime] {}: {}", name, e.what());
    } catch (...) {
      TM_LOG("[runtime] {}: unknown exception", name);
    }
    arm(internal::NextDeadline(deadline, period, std::chrono::steady_clock::now()));
  }

  Runtime& rt;
  const std::string name;
  const std::chrono::steady_clock::duration period;
  const std::function<void()> job;
  boost::asio::steady_timer timer;
  // Touched only by the one handler that is pending at any time.
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace

void StartPeriodic(Runtime& rt, std::string name, std::chrono::steady_clock::duration period,
                   std::function<void()> job) {
  auto p = std::make_shared<Periodic>(rt, std::move(name), period, std::move(job));
  p->arm(std::chrono::steady_clock::now() + period);
}

}  // namespace tallowmarch::runtime
