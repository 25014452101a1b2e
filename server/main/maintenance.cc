#include "server/main/maintenance.h"

#include <ctime>

#include "server/db/db.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::maintenance {

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

void runMaintenance(db::DB& db, hub::Hub& hub, int64_t now) {
  models::ServerConfig cfg = db.GetServerConfig();
  (void)db.PruneOldMetrics(cfg.RetentionDays, now);
  // The identities are announced even when the update reported an error with them.
  db::DB::MarkResult marked = db.MarkOfflineAndGetIDs(kOfflineAfterSec, now);
  if (!marked.ids) return;
  for (const std::string& id : *marked.ids) {
    hub.Broadcast(models::StatusUpdateEvent(id, "offline"));
  }
}

}  // namespace tallowmarch::maintenance
