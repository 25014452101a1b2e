#include "server/main/maintenance.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <ctime>
#include <utility>

#include "platform/log/log.h"
#include "server/db/db.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::maintenance {
namespace {

// A wall time as the log writes its own, in local time.
std::string localTime(int64_t unix) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(unix);
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(unix);
  return fmt::format("{:%Y/%m/%d %H:%M:%S}", tm);
}

}  // namespace

PruneGate::PruneGate(const Clock& clock, std::optional<int64_t> newestRow)
    : clock_(clock), wallRef_(clock.UnixNow()), steadyRef_(clock.SteadyNow()) {
  if (newestRow && wallRef_ - *newestRow > kClockDoubt.count()) {
    hold(fmt::format("l'horloge est {} s après la dernière ligne enregistrée ({})",
                     wallRef_ - *newestRow, localTime(*newestRow)));
  }
}

void PruneGate::hold(std::string why) {
  const auto steadyNow = clock_.SteadyNow();
  holdUntil_ = steadyNow + kPruneHold;
  reason_ = std::move(why);
  // What follows is measured from here: after the hold the present clock is trusted.
  wallRef_ = clock_.UnixNow();
  steadyRef_ = steadyNow;
  TM_LOG(
      "[maintenance] horloge douteuse: {}; aucune suppression d'historique avant {} selon "
      "cette horloge ({} s de temps monotone)",
      reason_, localTime(wallRef_ + kPruneHold.count()), kPruneHold.count());
}

bool PruneGate::MayPrune() {
  const int64_t wall = clock_.UnixNow();
  const auto steady = clock_.SteadyNow();
  const int64_t passed =
      std::chrono::duration_cast<std::chrono::seconds>(steady - steadyRef_).count();
  const int64_t jump = (wall - wallRef_) - passed;
  if (jump > kClockDoubt.count()) {
    hold(fmt::format("l'horloge a avancé de {} s de plus que le temps écoulé", jump));
    return false;
  }
  if (holdUntil_) {
    if (steady < *holdUntil_) return false;
    TM_LOG(
        "[maintenance] fin de la suspension des suppressions: l'horloge ({}) est de nouveau crue",
        localTime(wall));
    holdUntil_.reset();
    reason_.clear();
  }
  // The reference stays where the clock was last trusted: a jump back and a larger jump
  // forward later add up to what the clock gained since then.
  return true;
}

std::optional<int64_t> NewestRowTime(db::DB& db) {
  std::optional<int64_t> newest;
  // Ids only grow, so the last one is the row written last: one step down the table's tree.
  Status s = db.WithConnection([&newest](sqlite3* conn) -> Status {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, "SELECT ts FROM metrics ORDER BY id DESC LIMIT 1", -1, &stmt,
                                nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
        newest = sqlite3_column_int64(stmt, 0);
      }
    }
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? Status::OK()
                                                 : Status(Error(sqlite3_errstr(rc), rc));
  });
  if (!s.ok()) return std::nullopt;
  return newest;
}

Maintenance::Maintenance(db::DB& db, hub::Hub& hub, const Clock& clock)
    : db_(db), hub_(hub), clock_(clock), gate_(clock, NewestRowTime(db)) {}

void Maintenance::Run() {
  const int64_t now = clock_.UnixNow();
  models::ServerConfig cfg = db_.GetServerConfig();
  if (gate_.MayPrune()) (void)db_.PruneOldMetrics(cfg.RetentionDays, now);
  // Selecting and marking are one statement: on an error nothing was marked.
  db::DB::MarkResult marked = db_.MarkOfflineAndGetIDs(kOfflineAfterSec, now);
  if (!marked.ids) return;
  for (const std::string& id : *marked.ids) {
    hub_.Broadcast(models::StatusUpdateEvent(id, "offline"));
  }
}

}  // namespace tallowmarch::maintenance
