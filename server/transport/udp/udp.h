// The UDP intake: one datagram carries one JSON report; nothing is ever sent back.
#ifndef TALLOWMARCH_SERVER_TRANSPORT_UDP_UDP_H_
#define TALLOWMARCH_SERVER_TRANSPORT_UDP_UDP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "server/models/models.h"

namespace tallowmarch::runtime {
class Runtime;
}

namespace tallowmarch::udp {

// Where the read loop hands each datagram (the bytes, copied out of the receive buffer). Runs
// on the runtime's intake thread and must not wait: returns false when the datagram has to be
// dropped.
using DatagramSink = std::function<bool(std::string datagram)>;

// Counters of a running listener. Thread-safe.
class Listener {
 public:
  uint64_t dropped() const { return dropped_.load(); }
  uint16_t port() const { return port_; }

 private:
  friend Result<std::shared_ptr<Listener>> StartUDP(runtime::Runtime&, const std::string&,
                                                    DatagramSink);
  friend class ReadLoop;
  std::atomic<uint64_t> dropped_{0};
  uint16_t port_ = 0;
};

// Binds a UDP socket on addr ("host:port"; a host of "0.0.0.0" or empty listens on every
// local address, IPv4 and IPv6), logs "[udp] écoute sur <addr>" and reads datagrams on the
// runtime's intake thread for the life of the process, handing each one to sink without
// decoding it. A datagram the sink refuses is counted (dropped()) and logged as
// "[udp] file d'attente pleine: N datagrammes ignorés", at most once a second. Returns the
// bind error, in which case nothing has been started.
Result<std::shared_ptr<Listener>> StartUDP(runtime::Runtime& rt, const std::string& addr,
                                           DatagramSink sink);

// Decodes one datagram as a whole JSON report. Logs "[udp] JSON invalide: ..." for bytes
// that are not a report and "[udp] nom d'hôte refusé: ..." for a host name the API could
// not address; drops one without host name silently. nullopt for every datagram dropped.
std::optional<models::AgentMetrics> DecodeDatagram(std::string_view datagram);

}  // namespace tallowmarch::udp

#endif  // TALLOWMARCH_SERVER_TRANSPORT_UDP_UDP_H_
