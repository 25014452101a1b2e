#include "server/config/config.h"

#include <cstdlib>

namespace tallowmarch::config {
namespace {

std::string setting(const std::function<std::optional<std::string>(const char*)>& getenv,
                    const char* name, const char* fallback) {
  std::optional<std::string> v = getenv(name);
  // Only a zero-length value falls back: a UDP_ADDR of one space is kept as it is.
  if (!v || v->empty()) return fallback;
  return *v;
}

}  // namespace

Config LoadFrom(const std::function<std::optional<std::string>(const char*)>& getenv) {
  Config c;
  c.UDPAddr = setting(getenv, "UDP_ADDR", kDefaultUDPAddr);
  c.DBPath = setting(getenv, "DB_PATH", kDefaultDBPath);
  c.HTTPAddr = setting(getenv, "HTTP_ADDR", kDefaultHTTPAddr);
  c.MQTTBroker = setting(getenv, "MQTT_BROKER", kDefaultMQTTBroker);
  c.MQTTTopicBase = setting(getenv, "MQTT_TOPIC_BASE", kDefaultMQTTTopicBase);
  c.DashboardDir = setting(getenv, "DASHBOARD_DIR", "");
  c.AdminToken = setting(getenv, "ADMIN_TOKEN", "");
  c.ReadToken = setting(getenv, "READ_TOKEN", "");
  c.PublicURL = setting(getenv, "PUBLIC_URL", "");
  c.MQTTClientID = setting(getenv, "MQTT_CLIENT_ID", kDefaultMQTTClientID);
  return c;
}

Config Load() {
  return LoadFrom([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Must come before the conversion below, since building a std::string from a null pointer is
    // undefined.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace tallowmarch::config
