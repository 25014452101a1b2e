#include "server/main/ingest.h"

#include "platform/log/log.h"
#include "server/db/db.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::ingest {

std::function<void(const models::AgentMetrics&)> MakeOnMetrics(db::DB& db, hub::Hub& hub) {
  return [&db, &hub](const models::AgentMetrics& m) {
    // Both writes of the report go to the disk together; their outcomes stay apart.
    db::DB::ReportStatus stored = db.RecordReport(m);
    if (!stored.upsert.ok()) {
      TM_LOG("[ingest] upsert agent: {}", stored.upsert.error().message());
    }
    if (!stored.insert.ok()) {
      TM_LOG("[ingest] insert metrics: {}", stored.insert.error().message());
    }
    prometheus::Update(m);
    models::WSMessage msg;
    msg.Type = "metrics_update";
    msg.AgentID = m.Hostname;
    msg.Data = m;
    hub.Broadcast(msg);
  };
}

}  // namespace tallowmarch::ingest
