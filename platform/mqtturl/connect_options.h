// The connect options of the asynchronous Paho client that the server and the agent share.
// Header only: its users link the client library themselves.
#ifndef TALLOWMARCH_PLATFORM_MQTTURL_CONNECT_OPTIONS_H_
#define TALLOWMARCH_PLATFORM_MQTTURL_CONNECT_OPTIONS_H_

#include <MQTTAsync.h>

#include <optional>
#include <string>

namespace tallowmarch::mqtturl {

// How a connection is kept and retried.
struct ConnectTiming {
  int keepAliveSeconds = 30;
  int connectTimeoutSeconds = 30;
  // The library's own reconnection after a loss waits from min doubling to max seconds.
  int minRetrySeconds = 1;
  int maxRetrySeconds = 60;
};

// Options for a clean session that the library keeps alive and reconnects by itself, sending
// username and password when present. The options point into username and password, which
// must outlive the connect call (the library copies what it keeps for reconnections); the
// caller adds the callbacks, the context, a will or a protocol version.
inline MQTTAsync_connectOptions ConnectOptions(const ConnectTiming& timing,
                                               const std::optional<std::string>& username,
                                               const std::optional<std::string>& password) {
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = timing.keepAliveSeconds;
  opts.cleansession = 1;
  opts.connectTimeout = timing.connectTimeoutSeconds;
  opts.automaticReconnect = 1;
  opts.minRetryInterval = timing.minRetrySeconds;
  opts.maxRetryInterval = timing.maxRetrySeconds;
  opts.username = username ? username->c_str() : nullptr;
  opts.password = password ? password->c_str() : nullptr;
  return opts;
}

}  // namespace tallowmarch::mqtturl

#endif  // TALLOWMARCH_PLATFORM_MQTTURL_CONNECT_OPTIONS_H_
