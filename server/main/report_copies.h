// Recognising the second copy of one report that an agent sent by both transports (UDP for
// the server, MQTT for Home Assistant as well), so that it is stored once.
#ifndef TALLOWMARCH_SERVER_MAIN_REPORT_COPIES_H_
#define TALLOWMARCH_SERVER_MAIN_REPORT_COPIES_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/base/clock.h"
#include "server/models/models.h"

namespace tallowmarch::ingest {

// A report is a copy when one taken in the last `window` has the same host name, the same
// "seq" and every other member equal: the agent sent the same report twice. A report
// without "seq" is never a copy, whatever it holds, so agents that do not number their
// reports are stored as ever. Not thread-safe: the ingestion writer's alone. clock must
// outlive it.
class ReportCopies {
 public:
  // The last few reports of each agent are remembered (a copy may come after the next
  // report by the other transport), for `window` each, as a number and a 64-bit hash of the
  // record's JSON; for at most maxAgents agents whose names take at most maxNameBytes
  // (past either, everything is forgotten at once: copies are then stored twice, as before).
  explicit ReportCopies(const Clock& clock, std::chrono::seconds window = std::chrono::seconds(60),
                        size_t maxAgents = 10000, size_t maxNameBytes = size_t{4} << 20);

  // Whether report is a copy of one taken before; remembers it otherwise.
  bool IsCopy(const models::AgentMetrics& report);

 private:
  static constexpr size_t kPerAgent = 4;
  struct Seen {
    int64_t seq = 0;
    size_t hash = 0;
    std::chrono::steady_clock::time_point at{};
    bool used = false;
  };
  struct Recent {
    std::array<Seen, kPerAgent> seen;
    size_t next = 0;
  };

  const Clock& clock_;
  const std::chrono::seconds window_;
  const size_t maxAgents_;
  const size_t maxNameBytes_;
  size_t nameBytes_ = 0;
  std::unordered_map<std::string, Recent> recent_;
};

}  // namespace tallowmarch::ingest

#endif  // TALLOWMARCH_SERVER_MAIN_REPORT_COPIES_H_
