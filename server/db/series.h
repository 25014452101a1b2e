// The per-disk, per-interface, per-device and per-container series: how their tables are
// laid out. Only the storage's own files and its tests include it.
//
// Each report member of these kinds is a list of named entries. An entry's identity (the
// agent, the kind, its name) is a row of series_items, given a number once; its readings
// go to the kind's sample table, one row per report and entry, with that number, the agent
// and the report's ts, indexed by (agent, ts): the rows of one report lie side by side, so
// a batch writes a page or so of the index per agent (by entry it wrote one per entry,
// which bounded the writes), and a raw read takes all of an agent's entries in one pass.
// Every sample table has rollup tiers like the metrics (count, sum, minimum and maximum of
// every reading per item and step, keyed by item and step), built behind a mark of their
// own in the transaction that writes the rows.
#ifndef TALLOWMARCH_SERVER_DB_SERIES_H_
#define TALLOWMARCH_SERVER_DB_SERIES_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "server/db/db.h"

namespace tallowmarch::db::internal {

// One reading of a kind: its column in the sample table and its declared type.
struct SeriesField {
  std::string_view name;
  std::string_view decl;  // "INTEGER" or "REAL"
};

// The most readings a kind has.
inline constexpr size_t kMaxSeriesFields = 4;

struct SeriesTable {
  DB::SeriesKind kind;
  std::string_view kindName;  // series_items.kind: "disk", "interface", "device", "container"
  std::string_view table;     // the raw rows; its tiers add "_5m" and "_1h"
  std::span<const SeriesField> fields;  // in the table's order, which is the sorted order
};

// Every kind, in the order of DB::SeriesKind.
std::span<const SeriesTable> SeriesTables();
const SeriesTable& SeriesTableOf(DB::SeriesKind kind);

// The CREATE statements of the items, the sample tables, their indexes, tiers and marks,
// each ending with ";\n".
std::string SeriesSchema();

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_SERIES_H_
