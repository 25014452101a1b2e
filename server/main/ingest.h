// The one path by which every agent report enters, whichever transport carried it.
#ifndef TALLOWMARCH_SERVER_MAIN_INGEST_H_
#define TALLOWMARCH_SERVER_MAIN_INGEST_H_

#include <functional>

#include "server/models/models.h"

namespace tallowmarch::db {
class DB;
}
namespace tallowmarch::hub {
class Hub;
}

namespace tallowmarch::ingest {

// The ingestion callback bound to db and hub: upserts the agent row, appends the history
// row, updates the gauges and broadcasts "metrics_update" with the report, in this order;
// a storage failure is logged ("[ingest] ...") and the later steps still run. Safe to call
// from many threads at once; db and hub must outlive it.
std::function<void(const models::AgentMetrics&)> MakeOnMetrics(db::DB& db, hub::Hub& hub);

}  // namespace tallowmarch::ingest

#endif  // TALLOWMARCH_SERVER_MAIN_INGEST_H_
