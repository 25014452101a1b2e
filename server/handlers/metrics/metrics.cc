#include "server/handlers/metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/json/json.h"
#include "server/handlers/agents/path.h"
#include "server/handlers/metrics/metrics_internal.h"

namespace tallowmarch::history {

namespace {

constexpr size_t kHistorySegments = 4;  // api, agents, {id}, history
constexpr int64_t kDefaultWindowSec = 3600;
constexpr int64_t kMaxPoints = 10000;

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

// The text written before each value of a row: the opening brace or a comma, and the
// quoted key with its colon. The keys never change, so they are escaped once.
const std::vector<std::string>& keyPrefixes(db::DB::HistoryColumns columns) {
  static const auto build = [](db::DB::HistoryColumns c) {
    std::vector<std::string> out;
    for (std::string_view key : db::DB::HistoryKeys(c)) {
      std::string p(out.empty() ? "{" : ",");
      json::AppendString(&p, key);
      p.push_back(':');
      out.push_back(std::move(p));
    }
    return out;
  };
  static const std::vector<std::string> defaults = build(db::DB::HistoryColumns::kDefault);
  static const std::vector<std::string> all = build(db::DB::HistoryColumns::kAll);
  return columns == db::DB::HistoryColumns::kAll ? all : defaults;
}

// Writes the reply array row by row as the storage steps over it: the same text the
// record writer gives for a list of rows, without building the rows.
class RowsWriter {
 public:
  explicit RowsWriter(db::DB::HistoryColumns columns)
      : prefixes_(keyPrefixes(columns)), sizeHint_(lastSize(columns)) {
    // Dashboards ask for the same windows again and again: starting at the size of this
    // thread's last reply spares the copies and page faults of growing a large text.
    out_.reserve(sizeHint_);
  }

  void operator()(std::span<const models::SQLValue> values) {
    out_.push_back(out_.empty() ? '[' : ',');
    for (size_t i = 0; i < values.size(); ++i) {
      out_.append(prefixes_[i]);
      const models::SQLValue& v = values[i];
      if (const int64_t* n = std::get_if<int64_t>(&v)) {
        json::AppendInt(&out_, *n);
      } else if (const double* d = std::get_if<double>(&v)) {
        if (Status st = json::AppendFloat(&out_, *d); !st.ok()) {
          if (!error_) error_ = st.error();
          out_.append("null");
        }
      } else {
        out_.append("null");
      }
    }
    out_.push_back('}');
  }

  // The whole JSON text with its newline, or the first value that could not be written.
  Result<std::string> Finish() && {
    if (error_) return *error_;
    if (out_.empty()) return std::string("null\n");
    out_.append("]\n");
    sizeHint_ = std::min(out_.size(), kMaxSizeHint);
    return std::move(out_);
  }

 private:
  static constexpr size_t kMaxSizeHint = size_t{16} << 20;

  static size_t& lastSize(db::DB::HistoryColumns columns) {
    thread_local size_t sizes[2] = {0, 0};
    return sizes[columns == db::DB::HistoryColumns::kAll ? 1 : 0];
  }

  const std::vector<std::string>& prefixes_;
  size_t& sizeHint_;  // this thread's last reply size for these columns
  std::string out_;
  std::optional<Error> error_;
};

}  // namespace

std::optional<int64_t> parseInt64(std::string_view text) {
  return text::ParseSignedDecimal<int64_t>(text);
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

    db::DB::HistoryQuery q{from, to, db::DB::HistoryColumns::kDefault, 0};
    if (std::optional<std::string> points = req.QueryValue("points")) {
      std::optional<int64_t> n = parseInt64(*points);
      if (!n || *n < 1 || *n > kMaxPoints) return http::ErrorReply(400, "invalid points");
      q.points = *n;
    }
    if (std::optional<std::string> columns = req.QueryValue("columns")) {
      if (*columns != "all") return http::ErrorReply(400, "invalid columns");
      q.columns = db::DB::HistoryColumns::kAll;
    }

    RowsWriter writer(q.columns);
    Result<int64_t> rows = db.ScanMetricsHistory(*id, q, std::ref(writer));
    if (!rows.ok()) return http::ErrorReply(500, rows.error().message());
    Result<std::string> json = std::move(writer).Finish();
    if (!json.ok()) return http::ErrorReply(500, json.error().message());
    http::Response resp = http::JSONReply("");
    resp.body = std::move(json).value();
    return resp;
  };
}

http::Handler MetricsHistoryHandler(db::DB& db) {
  return MetricsHistoryHandlerWithClock(db, unixNow);
}

}  // namespace tallowmarch::history
