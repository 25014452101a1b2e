// The measurement columns of the history: the one list from which the metrics table's
// columns and their migration, its insert, the history reads and their JSON keys, the
// default columns and the rollup tiers all follow. A report field joins the history with
// one line in kMeasures; an older file gains the column when it is opened.
#ifndef TALLOWMARCH_SERVER_DB_COLUMNS_H_
#define TALLOWMARCH_SERVER_DB_COLUMNS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/models/models.h"

namespace tallowmarch::db::internal {

// A report's value for a measurement: NULL when the report lacks it.
using MeasureFn = models::SQLValue (*)(const models::AgentMetrics&);

template <auto Field>
models::SQLValue reportValue(const models::AgentMetrics& m) {
  const auto& v = m.*Field;
  return v ? models::SQLValue(*v) : models::SQLValue();
}
// A field of the disk-health block; NULL also when the block is absent.
template <auto Field>
models::SQLValue smartValue(const models::AgentMetrics& m) {
  if (!m.Smart) return models::SQLValue();
  const auto& v = (*m.Smart).*Field;
  return v ? models::SQLValue(*v) : models::SQLValue();
}
// A field of the load averages or of the swap; NULL when the report has no such member.
template <auto Field>
models::SQLValue loadValue(const models::AgentMetrics& m) {
  return m.Load ? models::SQLValue((*m.Load).*Field) : models::SQLValue();
}
template <auto Field>
models::SQLValue swapValue(const models::AgentMetrics& m) {
  return m.Swap ? models::SQLValue((*m.Swap).*Field) : models::SQLValue();
}
inline models::SQLValue smartPassed(const models::AgentMetrics& m) {
  return m.Smart ? models::SQLValue(int64_t{m.Smart->Passed ? 1 : 0}) : models::SQLValue();
}

// A measurement column of the metrics table: its name (the history's JSON key), its
// declared type and the report's value stored in it.
struct Measure {
  std::string_view name;
  std::string_view type;  // "INTEGER" or "REAL"
  MeasureFn value;
};
// History reads number the columns in this order (column 1 onward; 0 is ts). The first
// kDefaultMeasures are what a read gives by default. A column added later goes at the end:
// the metrics table's CREATE text holds the first sixteen, and an older file gets the
// others appended in this order when it is opened (migrate.cc).
inline constexpr Measure kMeasures[] = {
    {"cpu_percent", "REAL", reportValue<&models::AgentMetrics::CPUPercent>},
    {"memory_used", "INTEGER", reportValue<&models::AgentMetrics::MemoryUsed>},
    {"memory_total", "INTEGER", reportValue<&models::AgentMetrics::MemoryTotal>},
    {"hdd_used", "INTEGER", reportValue<&models::AgentMetrics::HDDUsed>},
    {"hdd_total", "INTEGER", reportValue<&models::AgentMetrics::HDDTotal>},
    {"memory_free", "INTEGER", reportValue<&models::AgentMetrics::MemoryFree>},
    {"hdd_free", "INTEGER", reportValue<&models::AgentMetrics::HDDFree>},
    {"uptime", "INTEGER", reportValue<&models::AgentMetrics::Uptime>},
    {"network_rx", "INTEGER", reportValue<&models::AgentMetrics::NetworkRX>},
    {"network_tx", "INTEGER", reportValue<&models::AgentMetrics::NetworkTX>},
    {"temperature", "REAL", reportValue<&models::AgentMetrics::Temperature>},
    {"smart_passed", "INTEGER", smartPassed},
    {"smart_temp", "INTEGER", smartValue<&models::SmartMetrics::Temperature>},
    {"smart_realloc", "INTEGER", smartValue<&models::SmartMetrics::ReallocatedSectors>},
    {"smart_hours", "INTEGER", smartValue<&models::SmartMetrics::PowerOnHours>},
    {"smart_wear", "INTEGER", smartValue<&models::SmartMetrics::WearLevel>},
    {"load1", "REAL", loadValue<&models::LoadAverage::Load1>},
    {"load5", "REAL", loadValue<&models::LoadAverage::Load5>},
    {"load15", "REAL", loadValue<&models::LoadAverage::Load15>},
    {"swap_used", "INTEGER", swapValue<&models::SwapMetrics::Used>},
    {"swap_total", "INTEGER", swapValue<&models::SwapMetrics::Total>},
};
inline constexpr size_t kMeasureCount = std::size(kMeasures);
// The measurements a history read gives by default: the first ones of the list.
inline constexpr size_t kDefaultMeasures = 5;

// --- what follows from the list (columns.cc) ---
// The texts live as long as the process, as the statement cache wants.

// "INSERT INTO metrics (agent_id, ts, <every measurement>) VALUES (?, ...)".
const char* InsertMetricsSQL();
// The same for kReportRun rows in one statement, as INSERT OR ROLLBACK.
const char* InsertMetricsRunSQL();
// One agent's rows in [from, to], ascending ts: ts, then the default measurements or all.
const char* SelectHistorySQL(bool all);
// The keys of a history row in sorted order ("ts" among them), and for each key its column
// in SelectHistorySQL's numbering (0 is ts).
std::span<const std::string_view> HistoryKeys(bool all);
std::span<const int> HistoryKeyColumns(bool all);
// The ALTER TABLE statements that give the metrics table the measurements it lacks, in list
// order; existing holds the table's column names, one per line.
std::string MissingMetricsColumns(std::string_view existing);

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

// A rollup statement's parts for one measured column c, appended to each of them with the
// separators before: its tier columns (c_n, c_sum, c_min, c_max), the aggregates of the raw
// values (total(), which never overflows where sum() of large counters could fail the batch),
// and the merge of a step already stored with the new one (a min or max with one NULL is NULL
// in SQLite, hence the coalesce). Shared by the metrics' and the series' tiers.
struct RollupParts {
  std::string columns, aggregates, merge;
};
void AppendRollupParts(std::string_view c, RollupParts* out);

}  // namespace tallowmarch::db::internal

#endif  // TALLOWMARCH_SERVER_DB_COLUMNS_H_
