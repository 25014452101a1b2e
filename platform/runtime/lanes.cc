#include "platform/runtime/lanes.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>

#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::runtime {

void PostToLane(Runtime& rt, std::function<void()> job) {
  boost::asio::post(rt.lanes(), std::move(job));
}

void RunAfter(Runtime& rt, std::chrono::steady_clock::duration delay, std::function<void()> job) {
  // The timer waits on the io context; the job itself runs on the background thread.
  auto timer = std::make_shared<boost::asio::steady_timer>(rt.io(), delay);
  timer->async_wait([&rt, timer, job = std::move(job)](const boost::system::error_code& ec) {
    if (ec) return;  // the runtime is going away
    boost::asio::post(rt.background(), [job] {
      try {
        job();
      } catch (const std::exception& e) {
        TM_LOG("[runtime] background: {}", e.what());
      } catch (...) {
        TM_LOG("[runtime] background: unknown exception");
      }
    });
  });
}

}  // namespace tallowmarch::runtime
