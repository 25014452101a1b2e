// Delivery of alert messages to their receivers: one message, one send, on one channel.
//
// Every send goes through libcurl (HTTP(S) POSTs for webhook, ntfy, Gotify, Discord, Slack and
// Telegram; SMTP with STARTTLS or implicit TLS for e-mail). The module knows nothing of rules or
// the database: the alerts engine keeps the outbox and decides when to try again.
//
// Secrets (tokens, passwords, the secret parts of webhook URLs) travel only inside a Channel's
// settings. Nothing this module returns for display (Mask, SendResult::detail, Validate's
// errors) contains one. The free functions are safe to call from any thread.
//
// libcurl's standard proxy handling applies: the http_proxy, https_proxy, all_proxy and
// no_proxy variables of the server's environment (none in the packaged service unit) route the
// sends through a proxy.
#ifndef TALLOWMARCH_SERVER_ALERTS_DELIVERY_DELIVERY_H_
#define TALLOWMARCH_SERVER_ALERTS_DELIVERY_DELIVERY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tallowmarch::delivery {

// What an alert says. Short English text; never a secret.
struct Message {
  std::string title;  // e.g. "nas: disk 97% (threshold 90%)" or "Resolved: nas: disk (lasted 12m)"
  std::string body;   // one or a few lines, includes the figure and threshold; a dashboard link
                      // when the engine has PUBLIC_URL
  std::string agent;  // agent id ("" for a test message)
  std::string rule;   // "silent", "cpu", "memory", "disk", "temperature", "disk_health", "test"
  bool resolved = false;
  std::string url;  // link to the dashboard ("" when PUBLIC_URL is unset)
  int64_t at = 0;   // Unix seconds of the change
  // The rule's figure and threshold, for the webhook body ("value" and "threshold", null when
  // absent); initialised here so that a designated initializer may leave them out.
  std::optional<double> value{};
  std::optional<double> threshold{};
};

// One configured receiver. settingsJSON is a JSON object whose members depend on kind; secrets
// are in clear here (the engine stores them; only Mask's output may leave the server).
struct Channel {
  int64_t id = 0;
  std::string name;
  std::string kind;  // "webhook", "ntfy", "gotify", "discord", "slack", "telegram", "email"
  std::string settingsJSON;
};

enum class Outcome {
  kDelivered,  // 2xx (or SMTP accepted)
  kRetry,      // connection failure, timeout, 5xx, 429, SMTP 4xx: try again later
  kGiveUp,     // any other 4xx, a settings error: stop this message, log it
};

struct SendResult {
  Outcome outcome = Outcome::kRetry;
  std::string detail;         // for the log and the outbox's state: status code, curl error
                              // text; never a URL with its secret parts, never a token
  int64_t retryAfterSec = 0;  // from a Retry-After header, 0 when none
};

// The kinds this build knows, in a fixed order: webhook, ntfy, gotify, discord, slack,
// telegram, email.
std::span<const std::string_view> Kinds();

// Checks settings for kind: OK, or an error whose text names the bad member (never its value).
// Unknown kinds, unknown or repeated members and text that is no JSON object are refused.
Status Validate(std::string_view kind, std::string_view settingsJSON);

// The settings with every secret member replaced for a GET reply ("token": "********", a
// webhook URL reduced to scheme://host/********, the password of a URL's user part dropped).
// Never fails: members this module does not know are left out, and text that is no JSON
// object gives "{}".
std::string Mask(std::string_view kind, std::string_view settingsJSON);

// The mask that replaces a secret member's value.
inline constexpr std::string_view kMasked = "********";

// An update's settings where a secret member that is absent or still equals its masked form
// keeps the stored value, so a client can edit a channel without retyping its secrets. Fails
// when updateJSON is no JSON object, or when a secret member holds a masked form that is not
// the stored value's ("url: masked value does not match the stored one").
Result<std::string> MergeSecrets(std::string_view kind, std::string_view updateJSON,
                                 std::string_view storedJSON);

// Sends through a libcurl multi handle on a thread of its own; at most maxInFlight transfers at
// once, each with a timeout (connect 10 s, whole 30 s); bounded queue (Send returns false when
// full, and calls nothing). done runs on the sender's thread, once per accepted Send, and must
// be quick. Redirects are not followed (a 3xx gives up: the channel should name the final URL).
//
// Thread-safe: Send may be called from any thread, also from inside done.
class Sender {
 public:
  explicit Sender(int maxInFlight = 4);
  // Finishes or abandons transfers in flight, joins the thread. Every accepted Send whose
  // done has not run yet gets it before the destructor returns, with kRetry and the detail
  // "sender stopped".
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Queues one send of msg on ch. Returns false, calling nothing, when the queue is full or
  // the sender is stopping. A channel whose settings are invalid is accepted and its done
  // gets kGiveUp with the settings error.
  bool Send(const Channel& ch, const Message& msg, std::function<void(const SendResult&)> done);

  struct Impl;

 private:
  friend struct SenderAccess;
  explicit Sender(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmarch::delivery

#endif  // TALLOWMARCH_SERVER_ALERTS_DELIVERY_DELIVERY_H_
