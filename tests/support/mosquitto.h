// A real mosquitto broker for tests: Debian's `mosquitto` started on a free loopback port
// with a generated configuration in a temporary directory of its own.
#ifndef TALLOWMARCH_TESTS_SUPPORT_MOSQUITTO_H_
#define TALLOWMARCH_TESTS_SUPPORT_MOSQUITTO_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace tallowmarch::testsupport {

struct MosquittoOptions {
  // The port to listen on; 0 picks a free one.
  uint16_t port = 0;
  // When user is not empty, the broker refuses anonymous clients and accepts only this user
  // with this password (a password file made with mosquitto_passwd).
  std::string user{};
  std::string password{};
  // Keeps sessions and queued messages across Stop and Restart (saved on a clean stop).
  bool persistence = false;
  // More lines for the configuration file, written after the generated ones.
  std::vector<std::string> extraConfig{};
};

// Returns a TCP port on 127.0.0.1 that was free a moment ago (bound, then released).
Result<uint16_t> FreeLoopbackPort();

// One broker process. Not thread-safe: drive it from the test's thread.
class Mosquitto {
 public:
  // Writes the configuration and starts the broker, waiting (at most 10 s) until it accepts
  // connections. With options.port 0 a taken port is retried with another one.
  static Result<std::unique_ptr<Mosquitto>> Start(MosquittoOptions options = {});

  // Stops the broker and removes its directory.
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  uint16_t port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string url() const;
  // "127.0.0.1:<port>".
  std::string hostPort() const;
  // The broker's own directory (configuration, log, persistence).
  const std::string& dir() const { return dir_; }
  bool running() const { return pid_ > 0; }

  // Ends the broker with SIGTERM (SIGKILL after 5 s) and waits for it. A stopped broker
  // stops again without error.
  Status Stop();
  // Starts the broker again on the same port and waits until it accepts connections.
  Status Restart();

  // The broker's log so far (every log type, connection messages included).
  std::string Log() const;

 private:
  Mosquitto() = default;
  Status writeConfig();
  Status launch();

  MosquittoOptions options_;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_MOSQUITTO_H_
