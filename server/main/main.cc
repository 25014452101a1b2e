// The entry point: creates and wires every component in a fixed order, then serves HTTP
// until serving fails.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/text.h"
#include "platform/http/server.h"
#include "platform/http/static_files.h"
#include "platform/log/log.h"
#include "platform/metrics/scrape.h"
#include "platform/net/descriptors.h"
#include "platform/runtime/memory.h"
#include "platform/runtime/periodic.h"
#include "platform/runtime/runtime.h"
#include "server/alerts/service.h"
#include "server/auth/guard.h"
#include "server/config/config.h"
#include "server/db/db.h"
#include "server/handlers/agents/agents.h"
#include "server/handlers/alerts/alerts_handlers.h"
#include "server/handlers/config/config_handlers.h"
#include "server/handlers/defaults/defaults.h"
#include "server/handlers/icons/icons.h"
#include "server/handlers/install/install.h"
#include "server/handlers/metrics/batch.h"
#include "server/handlers/metrics/metrics.h"
#include "server/main/host_stats.h"
#include "server/main/ingest.h"
#include "server/main/maintenance.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/transport/mqtt/mqtt.h"
#include "server/transport/udp/udp.h"
#include "server/websocket/handler/handler.h"
#include "server/websocket/hub/hub.h"

using namespace tallowmarch;

namespace {

// Network threads only wait on sockets; the pool runs every blocking piece of work. More
// network threads help the fan-out to many dashboards on machines that have the cores.
int ioThreads() {
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw / 2, 2u, 4u));
}
constexpr int kPoolThreads = 8;

// Bodies below /api/agents/: an icon upload may carry a large image; every other endpoint
// there takes a small JSON record or nothing.
uint64_t agentBodyLimit(const http::Request& head) {
  const std::string_view path = head.path;
  const bool iconUpload = head.method == "POST" && path.ends_with("/icon");
  return iconUpload ? http::kMaxBodyLimit : http::kDefaultMaxBody;
}

// HTTP_MAX_CONN_PER_ADDR: a whole number of connections, at least 1; unset or empty keeps
// the default.
size_t maxConnectionsPerAddress() {
  const char* v = std::getenv("HTTP_MAX_CONN_PER_ADDR");
  if (v == nullptr || *v == '\0') return http::kDefaultMaxConnectionsPerAddress;
  std::optional<size_t> n = text::ParseDecimal<size_t>(v);
  if (!n || *n == 0)
    TM_FATAL("HTTP_MAX_CONN_PER_ADDR: expected a whole number from 1, got \"{}\"", v);
  return *n;
}

}  // namespace

