// A history read of chosen columns: "columns=" given as a comma list of measurements and
// of the per-entry groups "disks", "interfaces", "devices" and "containers".
#ifndef TALLOWMARCH_SERVER_HANDLERS_METRICS_SELECTION_H_
#define TALLOWMARCH_SERVER_HANDLERS_METRICS_SELECTION_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "server/db/db.h"

namespace tallowmarch::history {

struct Selection {
  std::vector<std::string> measures;       // keys of the metrics rows, "ts" left out
  std::vector<db::DB::SeriesKind> groups;  // in the order of their keys
};

// Reads a comma list: each item a key of DB::HistoryKeys(kAll) (or "ts"), or a group name.
// nullopt for an empty item or an unknown name. Repeats count once.
std::optional<Selection> ParseSelection(std::string_view list);

// The JSON array of the rows of q's window for agentID with the selected members only, keys
// sorted, followed by a newline; "null\n" when no row qualifies. A group's member maps each
// entry's name to its readings at the row's ts (an object with the kind's fields), or is
// null when the row has none.
Result<std::string> ReadSelection(db::DB& db, std::string_view agentID, db::DB::HistoryQuery q,
                                  const Selection& sel);

}  // namespace tallowmarch::history

#endif  // TALLOWMARCH_SERVER_HANDLERS_METRICS_SELECTION_H_
