// Pieces of the MQTT transport that tests reach directly.
#ifndef TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_INTERNAL_H_
#define TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tallowmarch::mqtt::internal {

// A configured broker URL taken apart for the client library, which does not understand
// user information in a URL.
struct BrokerURL {
  std::string serverURI;                // handed to the library, user information removed
  std::string display;                  // as configured, a password shown as "xxxxx"
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;  // percent-decoded
};

// ":port" gets "127.0.0.1" in front, then a value without "://" gets "tcp://" in front.
// Fails, without quoting the value (it may hold a password), when it is not a URL.
Result<BrokerURL> ParseBrokerURL(std::string_view configured);

// A publication topic may hold neither wildcard ("+", "#") nor a NUL character.
Status CheckPublishTopic(std::string_view topic);

// A subscription filter may hold "+" and "#" only as whole levels, "#" only as the last
// one, and no NUL character.
Status CheckTopicFilter(std::string_view filter);

}  // namespace tallowmarch::mqtt::internal

#endif  // TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_INTERNAL_H_
