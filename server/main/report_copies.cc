#include "server/main/report_copies.h"

namespace tallowmarch::ingest {

ReportCopies::ReportCopies(const Clock& clock, std::chrono::seconds window, size_t maxAgents)
    : clock_(clock), window_(window), maxAgents_(maxAgents) {}

bool ReportCopies::IsCopy(const models::AgentMetrics& report) {
  if (!report.Seq) return false;
  const auto now = clock_.SteadyNow();
  auto it = recent_.find(report.Hostname);
  if (it == recent_.end()) {
    if (recent_.size() >= maxAgents_) recent_.clear();
    it = recent_.emplace(report.Hostname, Recent{}).first;
  }
  Recent& r = it->second;
  for (Seen& s : r.seen) {
    if (!s.used || now - s.at > window_) continue;
    if (s.report == report) {
      // One copy each way: a third arrival of the same report is not expected, and a
      // later report equal in every member would be a coincidence worth storing.
      s.used = false;
      return true;
    }
  }
  Seen& slot = r.seen[r.next];
  r.next = (r.next + 1) % kPerAgent;
  slot.report = report;
  slot.at = now;
  slot.used = true;
  return false;
}

}  // namespace tallowmarch::ingest
