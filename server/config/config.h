// The server's settings, read once from the environment.
#ifndef TALLOWMARCH_SERVER_CONFIG_CONFIG_H_
#define TALLOWMARCH_SERVER_CONFIG_CONFIG_H_

#include <functional>
#include <optional>
#include <string>

namespace tallowmarch::config {

inline constexpr char kDefaultUDPAddr[] = "0.0.0.0:9999";
inline constexpr char kDefaultDBPath[] = "/data/tallowmarch.db";
inline constexpr char kDefaultHTTPAddr[] = "0.0.0.0:8080";
inline constexpr char kDefaultMQTTBroker[] = "tcp://127.0.0.1:1883";
inline constexpr char kDefaultMQTTTopicBase[] = "tallowmarch/agents";
inline constexpr char kDefaultMQTTClientID[] = "tallowmarch-server";

// Read-only after Load.
struct Config {
  std::string UDPAddr;
  std::string DBPath;
  std::string HTTPAddr;
  std::string MQTTBroker;
  std::string MQTTTopicBase;
  std::string DashboardDir;  // empty: no dashboard is served
  // The MQTT client identifier: a second server on the same broker needs another one.
  std::string MQTTClientID;
  // Optional access tokens (empty: off). Secrets: never log them.
  std::string AdminToken;
  std::string ReadToken;
  // The dashboard's address as its users reach it (e.g. "https://mon.example.net"), for the
  // links in alert messages; empty: messages carry no link.
  std::string PublicURL;
};

// Reads UDP_ADDR, DB_PATH, HTTP_ADDR, MQTT_BROKER, MQTT_TOPIC_BASE, DASHBOARD_DIR, ADMIN_TOKEN,
// READ_TOKEN, PUBLIC_URL and MQTT_CLIENT_ID from the process environment. An unset or empty
// variable gives the default; any other value is taken verbatim. Cannot fail.
Config Load();

// As Load, with the variables looked up through getenv (nullopt: unset).
Config LoadFrom(const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace tallowmarch::config

#endif  // TALLOWMARCH_SERVER_CONFIG_CONFIG_H_