int main() {
  // Before any thread exists, so that none gets an arena of its own beyond the bound.
  runtime::LimitArenas();
  // The gauge families exist before anything else runs.
  prometheus::RegisterGauges();
  // Connections, storage and the log share one allowance of descriptors; take all of it.
  if (Status s = net::RaiseOpenFileLimit(); !s.ok()) {
    TM_LOG("[http] limite de descripteurs inchangée: {}", s.error().message());
  }

  config::Config cfg = config::Load();
  const auth::Tokens tokens{cfg.AdminToken, cfg.ReadToken};
  if (Status s = auth::Validate(tokens); !s.ok()) TM_FATAL("auth: {}", s.error().message());

  Result<std::unique_ptr<db::DB>> opened = db::Open(cfg.DBPath);
  if (!opened.ok()) TM_FATAL("DB: {}", opened.error().message());
  // Every shared object below lives as long as the process.
  db::DB& database = *opened.value().release();

  hub::Hub& liveHub = *hub::NewHub().release();
  // Before ingestion writes: it compares the clock with the newest row stored so far.
  auto& minuteJob = *new maintenance::Maintenance(database, liveHub, SystemClock());

  auto& rt = *new runtime::Runtime(ioThreads(), kPoolThreads);
  rt.Start();
  // Both transports hand raw reports to the one ingestion writer, on a thread of its own.
  auto& agentList = *new agents::AgentList(database);
  ingest::Options ingestOptions;
  // Each batch changes the agents' rows: the list is read again at once, while no batch
  // holds the connection, so that the polls that follow need not wait for the next one.
  ingestOptions.afterBatch = [&agentList] { agentList.Refresh(); };
  // Loaded before the first report arrives; the MQTT client joins once it exists.
  auto& alertService =
      *new alerts::Service(database, liveHub, SystemClock(), alerts::EngineOptions{cfg.PublicURL});
  if (Status s = alertService.Start(rt); !s.ok()) TM_FATAL("alerts: {}", s.error().message());
  ingestOptions.onReport = [&alertService](const models::AgentMetrics& m, int64_t now) {
    alertService.engine().OnReport(m, now);
  };
  agents::DeletedFn onAgentDeleted = [&alertService](const std::string& id) {
    if (Status s = alertService.engine().Forget(id); !s.ok()) {
      TM_LOG("[alerts] {}", s.error().message());
    }
  };
  auto& ingestor = *new ingest::Ingestor(database, liveHub, std::move(ingestOptions));
  ingestor.Start(rt);
  Result<std::shared_ptr<udp::Listener>> udpListener =
      udp::StartUDP(rt, cfg.UDPAddr, [&ingestor](std::string datagram) {
        return ingestor.Offer(std::move(datagram), std::string(),
                              [](std::string_view, std::string_view payload) {
                                return udp::DecodeDatagram(payload);
                              });
      });
  if (!udpListener.ok()) TM_FATAL("UDP: {}", udpListener.error().message());

  // Absent only for an unusable broker URL; a client whose first attempt failed keeps
  // trying in the background.
  mqtt::Started started = mqtt::StartMQTT(
      rt, cfg.MQTTBroker, cfg.MQTTTopicBase,
      [&ingestor](std::string topic, std::string payload) {
        return ingestor.Offer(std::move(payload), std::move(topic), &mqtt::DecodeMessage);
      },
      cfg.MQTTClientID);
  if (!started.first.ok()) {
    if (started.broker.empty()) {
      TM_LOG("[mqtt] non disponible: {}", started.first.error().message());
    } else {
      TM_LOG("[mqtt] non disponible: {} ({})", started.first.error().message(), started.broker);
    }
  }
  // Without a client (an unusable broker URL) settings are stored and never pushed; before
  // its first connection the client's QueuePush does nothing.
  confighandlers::ConfigPusher pushConfig;
  if (mqtt::MQTTClient* client = started.client.release()) {
    pushConfig = [client](const std::string& agentID, const models::AgentConfig& cfg) {
      client->QueuePush(agentID, cfg);
    };
    alertService.SetMQTT(client);
  }

  // One run right away, so that agents silent while the server was down are marked before
  // the first dashboard reads the list, not a minute later.
  boost::asio::post(rt.pool(), [&minuteJob] { minuteJob.Run(); });
  runtime::StartPeriodic(rt, "maintenance",
                         std::chrono::seconds(maintenance::kMaintenancePeriodSec),
                         [&minuteJob] { minuteJob.Run(); });
  runtime::StartPeriodic(rt, "host stats", std::chrono::seconds(5),
                         hoststats::MakeServerStatsJob(liveHub));
  runtime::StartMemoryTrim(rt);

  // Without tokens the guard hands every handler back unchanged.
  auto& guard = *new auth::Guard(tokens);
  auto& mux = *new http::Mux();
  // Tokens are checked on the head, before a body can take a share of the body budget.
  mux.CheckHeads(guard.HeadCheck());
  // The scrape never touches the database, so it runs where database work cannot hold it up.
  http::RouteOptions scrape;
  scrape.isolated = true;
  mux.Handle("/metrics", guard.Protect(metrics::ScrapeHandler()), scrape);
  mux.HandleUpgrade("/ws", guard.Protect(wshandler::Handler(liveHub, auth::kWSProtocol)));
  mux.Handle("/api/agents", guard.Protect(agentList.Handler()));
  // Image work runs on the runtime's image threads, never on the pool that serves the API.
  http::Poster imageWork = [&rt](std::function<void()> task) {
    boost::asio::post(rt.images(), std::move(task));
  };
  http::RouteOptions perAgent;
  perAgent.maxBodyFor = agentBodyLimit;
  mux.Handle("/api/agents/",
             guard.Protect(agents::AgentDispatcher(
                 database, pushConfig, icons::IconUploadHandler(database, imageWork),
                 icons::IconGetHandler(database), std::move(onAgentDeleted))),
             perAgent);
  mux.Handle("/api/history", guard.Protect(history::HistoryBatchHandler(database)));
  mux.Handle("/api/config", guard.Protect(confighandlers::ServerConfigHandler(database)));
  mux.Handle(defaults::kDefaultsPath,
             guard.Protect(defaults::DefaultsHandler(database, pushConfig)));
  mux.Handle(defaults::kApplyPath, guard.Protect(defaults::ApplyHandler(database, pushConfig)));
  // The install script and agent tarballs hold no secret, and a machine being set up has no
  // token yet: they are served to anyone who can reach the port.
  if (std::optional<std::string> agentDist = install::FindDir()) {
    TM_LOG("[http] installation de l'agent servie depuis {}", *agentDist);
    mux.Handle(install::kPrefix, install::Handler(*agentDist, udpListener.value()->port()));
  }
  mux.Handle("/api/icons", guard.Protect(icons::IconListHandler(database)));
  mux.Handle("/api/alerts/", guard.Protect(alertshandlers::AlertsHandler(alertService)));
  if (!cfg.DashboardDir.empty()) {
    TM_LOG("[http] dashboard servi depuis {}", cfg.DashboardDir);
    mux.Handle("/", http::StaticFiles(cfg.DashboardDir));
  }

  http::ServerOptions serverOptions;
  serverOptions.maxConnectionsPerAddress = maxConnectionsPerAddress();
  TM_LOG("[http] écoute sur {}", cfg.HTTPAddr);
  Status served = http::ListenAndServe(rt, cfg.HTTPAddr, mux, serverOptions);
  TM_FATAL("{}", served.ok() ? std::string("http: server closed") : served.error().message());
}
