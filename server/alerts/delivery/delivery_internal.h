// What only the delivery module's own tests use: the request a channel and a message make, the
// classification of a finished transfer, the scrubbing of details, and a Sender with shorter
// limits.
#ifndef TALLOWMARCH_SERVER_ALERTS_DELIVERY_DELIVERY_INTERNAL_H_
#define TALLOWMARCH_SERVER_ALERTS_DELIVERY_DELIVERY_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "server/alerts/delivery/delivery.h"

namespace tallowmarch::delivery {

// One transfer as libcurl is to make it.
struct Request {
  bool smtp = false;
  std::string url;                   // http(s)://... or smtp(s)://host:port
  std::vector<std::string> headers;  // HTTP: "Name: value" lines
  std::string body;                  // HTTP: the POST body; SMTP: the whole message text
  std::string caFile;                // "" for the system's CA store
  // SMTP only.
  std::string mailFrom;  // "<addr>"
  std::vector<std::string> rcpt;
  std::string username;
  std::string password;
  bool requireTLS = false;  // STARTTLS required (CURLUSESSL_ALL)
  // Telegram answers a flood with its wait in the body ("parameters.retry_after").
  bool telegram = false;
  // Texts that must never appear in a detail: tokens, passwords, secret URLs and their parts.
  std::vector<std::string> secrets;
};

// The request for msg on ch, after Validate; the error is Validate's. nowUnix dates an e-mail
// whose msg.at is 0.
Result<Request> BuildRequest(const Channel& ch, const Message& msg, int64_t nowUnix);

// What a finished transfer means. curlCode is the transfer's CURLcode, responseCode the HTTP
// status or the last SMTP reply code (0 when none came), retryAfter the Retry-After header's
// wait as libcurl parsed it (0 when none), errorText libcurl's error buffer, responseBody the
// first bytes of the reply's body.
SendResult Classify(const Request& req, int curlCode, long responseCode, int64_t retryAfter,
                    std::string_view errorText, std::string_view responseBody);

// text with every secret replaced by kMasked and every URL in it cut to scheme://host.
std::string Scrub(std::string_view text, const std::vector<std::string>& secrets);

struct SenderOptions {
  // Dates an e-mail whose message has no time of its own; outlives the Sender.
  const Clock* clock = &SystemClock();
  int maxInFlight = 4;
  size_t queueCapacity = 256;
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{30'000};
};

struct SenderAccess {
  static std::unique_ptr<Sender> New(const SenderOptions& options);
};

}  // namespace tallowmarch::delivery

#endif  // TALLOWMARCH_SERVER_ALERTS_DELIVERY_DELIVERY_INTERNAL_H_
