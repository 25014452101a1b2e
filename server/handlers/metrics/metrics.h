// The history endpoint /api/agents/{id}/history: the reports stored for one agent within a
// time window, oldest first. It changes nothing, keeps no state and logs nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_H_
#define TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_H_

#include "platform/base/clock.h"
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
//
// Optional query parameters change the rows (first value counts, form rules):
//   columns=all  every stored measurement of a row, still with keys sorted: the six above
//                and "hdd_free", "memory_free", "network_rx", "network_tx", "smart_hours",
//                "smart_passed", "smart_realloc", "smart_temp", "smart_wear", "temperature",
//                "uptime" (the disk-health figures under their column names, smart_passed
//                1 or 0, all null when the report had no disk-health block). Any other value:
//                400 "invalid columns".
//   columns=a,b  a comma list: the rows hold "ts" and exactly the members named, keys
//                sorted. A name is any key of columns=all, or (beyond it) "load1", "load5",
//                "load15", "swap_used", "swap_total", or one of the groups "disks",
//                "interfaces", "devices", "containers". A group's member maps each entry
//                that has a reading at the row's ts to its readings: disks by mountpoint
//                {"free","total","used"}, interfaces by name {"rx","tx"}, devices by name
//                {"read","written"}, containers by name, or id when nameless,
//                {"cpu_percent","memory_used","network_rx","network_tx"}; null when the row
//                has none. With points, a group's readings are its buckets' statistic,
//                bucket by bucket like the row's (the same tiers answer). An empty or
//                unknown name: 400 "invalid columns".
//   points=N     1 <= N <= 10000 (else 400 "invalid points"). The window's to - from + 1
//                seconds are cut into buckets of w = ceil((to - from + 1) / N) seconds, the
//                k-th covering [from + k*w, from + (k+1)*w - 1], so there are at most N and
//                a window shorter than N seconds gets one bucket per second. Each bucket
//                holding rows gives one row: "ts" is the bucket's start, every other member
//                the mean of the bucket's non-null values as a number (integers average to
//                reals: 2 and 3 give 2.5, 4 and 4 give 4), null when all are null. Buckets
//                without rows are left out; rows come in ascending "ts".
//                Buckets at least 5 minutes wide are read from the rollup tiers (5 minutes
//                and 1 hour, the coarsest whose step fits), where each tier step counts in
//                the bucket its start falls in; finer buckets from the raw rows, and before
//                the agent's oldest raw row (older than the raw retention) from the 5-minute
//                steps that end before it.
//   stat=S       with points: mean (the default), min or max of the bucket's values (an
//                extreme keeps its stored kind: an integer stays an integer). Any other
//                value: 400 "invalid stat".
// The default window ends at clock's now; clock must outlive the handler.
http::Handler MetricsHistoryHandler(db::DB& db, const Clock& clock = SystemClock());

}  // namespace tallowmarch::history

#endif  // TALLOWMARCH_SERVER_HANDLERS_METRICS_METRICS_H_
