#include "server/handlers/defaults/defaults.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallowmarch::defaults {
namespace {

// The default an agent without settings of its own receives.
Result<models::AgentConfig> effectiveDefault(db::DB& db) {
  Result<std::optional<models::AgentConfig>> stored = db::GetAgentDefault(db);
  if (!stored.ok()) return stored.error();
  return stored.value() ? *stored.value() : models::DefaultAgentConfig();
}

// Pushes cfg to every agent that has no settings of its own, which now receives it.
Status pushToUnconfigured(db::DB& db, const confighandlers::ConfigPusher& push,
                          const models::AgentConfig& cfg) {
  if (!push) return Status::OK();
  Result<std::vector<std::string>> ids = db::ListAgentIDs(db, /*withoutConfig=*/true);
  if (!ids.ok()) return ids.error();
  for (const std::string& id : ids.value()) push(id, cfg);
  return Status::OK();
}

}  // namespace

http::Handler DefaultsHandler(db::DB& db, confighandlers::ConfigPusher push) {
  return [&db, push = std::move(push)](const http::Request& req) -> http::Response {
    if (req.method == "GET") {
      Result<std::optional<models::AgentConfig>> stored = db::GetAgentDefault(db);
      if (!stored.ok()) return http::ErrorReply(500, stored.error().message());
      Result<std::string> json =
          models::ToJSON(stored.value() ? *stored.value() : models::DefaultAgentConfig());
      if (!json.ok()) return http::ErrorReply(500, json.error().message());
      return http::JSONReply(std::string("{\"stored\":") + (stored.value() ? "true" : "false") +
                             ",\"config\":" + json.value() + "}");
    }
    if (req.method == "PUT") {
      models::AgentConfig cfg{};
      if (Status read = models::FromJSON(req.body, models::ReadMode::kStream, &cfg); !read.ok()) {
        return http::ErrorReply(400, read.error().message());
      }
      if (Status s = db::SetAgentDefault(db, cfg); !s.ok()) {
        return http::ErrorReply(500, s.error().message());
      }
      if (Status s = pushToUnconfigured(db, push, cfg); !s.ok()) {
        return http::ErrorReply(500, s.error().message());
      }
      return http::NoContent();
    }
    if (req.method == "DELETE") {
      if (Status s = db::ClearAgentDefault(db); !s.ok()) {
        return http::ErrorReply(500, s.error().message());
      }
      if (Status s = pushToUnconfigured(db, push, models::DefaultAgentConfig()); !s.ok()) {
        return http::ErrorReply(500, s.error().message());
      }
      return http::NoContent();
    }
    return http::ErrorReply(405, "method not allowed");
  };
}

http::Handler ApplyHandler(db::DB& db, confighandlers::ConfigPusher push) {
  return [&db, push = std::move(push)](const http::Request& req) -> http::Response {
    if (req.method != "POST") return http::ErrorReply(405, "method not allowed");
    Result<models::AgentConfig> cfg = effectiveDefault(db);
    if (!cfg.ok()) return http::ErrorReply(500, cfg.error().message());
    Result<std::vector<std::string>> ids = db::ListAgentIDs(db, /*withoutConfig=*/false);
    if (!ids.ok()) return http::ErrorReply(500, ids.error().message());
    for (const std::string& id : ids.value()) {
      if (Status s = db.UpsertAgentConfig(id, cfg.value()); !s.ok()) {
        return http::ErrorReply(500, s.error().message());
      }
      if (push) push(id, cfg.value());
    }
    return http::JSONReply("{\"applied\":" + std::to_string(ids.value().size()) + "}");
  };
}

}  // namespace tallowmarch::defaults
