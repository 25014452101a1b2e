// The measurement columns of the history and the rollup tiers built from them: the one
// place that names them for the tiers' schema, their writes and their reads.
#ifndef TALLOWMARCH_SERVER_DB_COLUMNS_H_
#define TALLOWMARCH_SERVER_DB_COLUMNS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tallowmarch::db::internal {

// A measurement column of the metrics table, in the order history reads number them
// (column 1 onward; 0 is ts).
struct Measure {
  std::string_view name;
};
inline constexpr Measure kMeasures[] = {
    {"cpu_percent"}, {"memory_used"},   {"memory_total"}, {"hdd_used"},
    {"hdd_total"},   {"memory_free"},   {"hdd_free"},     {"uptime"},
    {"network_rx"},  {"network_tx"},    {"temperature"},  {"smart_passed"},
    {"smart_temp"},  {"smart_realloc"}, {"smart_hours"},  {"smart_wear"},
};
inline constexpr size_t kMeasureCount = std::size(kMeasures);
// The measurements a history read gives by default: the first ones of the list.
inline constexpr size_t kDefaultMeasures = 5;

// A rollup tier: per agent and per step seconds (aligned to the epoch), for every
// measurement its count of non-NULL values, their sum (a real), minimum and maximum, in the
// columns <name>_n, <name>_sum, <name>_min and <name>_max.
struct Tier {
  const char* table;
  int64_t step;
};
// Five minutes: a week or a month in a thousand points reads a few thousand rows an agent
// instead of a hundred thousand or more, and a year of them is about 105,000 rows an
// agent. One hour: a year in a thousand points, 8,760 rows an agent.
inline constexpr Tier kTiers[] = {{"metrics_5m", 300}, {"metrics_1h", 3600}};

// The tiers' CREATE statements and the mark of the raw rows already rolled up, each ending
// with ";\n".
std::string TierSchema();
// The columns a tier table must have, in order, with their declarations.
struct TierColumn {
  std::string name;
  std::string decl;
};
std::span<const TierColumn> TierColumns();

// The ALTER TABLE statements that give the tier tables of an older file the columns it
// lacks; existing names one per line in "table.column" form.
std::string MissingTierColumns(std::string_view existing);

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_COLUMNS_H_
