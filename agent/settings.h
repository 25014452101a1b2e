// The agent's start-up settings, read once from the environment, and how a received
// configuration redirects its broker connection.
#ifndef TALLOWMARCH_AGENT_SETTINGS_H_
#define TALLOWMARCH_AGENT_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/mqtturl/mqtt_url.h"
#include "server/models/models.h"

namespace tallowmarch::agent {

using Env = std::map<std::string, std::string>;

// The server's HTTP base URL, taken apart.
struct HTTPBase {
  std::string host;
  uint16_t port = 80;
  std::string pathPrefix;  // without a trailing "/", often empty
  std::string display;     // as configured
};

struct Settings {
  std::string id;       // AGENT_ID: the agent's identity and the "hostname" of its reports
  std::string udpHost;  // AGENT_SERVER_UDP
  uint16_t udpPort = 0;
  std::string udpDisplay;
  HTTPBase http;                     // AGENT_SERVER_HTTP
  mqtturl::BrokerURL broker;         // AGENT_MQTT_BROKER
  std::string topicBase;             // AGENT_TOPIC_BASE
  std::chrono::seconds interval{5};  // AGENT_INTERVAL
  std::string mount;                 // AGENT_MOUNT
  std::string smartDevice;           // AGENT_SMART_DEVICE, empty: no SMART
  std::string stateFile;             // AGENT_STATE_FILE
  std::string token;                 // AGENT_TOKEN: sent as a bearer token; never logged
  // AGENT_ROOT: the directory under which /proc, /sys, the mounts and the container
  // runtimes' files are read; empty for the machine itself.
  std::string root;
  std::vector<std::string> diskInclude;       // AGENT_DISK_INCLUDE: mountpoints, comma-separated
  std::vector<std::string> diskExclude;       // AGENT_DISK_EXCLUDE
  std::vector<std::string> interfaceInclude;  // AGENT_INTERFACE_INCLUDE: virtual ones to report
};

// Reads the settings from env (unset or empty means the default); hostname is the default
// identity. A bad value gives an error naming the variable; the broker URL's text is not
// quoted, since it may hold a password, and neither is the token.
Result<Settings> LoadSettings(const Env& env, const std::string& hostname);

// The process environment as a map.
Env ProcessEnv();

// The host's name, or empty.
std::string HostName();

// The longest AGENT_ID taken, in bytes: a DNS name has at most 253, and a longer one would
// not fit every place the identity travels (a URL path escaped threefold, a topic level).
inline constexpr size_t kMaxAgentIDBytes = 255;

// Checks an identity against what the server accepts and can address: not empty, at most
// kMaxAgentIDBytes, valid UTF-8 (the server would store anything else under another name),
// not "." or "..", no "/", no MQTT wildcard and no control character.
Status CheckAgentID(std::string_view id);

// Reads a settings document, received or stored: one JSON object that holds the members
// of the settings record ("metrics" and "protocols", each an object; under "protocols"
// "udp" and "mqtt", each an object), read by the record's rules into *out. null, {} or an
// object without them is refused: read as they are, they would turn every metric off.
Status ReadAgentConfig(std::string_view text, models::AgentConfig* out);

// Checks a topic level or base: no MQTT wildcard, no NUL, not empty.
Status CheckTopicText(const std::string& what, const std::string& s);

// The broker to connect to: the configured one, with the host and port of a received
// configuration in place of its own when they are set (a host that is not empty, a port from
// 1 to 65535). Fails when the host cannot stand in a URL.
Result<std::string> EffectiveServerURI(const mqtturl::BrokerURL& broker,
                                       const models::MQTTConfig& cfg);

// The topic base: the received one when not empty, else the configured one.
std::string EffectiveTopicBase(const Settings& s, const models::MQTTConfig& cfg);

}  // namespace tallowmarch::agent

#endif  // TALLOWMARCH_AGENT_SETTINGS_H_
