// The MQTT transport: one connection to one broker. Agents publish reports on
// "<base>/<id>/metrics"; the server publishes each agent's settings on "<base>/<id>/config".
#ifndef TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_H_
#define TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "server/models/models.h"

namespace tallowmarch::runtime {
class Runtime;
}

namespace tallowmarch::mqtt {

// Where received messages go: the topic and the payload of each one. Runs on the client's
// own thread, one message at a time in arrival order, and must not wait: returns false when
// the report has to be dropped (counted, and logged as "[mqtt] file d'attente pleine: N
// rapports ignorés" at most once a second).
using MessageSink = std::function<bool(std::string topic, std::string payload)>;

// The largest report payload taken: what one UDP datagram can carry. A larger one is
// refused with "[mqtt] rapport trop volumineux sur <topic>: <n> octets (65535 au plus)", at
// most one such line a second (with "; <count> refusés" when it stands for several).
inline constexpr size_t kMaxReportBytes = 65535;

// The client identifier unless MQTT_CLIENT_ID gives another. A broker keeps one session per
// identifier: two servers with the same one knock each other off.
inline constexpr char kDefaultClientID[] = "tallowmarch-server";
// After this many sessions in a row that the broker closed within kShortSession of their
// connect, the log says that another client may be using the same identifier.
inline constexpr int kShortSessionsHint = 3;
inline constexpr std::chrono::seconds kShortSession{10};

class MQTTClient;

// What StartMQTT gives.
struct Started {
  // The client; absent only when the broker URL is unusable (no attempt can ever succeed).
  std::unique_ptr<MQTTClient> client;
  // The outcome of the first attempt: "mqtt connect: <reason>" on failure.
  Status first;
  // The broker URL as configured, a password shown as "xxxxx"; empty for an unusable URL.
  std::string broker;
};

// The connection to the broker, made by StartMQTT. It reconnects by itself after a loss
// (1 s doubling to 10 min between attempts) and subscribes again each time. Thread-safe.
// In the server it lives as long as the process; destroying it (tests) disconnects, fails
// the publications still waiting and stops its background attempts.
class MQTTClient {
 public:
  ~MQTTClient();
  MQTTClient(const MQTTClient&) = delete;
  MQTTClient& operator=(const MQTTClient&) = delete;

  // Publishes the compact JSON of cfg on "<base>/<hostname>/config" at QoS 1, not retained,
  // and blocks until the broker acknowledged it. While the client reconnects the message is
  // held and sent after the reconnection; the call then returns without error. Fails at once
  // for a topic holding "+", "#" or a NUL character (MQTT forbids them in a publication)
  // and when cfg cannot be encoded; otherwise returns the client's error.
  Status PushConfig(const std::string& hostname, const models::AgentConfig& cfg);

  // Queues a PushConfig for agentID and returns at once. Pushes for one agent are sent one
  // after the other in the order they were queued, each only after the previous one ended
  // (its completion starts the next); pushes for different agents run side by side. A
  // failed push is logged as "[mqtt] push config to <id>: <error>". Before the client's
  // first connection succeeded the push does nothing and logs nothing, as without MQTT.
  void QueuePush(const std::string& agentID, const models::AgentConfig& cfg);

  // Publishes payload on "<base>/<agentID>/alerts/<rule>" at QoS 1, retained, and returns at
  // once: home automations read an alert's present state there (an empty payload removes the
  // retained message). Publications are handed to the library in call order. A failure is
  // logged as "[mqtt] alert state <agentID>/<rule>: <error>". Before the client's first
  // connection succeeded it does nothing, as a push does.
  void PublishAlertState(const std::string& agentID, const std::string& rule, std::string payload);

  // Reports dropped because the sink refused them.
  uint64_t dropped() const;

 private:
  struct Impl;
  explicit MQTTClient(std::unique_ptr<Impl> impl);
  friend Started StartMQTT(runtime::Runtime&, const std::string&, const std::string&, MessageSink,
                           const std::string&);
  std::unique_ptr<Impl> impl_;
};

// Connects to broker (a URL; ":port" means 127.0.0.1 on that port, a value without "://"
// gets "tcp://" in front, a user and password in the URL are sent in CONNECT) as
// "tallowmarch-server" with a clean session and keep-alive 30 s, and waits until this
// first connection succeeded or failed (each attempt is bounded by a 30 s connect
// timeout). MQTT 3.1.1 is tried first, and 3.1 once more only when the broker was reached
// and the 3.1.1 handshake failed or was refused; reconnections keep the version that
// worked. Each connection logs "[mqtt] connecté à <broker>" (a password in the URL shown
// as "xxxxx") and subscribes to "<topicBase>/+/metrics" at QoS 0; every report received
// is handed to sink undecoded on one delivery thread, one at a time, in arrival order.
// When the first attempt fails the client is kept and keeps trying on rt's background
// thread, 1 s after the failure and then with the wait doubling up to 60 s. Its first
// success logs the usual connect line and subscribes, and from then on it behaves as a
// client whose first attempt succeeded (reconnections, pushes). rt must outlive the client.
// clientID is sent in CONNECT instead of "tallowmarch-server"; when the broker keeps closing
// the session soon after each connect (kShortSessionsHint times in a row), the log says
// "[mqtt] ... un autre client utilise peut-être l'identifiant ..." once for the streak.
Started StartMQTT(runtime::Runtime& rt, const std::string& broker, const std::string& topicBase,
                  MessageSink sink, const std::string& clientID = kDefaultClientID);

// Decodes one message payload as a whole JSON report. Logs "[mqtt] JSON invalide sur
// <topic>: <error>" for a payload that is not a report and "[mqtt] nom d'hôte refusé sur
// <topic>: ..." for a host name the API could not address; drops a report without host name
// silently. nullopt for every message dropped.
std::optional<models::AgentMetrics> DecodeMessage(std::string_view topic, std::string_view payload);

}  // namespace tallowmarch::mqtt

#endif  // TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_H_
