#include "server/handlers/metrics/metrics.h"

#include <charconv>
#include <chrono>
#include <string>
#include <utility>

#include "server/handlers/agents/path.h"
#include "server/handlers/metrics/metrics_internal.h"

namespace tallowmarch::history {

namespace {

constexpr size_t kHistorySegments = 4;  // api, agents, {id}, history
constexpr int64_t kDefaultWindowSec = 3600;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A present, well-formed bound replaces the default; anything else leaves it silently.
void applyBound(const http::Request& req, std::string_view key, int64_t* bound) {
  std::optional<std::string> raw = req.QueryValue(key);
  if (!raw || raw->empty()) return;
  if (std::optional<int64_t> v = parseInt64(*raw)) *bound = *v;
}

}  // namespace

std::optional<int64_t> parseInt64(std::string_view text) {
  // from_chars takes a "-" but no "+", and never blanks; strip the "+" ourselves and keep
  // the "-" so that the most negative value still parses.
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  std::string_view digits = text;
  if (!plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

http::Handler MetricsHistoryHandlerWithClock(db::DB& db, std::function<int64_t()> now) {
  return [&db, now = std::move(now)](const http::Request& req) -> http::Response {
    std::optional<std::string> id = agents::AgentIdentity(req.path, kHistorySegments);
    if (!id) return http::ErrorReply(400, "invalid path");

    int64_t t = now();
    int64_t from = t - kDefaultWindowSec;
    int64_t to = t;
    applyBound(req, "from", &from);
    applyBound(req, "to", &to);

    Result<std::optional<std::vector<models::HistoryRow>>> rows =
        db.GetMetricsHistory(*id, from, to);
    if (!rows.ok()) return http::ErrorReply(500, rows.error().message());
    Result<std::string> json = models::ToJSON(rows.value());
    if (!json.ok()) return http::ErrorReply(500, json.error().message());
    return http::JSONReply(json.value());
  };
}

http::Handler MetricsHistoryHandler(db::DB& db) {
  return MetricsHistoryHandlerWithClock(db, unixNow);
}

}  // namespace tallowmarch::history
