#include "server/main/ingest.h"

#include "platform/log/log.h"
#include "server/db/db.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::ingest {

std::function<void(const models::AgentMetrics&)> MakeOnMetrics(db::DB& db, hub::Hub& hub) {
  return [&db, &hub](const models::AgentMetrics& m) {
    if (Status s = db.UpsertAgent(m); !s.ok()) {
      TM_LOG("[ingest] upsert agent: {}", s.error().message());
    }
    if (Status s = db.InsertMetrics(m); !s.ok()) {
      TM_LOG("[ingest] insert metrics: {}", s.error().message());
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
