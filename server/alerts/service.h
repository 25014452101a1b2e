// The alerts as the server runs them: the engine, ticked every second; the outbox's sender
// over the delivery library; and what each change of an alert tells the rest of the server
// (an "alert_update" live event, the retained MQTT state, the firing-alerts gauge).
#ifndef TALLOWMARCH_SERVER_ALERTS_SERVICE_H_
#define TALLOWMARCH_SERVER_ALERTS_SERVICE_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/engine.h"
#include "server/alerts/outbox.h"
#include "server/db/db.h"

namespace tallowmarch::hub {
class Hub;
}
namespace tallowmarch::mqtt {
class MQTTClient;
}
namespace tallowmarch::runtime {
class Runtime;
}

namespace tallowmarch::alerts {

// How often the rules are evaluated: a silent agent is noticed within a second of its limit.
inline constexpr std::chrono::seconds kTickPeriod{1};

// The live event of an alert change: type "alert_update", the agent's identity, and a map of
// texts: "rule", "state" ("firing" or "resolved"), "since", "at", "value", "threshold",
// "title" (empty for an alert that ended without a message).
models::WSMessage AlertEvent(const Change& c);

// Lives as long as the process. Thread-safe.
class Service {
 public:
  // Everything passed in lives as long as the service.
  Service(db::DB& db, hub::Hub& hub, const Clock& clock, EngineOptions options);
  ~Service();

  // Loads the engine's state and starts the outbox's sender and the engine's tick on rt.
  Status Start(runtime::Runtime& rt);

  Engine& engine() { return engine_; }
  const Clock& clock() const { return clock_; }
  Dispatcher& dispatcher() { return *dispatcher_; }

  // Sends a test message to ch at once, outside the outbox, and waits (up to limit) for the
  // outcome: kRetry with "timeout" when none came in time, with "busy" when the sender's
  // queue was full.
  delivery::SendResult SendTest(const ChannelRow& ch, std::chrono::seconds limit);

  // The MQTT client alert states are published with (null: none, the default). The client
  // lives as long as the service.
  void SetMQTT(mqtt::MQTTClient* client) { mqtt_.store(client); }

  // A channel was added or changed: the engine wakes up and the outbox looks again.
  void ChannelsChanged();

 private:
  void changed(const std::vector<Change>& changes);

  const Clock& clock_;
  hub::Hub& hub_;
  std::atomic<mqtt::MQTTClient*> mqtt_{nullptr};
  Engine engine_;
  delivery::Sender sender_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace tallowmarch::alerts

#endif  // TALLOWMARCH_SERVER_ALERTS_SERVICE_H_
