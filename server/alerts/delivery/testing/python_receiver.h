// Real receivers in Python for the delivery tests, on a free port of 127.0.0.1 with a
// self-signed certificate for 127.0.0.1 made by openssl: an SMTP server
// (testdata/smtp_receiver.py, on Debian's python3-aiosmtpd) and an HTTPS server
// (testdata/https_receiver.py, the standard library's).
#ifndef TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_PYTHON_RECEIVER_H_
#define TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_PYTHON_RECEIVER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace tallowmarch::delivery::testing {

struct ReceiverOptions {
  // SMTP: "starttls", "tls" or "plain"; or "https" for the HTTPS receiver.
  std::string mode = "starttls";
  std::string user;  // SMTP, with password: AUTH offered and required
  std::string password;
};

// Not thread-safe; one per test.
class PythonReceiver {
 public:
  // A Python interpreter that can import aiosmtpd (Debian's /usr/bin/python3 first), or ""
  // when there is none.
  static std::string FindPython();

  // Starts the server (retrying another port if one was taken meanwhile) and waits until it
  // accepts connections, at most 15 s.
  static Result<std::unique_ptr<PythonReceiver>> Start(const std::string& python,
                                                       const ReceiverOptions& options);
  // Stops the server: SIGTERM, then SIGKILL after 5 s. Removes its directory.
  ~PythonReceiver();

  uint16_t port() const { return port_; }
  // The server's certificate, a CA file a client can trust.
  std::string CertFile() const { return dir_ + "/cert.pem"; }
  // Everything received, oldest first: for SMTP, one object per message with "mail_from",
  // "rcpt_tos", "subject", "from", "to", "date", "body", "tls" and "login"; for HTTPS, one per
  // request with "method", "path", "headers" (names in lower case) and "body".
  std::vector<json::Value> Records() const;
  bool WaitForRecords(size_t n, std::chrono::milliseconds timeout) const;
  // The server's own output, for failure messages.
  std::string Log() const;

 private:
  PythonReceiver() = default;
  Status launch(const std::string& python, const ReceiverOptions& options);

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tallowmarch::delivery::testing

#endif  // TALLOWMARCH_SERVER_ALERTS_DELIVERY_TESTING_PYTHON_RECEIVER_H_
