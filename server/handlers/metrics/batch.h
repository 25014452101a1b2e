// The history of many agents in one request, "/api/history": what a dashboard opening on
// thousands of agents asks for to fill their tiles, in a few requests instead of one per
// agent. It changes nothing, keeps no state and logs nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_METRICS_BATCH_H_
#define TALLOWMARCH_SERVER_HANDLERS_METRICS_BATCH_H_

#include <cstddef>

#include "platform/http/http.h"
#include "server/db/db.h"

namespace tallowmarch::history {

// Reads in one request at most; more are answered 400 "too many reads".
inline constexpr size_t kMaxBatchReads = 1000;
// The reply's bytes at most: a thousand raw month-long windows would otherwise be gigabytes
// held at once. A dashboard's reads in points stay far below it.
inline constexpr size_t kMaxBatchReplyBytes = size_t{32} << 20;

// The handler, for every method. Each query parameter "read" (form rules, in query order)
// is "<from>,<to>,<id>": a window as MetricsHistoryHandler takes it (both bounds present
// and well formed) and the agent identity, everything after the second comma. Any other
// parameter (columns, points, stat) applies to every read as it does to one. 200 with a
// JSON array holding, for each read in order, exactly the value
// GET /api/agents/{id}/history?from=<from>&to=<to>&... answers (an array of rows or null);
// an empty array without reads. 400 "invalid read" for a read of another form; any read
// the history endpoint refuses answers the whole request with that refusal; 413 "reply too
// large" when the answers would pass maxReplyBytes. db lives as long as the handler.
http::Handler HistoryBatchHandler(db::DB& db, size_t maxReplyBytes = kMaxBatchReplyBytes);

}  // namespace tallowmarch::history

#endif  // TALLOWMARCH_SERVER_HANDLERS_METRICS_BATCH_H_
