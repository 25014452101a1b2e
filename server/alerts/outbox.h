// The outbox's sender: takes the messages the engine queued in the database and hands them
// to a channel sender, one message per channel at a time and in the order they were queued,
// retrying with a capped back-off while a receiver is down, and recording each outcome.
// Messages live in the database until their outcome is recorded, so a crash at any point
// sends a message again rather than losing it.
#ifndef TALLOWMARCH_SERVER_ALERTS_OUTBOX_H_
#define TALLOWMARCH_SERVER_ALERTS_OUTBOX_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/mutex.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/store.h"

namespace tallowmarch::alerts {

// A message is retried for this long after it was queued, then dropped (logged).
inline constexpr int64_t kRetryForSec = 48 * 3600;
// The longest wait between two tries of one message.
inline constexpr int64_t kMaxRetryDelaySec = 300;

// The wait before try attempts + 1 after attempts failed ones: 2 s doubling up to
// kMaxRetryDelaySec, or the receiver's Retry-After when that is longer (up to an hour).
int64_t RetryDelay(int64_t attempts, int64_t retryAfterSec);

// Reads an outbox row's message text back into a delivery message.
std::optional<delivery::Message> DecodeMessage(const std::string& json);

// Hands one message to one channel; false when it could not be taken now (a full queue):
// then done is never called. Otherwise done is called once, on any thread, and must be quick.
using SendFn = std::function<bool(const delivery::Channel&, const delivery::Message&,
                                  std::function<void(const delivery::SendResult&)>)>;

// Thread-safe. Start runs the loop on a thread of its own; the destructor stops it and waits
// for it (sends in flight are abandoned: their messages stay pending and go out again).
class Dispatcher {
 public:
  // store and clock live as long as the dispatcher.
  Dispatcher(Store& store, const Clock& clock, SendFn send);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Start();
  // New messages were queued: look at the outbox now rather than at the next due time.
  void Wake();
  // One pass, for the loop and for tests: records the outcomes that arrived, then starts the
  // due message of every channel that has none in flight. Gives the earliest time (Unix
  // seconds) at which a waiting message becomes due, nullopt when none waits.
  std::optional<int64_t> RunOnce();
  // Sends started whose outcome is not recorded yet.
  size_t InFlight();

 private:
  struct Finished {
    int64_t id = 0;
    int64_t channelID = 0;
    std::string channelName;
    int64_t attempts = 0;  // before this one
    int64_t created = 0;
    delivery::SendResult result;
  };
  // What the loop waits on, shared with the sends' callbacks, which may outlive the
  // dispatcher.
  struct Inbox {
    Mutex mu;
    CondVar cv;
    bool woken TM_GUARDED_BY(mu) = false;
    bool stop TM_GUARDED_BY(mu) = false;
    std::set<int64_t> busy TM_GUARDED_BY(mu);  // channels with a send in flight
    std::deque<Finished> finished TM_GUARDED_BY(mu);
  };
  void loop();
  void record(const Finished& f);

  // Constant after construction
  Store& store_;
  const Clock& clock_;
  const SendFn send_;
  const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();

  std::thread thread_;
};

}  // namespace tallowmarch::alerts

#endif  // TALLOWMARCH_SERVER_ALERTS_OUTBOX_H_
