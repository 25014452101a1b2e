#include "server/handlers/config/config_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "server/handlers/common/path.h"

namespace tallowmarch::confighandlers {

namespace {

constexpr size_t kConfigSegments = 4;  // api, agents, {id}, config

http::Response jsonOr500(const Result<std::string>& json) {
  if (!json.ok()) return http::ErrorReply(500, json.error().message());
  return http::JSONReply(json.value());
}

}  // namespace

http::Handler AgentConfigHandler(db::DB& db, ConfigPusher push) {
  return [&db, push = std::move(push)](const http::Request& req) -> http::Response {
    std::optional<std::string> id = handlers::AgentIdentity(req.path, kConfigSegments);
    if (!id) return http::ErrorReply(400, "invalid path");

    if (req.method == "GET") {
      Result<std::optional<models::AgentConfig>> stored = db.GetAgentConfig(*id);
      if (!stored.ok()) return http::ErrorReply(500, stored.error().message());
      const std::optional<models::AgentConfig>& found = stored.value();
      if (found) return jsonOr500(models::ToJSON(*found));
      // An agent without settings of its own gets the default the user stored, if any.
      Result<std::optional<models::AgentConfig>> fallback = db::GetAgentDefault(db);
      if (!fallback.ok()) return http::ErrorReply(500, fallback.error().message());
      const std::optional<models::AgentConfig>& user = fallback.value();
      return jsonOr500(models::ToJSON(user ? *user : models::DefaultAgentConfig()));
    }

    if (req.method == "PUT") {
      // Starts empty, not at the defaults: a member the body lacks is stored empty.
      models::AgentConfig cfg{};
      if (Status read = models::FromJSON(req.body, models::ReadMode::kStream, &cfg); !read.ok()) {
        return http::ErrorReply(400, read.error().message());
      }
      if (Status stored = db.UpsertAgentConfig(*id, cfg); !stored.ok()) {
        return http::ErrorReply(500, stored.error().message());
      }
      if (push) push(*id, cfg);
      return http::NoContent();
    }

    return http::ErrorReply(405, "method not allowed");
  };
}

http::Handler ServerConfigHandler(db::DB& db) {
  return [&db](const http::Request& req) -> http::Response {
    if (req.method == "GET") return jsonOr500(models::ToJSON(db.GetServerConfig()));

    if (req.method == "PUT") {
      models::ServerConfig cfg{};
      if (Status read = models::FromJSON(req.body, models::ReadMode::kStream, &cfg); !read.ok()) {
        return http::ErrorReply(400, read.error().message());
      }
      // A zero retention would make the maintenance job keep nothing or everything, so a
      // body that does not give one keeps the stored retention. The reader leaves a field
      // untouched when its member is absent or null, so reading the body a second time
      // over a different starting value tells "absent" from any value that was given,
      // with the reader's own key matching (letter case, duplicates) and no sentinel.
      models::ServerConfig probe{};
      probe.RetentionDays = 1;
      (void)models::FromJSON(req.body, models::ReadMode::kStream, &probe);
      bool retentionGiven = probe.RetentionDays == cfg.RetentionDays;
      if (!retentionGiven) {
        cfg.RetentionDays = db.GetServerConfig().RetentionDays;
      } else if (cfg.RetentionDays < 1) {
        return http::ErrorReply(400, "retention_days must be at least 1");
      }
      if (Status stored = db.SetServerConfig(cfg); !stored.ok()) {
        return http::ErrorReply(500, stored.error().message());
      }
      return http::NoContent();
    }

    return http::ErrorReply(405, "method not allowed");
  };
}

}  // namespace tallowmarch::confighandlers
