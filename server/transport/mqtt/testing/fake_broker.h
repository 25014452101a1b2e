// A scripted MQTT 3.1/3.1.1 broker for tests of what a real broker will not do on demand:
// refuse a protocol version, refuse a subscription, hold back PUBACKs, drop a connection.
// It serves one connection at a time on a free loopback port.
#ifndef TALLOWMARCH_SERVER_TRANSPORT_MQTT_TESTING_FAKE_BROKER_H_
#define TALLOWMARCH_SERVER_TRANSPORT_MQTT_TESTING_FAKE_BROKER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"

namespace tallowmarch::mqtt::fake {

struct FakeBrokerOptions {
  bool refuse311 = false;       // answer a 3.1.1 CONNECT with "unacceptable protocol version"
  int connackCode = 0;          // the CONNACK code for every other CONNECT
  bool closeOnConnect = false;  // close the connection on CONNECT, without an answer
  uint8_t subackCode = 0;       // granted QoS in every SUBACK, or 0x80 (refused)
  bool holdPubacks = false;     // acknowledge publications only on ReleasePubacks
  bool dropOnPublish = false;   // close the connection on the first PUBLISH, unacknowledged
};

struct Publish {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
  bool dup = false;
};

class FakeBroker {
 public:
  static Result<std::unique_ptr<FakeBroker>> Start(FakeBrokerOptions options);
  ~FakeBroker();

  uint16_t port() const { return port_; }
  std::string url() const;

  // What it has seen so far: the protocol level of each CONNECT (3 or 4), each PUBLISH and
  // the number of SUBSCRIBE packets.
  std::vector<int> connectLevels() const;
  std::vector<Publish> publishes() const;
  int subscribes() const;

  // Sends the held PUBACKs and acknowledges at once from now on.
  void ReleasePubacks();
  // Closes the current connection, as a broker restart would.
  void DropConnection();

  // Polls pred every 10 ms for at most timeout.
  static bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  FakeBroker() = default;
  void run();
  void serve(int fd);
  void send(int fd, const std::string& bytes);

  FakeBrokerOptions options_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  int connFd_ = -1;                 // guarded by mu_
  std::vector<int> levels_;         // guarded by mu_
  std::vector<Publish> publishes_;  // guarded by mu_
  std::vector<uint16_t> heldAcks_;  // guarded by mu_
  int subscribes_ = 0;              // guarded by mu_
  bool dropNextPublish_ = false;    // guarded by mu_
  std::mutex writeMu_;
};

}  // namespace tallowmarch::mqtt::fake

#endif  // TALLOWMARCH_SERVER_TRANSPORT_MQTT_TESTING_FAKE_BROKER_H_
