#include "server/handlers/alerts/alerts_handlers.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/outbox.h"
#include "server/alerts/service.h"
#include "server/handlers/common/path.h"

namespace tallowmarch::alertshandlers {
namespace {

using alerts::ChannelRow;

constexpr size_t kMaxNameBytes = 100;
// Long enough for a slow SMTP server, short of what a browser waits for.
constexpr std::chrono::seconds kTestLimit{40};

http::Response notFound() { return http::ErrorReply(404, "404 page not found"); }
http::Response badMethod() { return http::ErrorReply(405, "method not allowed"); }

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int64_t limitOf(const http::Request& req, int64_t fallback, int64_t max) {
  std::optional<std::string> q = req.QueryValue("limit");
  if (!q) return fallback;
  std::optional<int64_t> v = parseInt(*q);
  if (!v || *v < 1) return fallback;
  return std::min(*v, max);
}

bool knownKind(std::string_view kind) {
  for (std::string_view k : delivery::Kinds()) {
    if (k == kind) return true;
  }
  return false;
}

void appendChannel(std::string* out, const ChannelRow& c) {
  *out += "{\"id\":";
  json::AppendInt(out, c.id);
  *out += ",\"name\":";
  json::AppendString(out, c.name);
  *out += ",\"kind\":";
  json::AppendString(out, c.kind);
  *out += c.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
  *out += ",\"created\":";
  json::AppendInt(out, c.created);
  *out += ",\"settings\":";
  // Only the masked form ever leaves the server.
  *out += delivery::Mask(c.kind, c.settings);
  *out += '}';
}

void appendNumber(std::string* out, double v) {
  if (!json::AppendFloat(out, v).ok()) *out += '0';
}

// Reads a channel body over *c. With stored set (an update), settings absent keep the
// stored ones and secrets left out or still masked keep their stored values.
Status readChannel(std::string_view body, ChannelRow* c, bool update) {
  Result<json::Value> doc = json::Parse(body, json::ParseMode::kStream);
  if (!doc.ok()) return doc.error();
  if (doc.value().kind != json::Kind::kObject) return Error("channel: want an object");
  std::optional<std::string> settings;
  std::string kind = c->kind;
  for (const json::Member& m : doc.value().members) {
    const json::Value& v = m.value;
    if (m.key == "name") {
      if (v.kind != json::Kind::kString) return Error("name: want a text");
      c->name = v.text;
    } else if (m.key == "kind") {
      if (v.kind != json::Kind::kString) return Error("kind: want a text");
      kind = v.text;
    } else if (m.key == "enabled") {
      if (v.kind != json::Kind::kBool) return Error("enabled: want true or false");
      c->enabled = v.boolean;
    } else if (m.key == "settings") {
      if (v.kind != json::Kind::kObject) return Error("settings: want an object");
      std::string text;
      json::AppendValue(&text, v);
      settings = std::move(text);
    }
  }
  if (c->name.empty() || c->name.size() > kMaxNameBytes) {
    return Error("name: want 1 to 100 bytes");
  }
  if (!knownKind(kind)) return Error("kind: unknown channel kind");
  if (update && kind != c->kind && !settings) return Error("settings: needed for a new kind");
  if (!settings) {
    if (!update) return Error("settings: missing");
    settings = c->settings;
  } else if (update && kind == c->kind) {
    Result<std::string> merged = delivery::MergeSecrets(kind, *settings, c->settings);
    if (!merged.ok()) return merged.error();
    settings = std::move(merged.value());
  }
  if (Status s = delivery::Validate(kind, *settings); !s.ok()) return s;
  c->kind = kind;
  c->settings = std::move(*settings);
  return Status::OK();
}

http::Response rules(alerts::Service& svc, const http::Request& req,
                     const std::vector<std::string_view>& segs) {
  alerts::Engine& engine = svc.engine();
  if (segs.size() == 3) {
    if (req.method == "GET") return http::JSONReply(engine.RulesJSON());
    if (req.method == "PUT") {
      if (Status s = engine.SetDefaults(req.body); !s.ok()) {
        return http::ErrorReply(400, s.error().message());
      }
      return http::NoContent();
    }
    return badMethod();
  }
  if (segs.size() != 4 || segs[3].empty()) return notFound();
  const std::string agent(segs[3]);
  if (req.method == "GET") return http::JSONReply(engine.AgentRulesJSON(agent));
  if (req.method == "PUT") {
    if (Status s = engine.SetOverride(agent, req.body); !s.ok()) {
      return http::ErrorReply(400, s.error().message());
    }
    return http::NoContent();
  }
  if (req.method == "DELETE") {
    if (Status s = engine.DeleteOverride(agent); !s.ok()) {
      return http::ErrorReply(500, s.error().message());
    }
    return http::NoContent();
  }
  return badMethod();
}

http::Response channels(alerts::Service& svc, const http::Request& req,
                        const std::vector<std::string_view>& segs) {
  alerts::Store& store = svc.engine().store();
  if (segs.size() == 3) {
    if (req.method == "GET") {
      Result<std::vector<ChannelRow>> all = store.Channels();
      if (!all.ok()) return http::ErrorReply(500, all.error().message());
      std::string out = "[";
      for (size_t i = 0; i < all.value().size(); ++i) {
        if (i > 0) out += ',';
        appendChannel(&out, all.value()[i]);
      }
      out += ']';
      return http::JSONReply(out);
    }
    if (req.method == "POST") {
      ChannelRow c;
      if (Status s = readChannel(req.body, &c, /*update=*/false); !s.ok()) {
        return http::ErrorReply(400, s.error().message());
      }
      c.created = svc.clock().UnixNow();
      Result<int64_t> id = store.AddChannel(c);
      if (!id.ok()) return http::ErrorReply(500, id.error().message());
      svc.ChannelsChanged();
      std::string out = "{\"id\":";
      json::AppendInt(&out, id.value());
      out += '}';
      return http::JSONReply(out);
    }
    return badMethod();
  }
  std::optional<int64_t> id = parseInt(segs[3]);
  if (!id || segs.size() > 5 || (segs.size() == 5 && segs[4] != "test")) return notFound();
  Result<std::optional<ChannelRow>> found = store.Channel(*id);
  if (!found.ok()) return http::ErrorReply(500, found.error().message());
  if (!found.value()) return notFound();
  ChannelRow c = *found.value();
  if (segs.size() == 5) {
    if (req.method != "POST") return badMethod();
    delivery::SendResult r = svc.SendTest(c, kTestLimit);
    std::string out = "{\"outcome\":";
    switch (r.outcome) {
      case delivery::Outcome::kDelivered:
        out += "\"delivered\"";
        break;
      case delivery::Outcome::kRetry:
        out += "\"retry\"";
        break;
      case delivery::Outcome::kGiveUp:
        out += "\"give_up\"";
        break;
    }
    out += ",\"detail\":";
    json::AppendString(&out, r.detail);
    out += '}';
    return http::JSONReply(out);
  }
  if (req.method == "GET") {
    std::string out;
    appendChannel(&out, c);
    return http::JSONReply(out);
  }
  if (req.method == "PUT") {
    if (Status s = readChannel(req.body, &c, /*update=*/true); !s.ok()) {
      return http::ErrorReply(400, s.error().message());
    }
    Result<bool> updated = store.UpdateChannel(c);
    if (!updated.ok()) return http::ErrorReply(500, updated.error().message());
    if (!updated.value()) return notFound();
    svc.ChannelsChanged();
    return http::NoContent();
  }
  if (req.method == "DELETE") {
    Result<bool> deleted = store.DeleteChannel(c.id);
    if (!deleted.ok()) return http::ErrorReply(500, deleted.error().message());
    return http::NoContent();
  }
  return badMethod();
}

http::Response recent(alerts::Service& svc, const http::Request& req) {
  Result<std::vector<alerts::EventRow>> events =
      svc.engine().store().Events(limitOf(req, 100, alerts::kEventsKept));
  if (!events.ok()) return http::ErrorReply(500, events.error().message());
  std::string out = "[";
  bool first = true;
  for (const alerts::EventRow& e : events.value()) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    json::AppendInt(&out, e.id);
    out += ",\"agent\":";
    json::AppendString(&out, e.agent);
    out += ",\"rule\":";
    json::AppendString(&out, e.rule);
    out += ",\"state\":";
    json::AppendString(&out, e.state);
    out += ",\"at\":";
    json::AppendInt(&out, e.at);
    out += ",\"since\":";
    json::AppendInt(&out, e.since);
    out += ",\"value\":";
    appendNumber(&out, e.value);
    out += ",\"threshold\":";
    appendNumber(&out, e.threshold);
    out += ",\"title\":";
    json::AppendString(&out, e.title);
    out += '}';
  }
  out += ']';
  return http::JSONReply(out);
}

http::Response firing(alerts::Service& svc) {
  std::string out = "[";
  bool first = true;
  for (const alerts::StateRow& st : svc.engine().Firing()) {
    if (!first) out += ',';
    first = false;
    out += "{\"agent\":";
    json::AppendString(&out, st.agent);
    out += ",\"rule\":";
    json::AppendString(&out, st.rule);
    out += ",\"since\":";
    json::AppendInt(&out, st.since);
    out += ",\"value\":";
    appendNumber(&out, st.value);
    out += ",\"threshold\":";
    appendNumber(&out, st.threshold);
    out += '}';
  }
  out += ']';
  return http::JSONReply(out);
}

http::Response outbox(alerts::Service& svc, const http::Request& req) {
  Result<alerts::Store::OutboxState> st = svc.engine().store().Outbox(limitOf(req, 50, 500));
  if (!st.ok()) return http::ErrorReply(500, st.error().message());
  std::string out = "{\"pending\":";
  json::AppendInt(&out, st.value().pending);
  out += ",\"sent\":";
  json::AppendInt(&out, st.value().sent);
  out += ",\"failed\":";
  json::AppendInt(&out, st.value().failed);
  out += ",\"recent\":[";
  bool first = true;
  for (const alerts::OutboxRow& r : st.value().recent) {
    if (!first) out += ',';
    first = false;
    std::optional<delivery::Message> m = alerts::DecodeMessage(r.message);
    out += "{\"id\":";
    json::AppendInt(&out, r.id);
    out += ",\"channel_id\":";
    json::AppendInt(&out, r.channelID);
    out += ",\"agent\":";
    json::AppendString(&out, m ? m->agent : "");
    out += ",\"rule\":";
    json::AppendString(&out, m ? m->rule : "");
    out += ",\"title\":";
    json::AppendString(&out, m ? m->title : "");
    out += ",\"state\":";
    json::AppendString(&out, r.state);
    out += ",\"attempts\":";
    json::AppendInt(&out, r.attempts);
    out += ",\"created\":";
    json::AppendInt(&out, r.created);
    out += ",\"next_at\":";
    json::AppendInt(&out, r.nextAt);
    out += ",\"updated\":";
    json::AppendInt(&out, r.updated);
    out += ",\"detail\":";
    json::AppendString(&out, r.detail);
    out += '}';
  }
  out += "]}";
  return http::JSONReply(out);
}

}  // namespace

http::Handler AlertsHandler(alerts::Service& service) {
  return [&service](const http::Request& req) -> http::Response {
    // api, alerts, what, ...
    const std::vector<std::string_view> segs = handlers::pathSegments(req.path);
    if (segs.size() < 3) return notFound();
    const std::string_view what = segs[2];
    if (what == "rules") return rules(service, req, segs);
    if (what == "channels") return channels(service, req, segs);
    if (segs.size() != 3) return notFound();
    if (req.method != "GET") return badMethod();
    if (what == "recent") return recent(service, req);
    if (what == "firing") return firing(service);
    if (what == "outbox") return outbox(service, req);
    if (what == "kinds") {
      std::string out = "[";
      bool first = true;
      for (std::string_view k : delivery::Kinds()) {
        if (!first) out += ',';
        first = false;
        json::AppendString(&out, k);
      }
      out += ']';
      return http::JSONReply(out);
    }
    return notFound();
  };
}

}  // namespace tallowmarch::alertshandlers
