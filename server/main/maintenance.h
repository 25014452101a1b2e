// The minute job: prunes old history by the stored retention and marks silent agents
// offline, announcing each to the dashboards.
#ifndef TALLOWMARCH_SERVER_MAIN_MAINTENANCE_H_
#define TALLOWMARCH_SERVER_MAIN_MAINTENANCE_H_

#include <cstdint>

namespace tallowmarch::db {
class DB;
}
namespace tallowmarch::hub {
class Hub;
}

namespace tallowmarch::maintenance {

// Seconds of silence after which an agent is marked offline.
inline constexpr int kOfflineAfterSec = 30;

// One run at now (Unix seconds): reads the server configuration, prunes the history older
// than its retention, marks agents silent for more than 30 s before now offline and
// broadcasts one "status_update" per agent marked. Storage errors are silent; the next run
// tries again.
void runMaintenance(db::DB& db, hub::Hub& hub, int64_t now);

// The current Unix second, for the caller of runMaintenance.
int64_t UnixNow();

// How often the server runs runMaintenance.
inline constexpr int kMaintenancePeriodSec = 60;

}  // namespace tallowmarch::maintenance

#endif  // TALLOWMARCH_SERVER_MAIN_MAINTENANCE_H_
