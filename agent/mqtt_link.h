// The agent's connection to its broker, over Paho's asynchronous client: non-blocking
// connection attempts, automatic reconnection once a connection has been made, and
// fire-and-forget publications. The callbacks run on Paho's threads; they should only hand
// the event over to the caller's own thread.
#ifndef TALLOWMARCH_AGENT_MQTT_LINK_H_
#define TALLOWMARCH_AGENT_MQTT_LINK_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"

namespace tallowmarch::agent {

struct LinkOptions {
  std::string serverURI;  // without user information
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string clientID;
  std::string willTopic;  // empty: no last will; otherwise "offline", retained, QoS 1
};

// Received messages larger than this are dropped unread (settings are a few hundred bytes).
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

struct LinkCallbacks {
  std::function<void()> connected;                        // first connection and every reconnection
  std::function<void(const std::string&)> lost;           // the reason
  std::function<void(const std::string&)> failed;         // a first attempt failed: the reason
  std::function<void(std::string, std::string)> message;  // topic, payload
  // A message over kMaxMessageBytes, dropped: its topic and size. Optional.
  std::function<void(const std::string&, size_t)> oversized;
};

// Thread-safe. Destroying it disconnects (the broker then drops the last will) and waits
// until no callback runs any more.
class MQTTLink {
 public:
  static Result<std::unique_ptr<MQTTLink>> Create(LinkOptions options, LinkCallbacks callbacks);
  ~MQTTLink();
  MQTTLink(const MQTTLink&) = delete;
  MQTTLink& operator=(const MQTTLink&) = delete;

  // Starts the first connection attempt and returns at once; the outcome comes as
  // `connected` or `failed`. After a failure the link stays down: make a new one to retry.
  Status Connect();
  bool connected() const;

  Status Subscribe(const std::string& filter, int qos);
  // Queues a publication; does not wait for the broker.
  Status Publish(const std::string& topic, const std::string& payload, int qos, bool retained);

 private:
  struct Impl;
  explicit MQTTLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_MQTT_LINK_H_
