/*
 * Splits a configured broker address into a URI without credentials, the credentials, and a form
 * fit for logs, and words CONNACK codes. Parsing completes shorthands first, then copies the user
 * information out before removing it.
 */
#include "platform/mqtturl/mqtt_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <utility>

namespace tallowmarch::mqtturl {

Result<BrokerURL> ParseBrokerURL(std::string_view configured) {
  // Whatever was put in front is taken off the display again, so the log shows the value
  // as configured.
  std::string prefix;
  if (!configured.empty() && configured.front() == ':') prefix = "127.0.0.1";
  if ((prefix + std::string(configured)).find("://") == std::string::npos) {
    prefix = "tcp://" + prefix;
  }
  std::string full = prefix + std::string(configured);
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) return Error("invalid broker URL: " + parsed.error().message());
  boost::urls::url u(*parsed);

  BrokerURL out;
  out.display = std::string(configured);
  if (u.has_userinfo()) {
    std::string user = u.user();
    // A password without a user still sets an empty username; an empty user alone leaves it unset.
    if (!user.empty() || u.has_password()) out.username = std::move(user);
    if (u.has_password()) {
      out.password = u.password();
      boost::urls::url masked(u);
      masked.set_password("xxxxx");
      out.display = std::string(masked.buffer().substr(prefix.size()));
    }
    u.remove_userinfo();
  }
  out.serverURI = std::string(u.buffer());
  return out;
}

std::string ConnackText(int code) {
  switch (code) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case 4:
      return "connection refused: bad user name or password";
    case 5:
      return "connection refused: not authorized";
    default:
      return "connection refused: code " + std::to_string(code);
  }
}

}  // namespace tallowmarch::mqtturl
