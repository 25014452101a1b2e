// A real SMTP server for the delivery tests: testdata/smtp_receiver.py on Debian's
// python3-aiosmtpd, on a free port of 127.0.0.1, with a self-signed certificate for
// 127.0.0.1 made by openssl.
#ifndef TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_SMTP_RECEIVER_H_
#define TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_SMTP_RECEIVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace tallowmarch::delivery::testing {

struct SMTPOptions {
  std::string mode = "starttls";  // "starttls", "tls" or "plain"
  std::string user;               // with password: AUTH offered and required
  std::string password;
};

// Not thread-safe; one per test.
class SMTPReceiver {
 public:
  // A Python interpreter that can import aiosmtpd (Debian's /usr/bin/python3 first), or ""
  // when there is none.
  static std::string FindPython();

  // Starts the server (retrying another port if one was taken meanwhile) and waits until it
  // accepts connections, at most 15 s.
  static Result<std::unique_ptr<SMTPReceiver>> Start(const std::string& python,
                                                     const SMTPOptions& options);
  // Stops the server: SIGTERM, then SIGKILL after 5 s. Removes its directory.
  ~SMTPReceiver();

  uint16_t port() const { return port_; }
  // The server's certificate, a CA file a client can trust.
  std::string CertFile() const { return dir_ + "/cert.pem"; }
  // Every message recorded, oldest first: objects with "mail_from", "rcpt_tos", "subject",
  // "from", "to", "date", "body", "tls" and "login".
  std::vector<json::Value> Messages() const;
  bool WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;
  // The server's own output, for failure messages.
  std::string Log() const;

 private:
  SMTPReceiver() = default;
  Status launch(const std::string& python, const SMTPOptions& options);

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tallowmarch::delivery::testing

#endif  // TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_SMTP_RECEIVER_H_
