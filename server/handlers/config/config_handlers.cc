#include "server/handlers/config/config_handlers.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/base/text.h"
#include "platform/json/json.h"
#include "server/handlers/common/path.h"

namespace tallowmarch::confighandlers {

namespace {

constexpr size_t kConfigSegments = 4;  // api, agents, {id}, config

http::Response jsonOr500(const Result<std::string>& json) {
  if (!json.ok()) return http::ErrorReply(500, json.error().message());
  return http::JSONReply(json.value());
}

constexpr std::string_view kRollupRetention = "rollup_retention_days";

// The record's JSON with the tiers' retention as a last member when one is stored: a client
// that never set it gets the reply it always got.
http::Response serverConfigReply(db::DB& db) {
  Result<std::string> json = models::ToJSON(db.GetServerConfig());
  if (!json.ok()) return http::ErrorReply(500, json.error().message());
  std::string text = std::move(json).value();
  if (std::optional<int64_t> days = db.StoredRollupRetentionDays();
      days && !text.empty() && text.back() == '}') {
    text.pop_back();
    text += ",\"";
    text += kRollupRetention;
    text += "\":" + std::to_string(*days) + "}";
  }
  return http::JSONReply(std::move(text));
}

// The tiers' retention a PUT body gives: nullopt when it has no such member (or null), the
// error's reply when the value is not a whole number of at least one day. The key matches
// as the record's members do; of duplicates the last counts.
std::optional<Result<int64_t>> rollupRetentionOf(std::string_view body) {
  Result<json::Value> v = json::Parse(body, json::ParseMode::kStream);
  if (!v.ok() || v.value().kind != json::Kind::kObject) return std::nullopt;
  const std::string_view names[] = {kRollupRetention};
  const json::Value* given = nullptr;
  for (const json::Member& m : v.value().members) {
    if (json::MatchKey(m.key, names)) given = &m.value;
  }
  if (given == nullptr || given->kind == json::Kind::kNull) return std::nullopt;
  std::optional<int64_t> days;
  if (given->kind == json::Kind::kNumber) days = text::ParseSignedDecimal<int64_t>(given->text);
  if (!days || *days < 1) return Result<int64_t>(Error("rollup_retention_days must be at least 1"));
  return Result<int64_t>(*days);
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
    if (req.method == "GET") return serverConfigReply(db);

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
      // The tiers' retention is kept apart from the record; a body without it keeps it.
      std::optional<Result<int64_t>> rollups = rollupRetentionOf(req.body);
      if (rollups && !rollups->ok()) return http::ErrorReply(400, rollups->error().message());
      if (Status stored = db.SetServerConfig(cfg); !stored.ok()) {
        return http::ErrorReply(500, stored.error().message());
      }
      if (rollups) {
        if (Status stored = db.SetRollupRetentionDays(rollups->value()); !stored.ok()) {
          return http::ErrorReply(500, stored.error().message());
        }
      }
      return http::NoContent();
    }

    return http::ErrorReply(405, "method not allowed");
  };
}

}  // namespace tallowmarch::confighandlers
