#include "server/handlers/agents/agents.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/handlers/metrics/metrics.h"

namespace tallowmarch::agents {

namespace {

constexpr size_t kDeleteSegments = 3;  // api, agents, {id}

}  // namespace

http::Handler AgentsHandler(db::DB& db) {
  return [&db](const http::Request&) -> http::Response {
    Result<std::optional<std::vector<models::Agent>>> list = db.GetAgents();
    if (!list.ok()) return http::ErrorReply(500, list.error().message());
    Result<std::string> json = models::ToJSON(list.value());
    if (!json.ok()) return http::ErrorReply(500, json.error().message());
    return http::JSONReply(json.value());
  };
}

http::Handler DeleteAgentHandler(db::DB& db) {
  return [&db](const http::Request& req) -> http::Response {
    std::optional<std::string> id = AgentIdentity(req.path, kDeleteSegments);
    if (!id) return http::ErrorReply(400, "invalid path");
    if (Status deleted = db.DeleteAgent(*id); !deleted.ok()) {
      return http::ErrorReply(500, deleted.error().message());
    }
    return http::NoContent();
  };
}

http::Handler AgentDispatcher(db::DB& db, ConfigPusher push, http::Handler iconUpload,
                              http::Handler iconGet) {
  // The order of the tests matters: "/config" and "/history" win over DELETE, so a DELETE
  // on them never removes the agent, while a DELETE on "/icon" does.
  return [history = history::MetricsHistoryHandler(db),
          config = confighandlers::AgentConfigHandler(db, std::move(push)),
          iconUpload = std::move(iconUpload), iconGet = std::move(iconGet),
          remove = DeleteAgentHandler(db)](const http::Request& req) -> http::Response {
    const std::string& path = req.path;
    if (endsWith(path, "/history")) return history(req);
    if (endsWith(path, "/config")) return config(req);
    if (endsWith(path, "/icon")) {
      if (req.method == "POST" && iconUpload) return iconUpload(req);
      if (req.method == "GET" && iconGet) return iconGet(req);
    }
    if (req.method == "DELETE") return remove(req);
    return http::ErrorReply(404, "404 page not found");
  };
}

}  // namespace tallowmarch::agents
