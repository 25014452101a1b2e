// Pieces of the MQTT transport that tests reach directly.
#ifndef TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_INTERNAL_H_
#define TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_INTERNAL_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/mqtturl/mqtt_url.h"

namespace tallowmarch::mqtt::internal {

// The broker URL helper is shared with the agent.
using mqtturl::BrokerURL;
using mqtturl::ParseBrokerURL;

// A publication topic may hold neither wildcard ("+", "#") nor a NUL character.
Status CheckPublishTopic(std::string_view topic);

// A subscription filter may hold "+" and "#" only as whole levels, "#" only as the last
// one, and no NUL character.
Status CheckTopicFilter(std::string_view filter);

}  // namespace tallowmarch::mqtt::internal

#endif  // TALLOWMARCH_SERVER_TRANSPORT_MQTT_MQTT_INTERNAL_H_
