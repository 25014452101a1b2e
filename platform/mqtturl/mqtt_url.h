// Broker URLs as the MQTT clients of this project accept them: "host:port" and ":port"
// shorthands, and user information in the URL, which the client library does not understand.
#ifndef TALLOWMARCH_PLATFORM_MQTTURL_MQTT_URL_H_
#define TALLOWMARCH_PLATFORM_MQTTURL_MQTT_URL_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tallowmarch::mqtturl {

// A configured broker URL taken apart for the client library.
struct BrokerURL {
  std::string serverURI;                // handed to the library, user information removed
  std::string display;                  // as configured, a password shown as "xxxxx"
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;  // percent-decoded
};

// ":port" gets "127.0.0.1" in front, then a value without "://" gets "tcp://" in front.
// Fails, without quoting the value (it may hold a password), when it is not a URL.
Result<BrokerURL> ParseBrokerURL(std::string_view configured);

// A broker's CONNACK refusal (the positive failure codes of a connect) in words.
std::string ConnackText(int code);

}  // namespace tallowmarch::mqtturl

#endif  // TALLOWMARCH_PLATFORM_MQTTURL_MQTT_URL_H_
