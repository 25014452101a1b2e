// The history endpoint /api/agents/{id}/history: the reports stored for one agent within a
// time window, oldest first. It changes nothing, keeps no state and logs nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_H_
#define TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_H_

#include "platform/http/http.h"
#include "server/db/db.h"

namespace tallowmarch::history {

// The handler, for every method. The decoded path needs at least 4 segments (else 400
// "invalid path"); the third is the agent identity. The window is [from, to], both ends
// included, in Unix seconds: the query parameters "from" and "to" (form rules) when each
// is an optional sign followed by decimal digits inside the signed 64-bit range, otherwise
// now - 3600 and now, read from the clock once per request. 200 with a JSON array of rows
// (six members, keys sorted) or null when no row qualifies; 500 with the storage error's
// text. db lives as long as the handler.
http::Handler MetricsHistoryHandler(db::DB& db);

}  // namespace tallowmarch::history

#endif  // TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_H_
