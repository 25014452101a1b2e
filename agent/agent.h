// The agent's run loop: one thread samples the host every interval and sends the report by
// each enabled transport, fetches its settings from the server, applies settings received
// over MQTT, and keeps its broker connection, birth message and discovery messages in step
// with the settings.
#ifndef TALLOWMARCH_AGENT_AGENT_H_
#define TALLOWMARCH_AGENT_AGENT_H_

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "agent/collectors.h"
#include "agent/host.h"
#include "agent/mqtt_link.h"
#include "agent/settings.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "server/models/models.h"

namespace tallowmarch::agent {

// The agent's own version, in its reports and its discovery device.
extern const char* const kVersion;

// Events waiting for Run's thread at most; a received message beyond it is dropped (the
// settings are read again from the server after every connection).
inline constexpr size_t kMaxQueuedEvents = 64;

// Checks a received configuration beyond its JSON form: a topic base and a broker host the
// agent can use.
Status CheckConfig(const Settings& s, const models::AgentConfig& cfg);

// Not thread-safe, except for the MQTT callbacks, which only queue events for Run's thread.
class Agent {
 public:
  Agent(Settings settings, Sources sources, HostSources host);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Loads the state file, fetches the settings, then runs until the process ends.
  [[noreturn]] void Run();

 private:
  struct Event {
    enum class Kind { kConnected, kLost, kFailed, kMessage } kind;
    uint64_t generation;  // of the link that sent it; older links' events are dropped
    std::string text;     // reason or topic
    std::string payload;
  };

  void handle(const Event& e);
  void report();
  void sendUDP(const std::string& payload);
  bool fetchSettings();
  void applyConfig(const models::AgentConfig& cfg, const std::string& source);
  void onConnected();
  void publishDiscovery();
  void startLink();
  void syncLink(const models::AgentConfig& old);
  std::string statusTopic() const;
  std::string topicBase() const;
  void post(Event e) TM_EXCLUDES(mu_);

  // Constant after construction.
  Settings s_;
  Collector collector_;
  HostCollector host_;
  bool trimLogged_ = false;  // a datagram left entries out (logged once)

  models::AgentConfig cfg_;
  // The next report's "seq"; starts at random, so that a restarted agent's numbers do not
  // meet its earlier ones, and stays below 2^53, which a dashboard's JSON reads exactly.
  int64_t seq_ = 0;
  int udpFd_ = -1;
  sockaddr_storage udpAddr_{};
  socklen_t udpAddrLen_ = 0;
  std::string lastUDPError_;
  std::string lastFetchError_;
  bool fetched_ = false;

  // The latest full sample, and which optional figures the discovery messages last offered.
  models::AgentMetrics lastSample_;
  bool publishedTemperature_ = false;
  bool publishedSmart_ = false;

  std::unique_ptr<MQTTLink> link_;
  uint64_t generation_ = 0;
  std::string linkURI_;
  std::string linkDisplay_;
  std::string linkTopicBase_;
  bool linkWill_ = false;
  bool linkFailed_ = false;
  std::string lastLinkError_;
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::seconds retryDelay_{1};

  Mutex mu_;
  CondVar cv_;
  std::deque<Event> events_ TM_GUARDED_BY(mu_);
  uint64_t droppedEvents_ TM_GUARDED_BY(mu_) = 0;
};

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_AGENT_H_
