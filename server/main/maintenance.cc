#include "server/main/maintenance.h"

#include <chrono>
#include <thread>

#include "server/db/db.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::maintenance {

void runMaintenance(db::DB& db, hub::Hub& hub) {
  models::ServerConfig cfg = db.GetServerConfig();
  (void)db.PruneOldMetrics(cfg.RetentionDays);
  // The identities are announced even when the update reported an error with them.
  db::DB::MarkResult marked = db.MarkOfflineAndGetIDs(kOfflineAfterSec);
  if (!marked.ids) return;
  for (const std::string& id : *marked.ids) {
    models::WSMessage msg;
    msg.Type = "status_update";
    msg.AgentID = id;
    msg.Data = models::TextMap{{"status", "offline"}};
    hub.Broadcast(msg);
  }
}

void maintenanceLoop(db::DB& db, hub::Hub& hub) {
  constexpr auto kPeriod = std::chrono::seconds(60);
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    runMaintenance(db, hub);
    auto now = std::chrono::steady_clock::now();
    next += kPeriod;
    while (next + kPeriod <= now) next += kPeriod;
  }
}

}  // namespace tallowmarch::maintenance
