// MemoryClient: a Conn whose writes go to a list, for tests.
#include "server/websocket/hub/testing/memory_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "server/websocket/hub/conn.h"

namespace tallowmarch::hub {

namespace net = boost::asio;

// Runs a hub connection entirely in memory: Register builds a State, starts a thread that runs its
// io_context, and hands the hub a MemoryConn whose WriteText appends to a list instead of a
// socket. Test threads and the writer share that State under one mutex, and changes that a waiter
// looks for are announced through one condition variable. Hold parks a write on a timer, and
// Release cancels the timer. The destructor unregisters, releases, waits for the close, and only
// then lets the thread finish.
std::size_t HubInternal::ClientCount(Hub& hub) {
  ReaderLock lock(&hub.mu_);
  return hub.clients_.size();
}

std::size_t HubInternal::HeldBytes(Hub& hub) { return hub.heldBytes_->load(); }

namespace {

class MemoryConn;

}  // namespace

struct MemoryClient::State {
  // Declared first so that it is destroyed last, after everything bound to it.
  net::io_context io;
  // Keeps io.run() from returning while nothing is queued. The destructor resets it so that run
  // can end.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<MemoryConn> conn;

  // Test-side view, shared with the writer thread.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> written;
  bool held = false;
  bool stuck = false;
  std::optional<std::string> failure;
  int closes = 0;
  bool registered = false;
};

namespace {

class MemoryConn final : public Conn {
 public:
  explicit MemoryConn(MemoryClient::State* st)
      : st_(st), strand_(net::make_strand(st->io)), release_(strand_) {}

  net::any_io_executor executor() override { return strand_; }

  net::awaitable<Status> WriteText(std::shared_ptr<const std::string> msg) override;

  void Close() override {
    std::lock_guard lock(st_->mu);
    ++st_->closes;
    st_->changed.notify_all();
  }

  // Wakes a write stuck on Hold. On any thread.
  void wakeWriter() {
    // A steady_timer must not be used from two threads at once, so the cancel is posted to the
    // strand. With no wait pending it does nothing.
    net::post(strand_, [this] { release_.cancel(); });
  }

 private:
  MemoryClient::State* st_;  // owns this connection
  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer release_;
};

}  // namespace

// Kept outside the class so that State is complete here.
net::awaitable<Status> MemoryConn::WriteText(std::shared_ptr<const std::string> msg) {
  for (;;) {
    {
      std::lock_guard lock(st_->mu);
      if (!st_->held) break;
      st_->stuck = true;
      st_->changed.notify_all();
    }
    // Armed in the same strand turn as the check above, so wakeWriter cannot be missed.
    release_.expires_at(net::steady_timer::time_point::max());
    // The cancel ends the wait with an error. as_tuple hands that error back as a value instead of
    // throwing, so the loop comes round and reads held again.
    co_await release_.async_wait(net::as_tuple(net::use_awaitable));
  }
  std::optional<std::string> failure;
  {
    std::lock_guard lock(st_->mu);
    st_->stuck = false;
    failure = st_->failure;
    // A failing write is not listed, so Written holds only messages whose write succeeded.
    if (!failure) st_->written.push_back(*msg);
    st_->changed.notify_all();
  }
  if (failure) co_return Error(*failure);
  co_return Status();
}

MemoryClient::MemoryClient(Hub& hub, std::shared_ptr<State> state)
    : hub_(hub), state_(std::move(state)) {}

std::unique_ptr<MemoryClient> MemoryClient::Register(Hub& hub) {
  auto st = std::make_shared<State>();
  // State owns the connection, so the connection keeps a plain pointer back; a shared one would
  // form a cycle.
  st->conn = std::make_shared<MemoryConn>(st.get());
  st->thread = std::thread([io = &st->io] { io->run(); });
  st->registered = true;
  hub.Register(st->conn);
  return std::unique_ptr<MemoryClient>(new MemoryClient(hub, std::move(st)));
}

MemoryClient::~MemoryClient() {
  Unregister();
  Release();
  // The writer ends once the closed queue is drained and then closes the connection.
  bool ended = WaitClosed(std::chrono::seconds(10));
  state_->work.reset();
  // After a timeout, run is made to return without finishing its handlers, so join does not wait
  // for a writer that never closed.
  if (!ended) state_->io.stop();
  state_->thread.join();
}

void MemoryClient::Unregister() {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->registered) return;
    // Cleared under the lock, so the destructor's call after an explicit Unregister returns before
    // it reaches the hub.
    state_->registered = false;
  }
  hub_.Unregister(state_->conn.get());
}

std::vector<std::string> MemoryClient::Written() const {
  std::lock_guard lock(state_->mu);
  return state_->written;
}

std::vector<std::string> MemoryClient::WaitWritten(std::size_t n, Duration timeout) const {
  std::unique_lock lock(state_->mu);
  // A timeout is not reported: the list is returned as it stands, so callers check its size.
  state_->changed.wait_for(lock, timeout, [&] { return state_->written.size() >= n; });
  return state_->written;
}

void MemoryClient::Hold() {
  std::lock_guard lock(state_->mu);
  state_->held = true;
}

void MemoryClient::Release() {
  {
    std::lock_guard lock(state_->mu);
    state_->held = false;
  }
  state_->conn->wakeWriter();
}

bool MemoryClient::WaitStuck(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->stuck; });
}

void MemoryClient::FailWrites(std::string text) {
  std::lock_guard lock(state_->mu);
  state_->failure = std::move(text);
}

bool MemoryClient::WaitClosed(Duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closes > 0; });
}

int MemoryClient::CloseCount() const {
  std::lock_guard lock(state_->mu);
  return state_->closes;
}

}  // namespace tallowmarch::hub
