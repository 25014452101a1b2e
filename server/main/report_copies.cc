#include "server/main/report_copies.h"

#include <functional>

namespace tallowmarch::ingest {

ReportCopies::ReportCopies(const Clock& clock, std::chrono::seconds window, size_t maxAgents,
                           size_t maxNameBytes)
    : clock_(clock), window_(window), maxAgents_(maxAgents), maxNameBytes_(maxNameBytes) {}

bool ReportCopies::IsCopy(const models::AgentMetrics& report) {
  if (!report.Seq) return false;
  // Every member counts: the record as the server writes it. (One that cannot be written, a
  // NaN, is never a copy.)
  Result<std::string> json = models::ToJSON(report);
  if (!json.ok()) return false;
  const size_t hash = std::hash<std::string>{}(json.value());
  const auto now = clock_.SteadyNow();
  auto it = recent_.find(report.Hostname);
  if (it == recent_.end()) {
    if (recent_.size() >= maxAgents_ || nameBytes_ + report.Hostname.size() > maxNameBytes_) {
      recent_.clear();
      nameBytes_ = 0;
    }
    it = recent_.emplace(report.Hostname, Recent{}).first;
    nameBytes_ += report.Hostname.size();
  }
  Recent& r = it->second;
  for (Seen& s : r.seen) {
    if (!s.used || now - s.at > window_) continue;
    if (s.seq == *report.Seq && s.hash == hash) {
      // One copy each way: a third arrival of the same report is not expected, and a
      // later report equal in every member would be a coincidence worth storing.
      s.used = false;
      return true;
    }
  }
  r.seen[r.next] = Seen{*report.Seq, hash, now, true};
  r.next = (r.next + 1) % kPerAgent;
  return false;
}

}  // namespace tallowmarch::ingest
