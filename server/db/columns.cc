// The SQL texts and history keys that follow from the column list.
#include "server/db/columns.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "server/db/db_internal.h"

namespace tallowmarch::db::internal {

namespace {

std::string selectHistory(size_t measures) {
  std::string out = "SELECT ts";
  for (size_t i = 0; i < measures; ++i) out += ", " + std::string(kMeasures[i].name);
  return out +
         "\n\t\tFROM metrics\n\t\tWHERE agent_id = ? AND ts >= ? AND ts <= ?\n\t\tORDER BY ts ASC";
}

// The keys of the first measures and ts, sorted, with each key's column.
struct Keys {
  std::vector<std::string_view> names;
  std::vector<int> columns;
};
Keys keysOf(size_t measures) {
  std::vector<std::pair<std::string_view, int>> pairs = {{"ts", 0}};
  for (size_t i = 0; i < measures; ++i) {
    pairs.emplace_back(kMeasures[i].name, static_cast<int>(i) + 1);
  }
  std::sort(pairs.begin(), pairs.end());
  Keys out;
  for (const auto& [name, column] : pairs) {
    out.names.push_back(name);
    out.columns.push_back(column);
  }
  return out;
}

const Keys& keys(bool all) {
  static const Keys every = keysOf(kMeasureCount);
  static const Keys defaults = keysOf(kDefaultMeasures);
  return all ? every : defaults;
}

std::string insertMetrics(std::string_view verb, size_t rows) {
  std::string cols = "agent_id, ts", one = "(?,?";
  for (const Measure& m : kMeasures) {
    cols += ", " + std::string(m.name);
    one += ",?";
  }
  one += ")";
  std::string values;
  for (size_t i = 0; i < rows; ++i) values += (i > 0 ? "," : "") + one;
  return std::string(verb) + " INTO metrics (" + cols + ")\n\t\tVALUES " + values;
}

}  // namespace

const char* InsertMetricsSQL() {
  static const std::string sql = insertMetrics("INSERT", 1);
  return sql.c_str();
}

const char* InsertMetricsRunSQL() {
  static const std::string sql = insertMetrics("INSERT OR ROLLBACK", kReportRun);
  return sql.c_str();
}

const char* SelectHistorySQL(bool all) {
  static const std::string every = selectHistory(kMeasureCount);
  static const std::string defaults = selectHistory(kDefaultMeasures);
  return all ? every.c_str() : defaults.c_str();
}

std::span<const std::string_view> HistoryKeys(bool all) { return keys(all).names; }

std::span<const int> HistoryKeyColumns(bool all) { return keys(all).columns; }

std::string MissingMetricsColumns(std::string_view existing) {
  std::string have = "\n" + std::string(existing);
  if (!have.ends_with('\n')) have += '\n';
  std::string out;
  for (const Measure& m : kMeasures) {
    if (have.find("\n" + std::string(m.name) + "\n") != std::string::npos) continue;
    out +=
        "ALTER TABLE metrics ADD COLUMN " + std::string(m.name) + " " + std::string(m.type) + ";\n";
  }
  return out;
}

void AppendRollupParts(std::string_view name, RollupParts* out) {
  const std::string c(name);
  out->columns += ", " + c + "_n, " + c + "_sum, " + c + "_min, " + c + "_max";
  out->aggregates += ", count(" + c + "), total(" + c + "), min(" + c + "), max(" + c + ")";
  if (!out->merge.empty()) out->merge += ", ";
  out->merge += c + "_n = " + c + "_n + excluded." + c + "_n, " + c + "_sum = " + c +
                "_sum + excluded." + c + "_sum, " + c + "_min = coalesce(min(" + c +
                "_min, excluded." + c + "_min), " + c + "_min, excluded." + c + "_min), " + c +
                "_max = coalesce(max(" + c + "_max, excluded." + c + "_max), " + c +
                "_max, excluded." + c + "_max)";
}

}  // namespace tallowmarch::db::internal
