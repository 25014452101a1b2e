#include "server/handlers/metrics/metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/text.h"
#include "platform/json/json.h"
#include "server/handlers/common/path.h"
#include "server/handlers/metrics/huge_pages.h"
#include "server/handlers/metrics/metrics_internal.h"
#include "server/handlers/metrics/selection.h"

namespace tallowmarch::history {

namespace {

constexpr size_t kHistorySegments = 4;  // api, agents, {id}, history
constexpr int64_t kDefaultWindowSec = 3600;
constexpr int64_t kMaxPoints = 10000;

// A present, well-formed bound replaces the default; anything else leaves it silently.
void applyBound(const http::Request& req, std::string_view key, int64_t* bound) {
  std::optional<std::string> raw = req.QueryValue(key);
  if (!raw || raw->empty()) return;
  if (std::optional<int64_t> v = parseInt64(*raw)) *bound = *v;
}

// What columns=all gives: the measurements the history held when the parameter came. Those
// added to the storage since are read by name (columns=load1,...), so that a client of
// columns=all gets the reply it always got.
constexpr std::string_view kAllKeys[] = {
    "cpu_percent", "hdd_free",   "hdd_total",   "hdd_used",    "memory_free",  "memory_total",
    "memory_used", "network_rx", "network_tx",  "smart_hours", "smart_passed", "smart_realloc",
    "smart_temp",  "smart_wear", "temperature", "ts",          "uptime"};

// The text written before each value of a row: the opening brace or a comma, and the
// quoted key with its colon. The keys never change, so they are escaped once. picked: the
// position of each written value among those the storage gives.
struct RowKeys {
  std::vector<std::string> prefixes;
  std::vector<size_t> picked;
};
const RowKeys& keyPrefixes(db::DB::HistoryColumns columns) {
  static const auto build = [](db::DB::HistoryColumns c) {
    RowKeys out;
    const std::span<const std::string_view> keys = db::DB::HistoryKeys(c);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (c == db::DB::HistoryColumns::kAll &&
          std::find(std::begin(kAllKeys), std::end(kAllKeys), keys[i]) == std::end(kAllKeys)) {
        continue;
      }
      std::string p(out.prefixes.empty() ? "{" : ",");
      json::AppendString(&p, keys[i]);
      p.push_back(':');
      out.prefixes.push_back(std::move(p));
      out.picked.push_back(i);
    }
    return out;
  };
  static const RowKeys defaults = build(db::DB::HistoryColumns::kDefault);
  static const RowKeys all = build(db::DB::HistoryColumns::kAll);
  return columns == db::DB::HistoryColumns::kAll ? all : defaults;
}

// The texts of past history replies, kept for the next ones: a day of rows is megabytes,
// and a text allocated afresh for every read pays a page fault for every 4 KiB of it, about
// a fifth of the time its rows take to encode. A text is used again once its reply has gone.
class ReplyTexts {
 public:
  // An empty text: one kept whose reply is gone when there is one, with its room.
  std::shared_ptr<std::string> Take() {
    MutexLock lock(&mu_);
    for (const std::shared_ptr<std::string>& t : kept_) {
      // Only this class hands the kept texts out, and it holds one reference to each: a
      // count of one means no reply reads it any more, and it cannot rise meanwhile.
      if (t && t.use_count() == 1) {
        t->clear();
        return t;
      }
    }
    return std::make_shared<std::string>();
  }
  // Keeps text, when it is not too large, in place of one that no reply uses.
  void Keep(const std::shared_ptr<std::string>& text) {
    const bool small = text->capacity() <= kMaxKeptBytes;
    MutexLock lock(&mu_);
    for (std::shared_ptr<std::string>& t : kept_) {
      if (t == text) {
        if (!small) t.reset();
        return;
      }
    }
    if (!small) return;
    for (std::shared_ptr<std::string>& t : kept_) {
      if (!t || t.use_count() == 1) {
        t = text;
        return;
      }
    }
  }

 private:
  // A day of every column is some 6 MiB; the texts of larger windows go when sent.
  static constexpr size_t kMaxKeptBytes = size_t{8} << 20;
  static constexpr size_t kKept = 4;

  Mutex mu_;
  std::array<std::shared_ptr<std::string>, kKept> kept_ TM_GUARDED_BY(mu_);
};

ReplyTexts& replyTexts() {
  static ReplyTexts* texts = new ReplyTexts();
  return *texts;
}

// The length of a row without points as the last such reply of the same columns wrote it on
// average, 0 before the first: the room a read from memory asks for at once. One system's
// rows are much alike, where a guess from the keys alone (18 characters a value) took the
// room for a day of every column past the size of the texts kept for the next replies.
std::atomic<size_t>& rawRowText(db::DB::HistoryColumns columns) {
  static std::atomic<size_t> defaults{0}, all{0};
  return columns == db::DB::HistoryColumns::kAll ? all : defaults;
}

// Writes the reply array row by row as the storage steps over it: the same text the
// record writer gives for a list of rows, without building the rows. A day of history is
// some 100,000 values, so each is written straight into the reply's buffer.
class RowsWriter {
 public:
  // maxRows: how many rows the reply holds at most, when that is known (a read with points
  // gives one row a bucket at most).
  RowsWriter(db::DB::HistoryColumns columns, std::optional<int64_t> maxRows)
      : prefixes_(keyPrefixes(columns).prefixes),
        picked_(keyPrefixes(columns).picked),
        text_(replyTexts().Take()),
        out_(*text_),
        columns_(columns),
        raw_(!maxRows) {
    for (const std::string& prefix : prefixes_) rowText_ += prefix.size() + kTypicalValueText;
    // Sized from what the reply will hold: a read in points gets room for its rows at their
    // usual length (a bucket's reals take some 18 characters); any other read starts small
    // and doubles, unless the storage says how many rows it gives (Expect).
    size_t start = kSlack;
    if (maxRows) start = std::min(static_cast<size_t>(*maxRows) * rowText_ + kSlack, kMaxStart);
    ReserveOnHugePages(out_, start);
    out_.resize(start);
  }

  // Room for n rows at their usual length, before the first row: the storage knows how many
  // rows the read gives.
  void Expect(int64_t n) {
    if (used_ != 0 || n <= 0) return;
    size_t row = rawRowText(columns_).load(std::memory_order_relaxed);
    row = row == 0 ? rowText_ : row + row / 16;
    ReserveOnHugePages(out_, static_cast<size_t>(n) * row + kSlack);
  }

  void operator()(std::span<const models::SQLValue> values) {
    // The longest a value can be written is kMaxValueText; the prefixes hold the rest.
    size_t need = 2 + picked_.size() * kMaxValueText;
    for (const std::string& prefix : prefixes_) need += prefix.size();
    char* p = room(need);
    *p++ = used_ == 0 ? '[' : ',';
    for (size_t i = 0; i < picked_.size(); ++i) {
      const std::string& prefix = prefixes_[i];
      std::memcpy(p, prefix.data(), prefix.size());
      p += prefix.size();
      const models::SQLValue& v = values[picked_[i]];
      if (const int64_t* n = std::get_if<int64_t>(&v)) {
        p = std::to_chars(p, p + kMaxValueText, *n).ptr;
      } else if (const double* d = std::get_if<double>(&v)) {
        if (char* end = WriteRealFast(p, p + kMaxValueText, *d)) {
          p = end;
          continue;
        }
        scratch_.clear();
        if (Status st = json::AppendFloat(&scratch_, *d); !st.ok()) {
          if (!error_) error_ = st.error();
          scratch_ = "null";
        }
        std::memcpy(p, scratch_.data(), scratch_.size());
        p += scratch_.size();
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
    }
    *p++ = '}';
    used_ = static_cast<size_t>(p - out_.data());
    ++rows_;
  }

  // The whole JSON text with its newline, or the first value that could not be written.
  Result<std::shared_ptr<const std::string>> Finish() && {
    if (error_) return *error_;
    if (used_ == 0) {
      out_.assign("null\n");
    } else {
      char* p = room(2);
      p[0] = ']';
      p[1] = '\n';
      out_.resize(used_ + 2);
      if (raw_) rawRowText(columns_).store((used_ + rows_ - 1) / rows_, std::memory_order_relaxed);
    }
    replyTexts().Keep(text_);
    return std::shared_ptr<const std::string>(std::move(text_));
  }

 private:
  static constexpr size_t kMaxStart = size_t{16} << 20;
  static constexpr size_t kSlack = 4096;
  // The text's size grows in steps of this within its room: each step writes zeros that the
  // rows then overwrite, so the steps stay short of the whole room.
  static constexpr size_t kGrowStep = size_t{1} << 20;
  static constexpr size_t kTypicalValueText = 18;
  // An integer takes at most 20 characters, a finite real in the shortest form that reads
  // back at most 25 ("-0.0000012345678901234567", "-1.2345678901234567e-308").
  static constexpr size_t kMaxValueText = 32;

  // The end of the text written so far, with at least n bytes of room after it.
  char* room(size_t n) {
    if (out_.size() - used_ < n) {
      if (out_.capacity() - used_ < n) {
        ReserveOnHugePages(out_, std::max(out_.capacity() * 2, used_ + n));
      }
      out_.resize(std::min(out_.capacity(), std::max(out_.size() + kGrowStep, used_ + n)));
    }
    return out_.data() + used_;
  }

  const std::vector<std::string>& prefixes_;
  const std::vector<size_t>& picked_;
  std::shared_ptr<std::string> text_;
  std::string& out_;  // *text_: the text is out_[0, used_); the rest is room
  size_t used_ = 0;
  const db::DB::HistoryColumns columns_;
  const bool raw_;  // no points: rows as stored
  size_t rows_ = 0;
  size_t rowText_ = 2;   // a row's usual length
  std::string scratch_;  // one real's text
  std::optional<Error> error_;
};

}  // namespace

char* WriteRealFast(char* first, char* last, double v) {
  // Below 2^53 every integer is a double of its own, so the shortest digits that read back
  // as v are the same in plain and in exponent form: plain notation written directly is the
  // text json::AppendFloat lays out from the exponent form. Outside that range (and for NaN
  // and the infinities) the caller takes the general path.
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  const double mag = std::fabs(v);
  if (!(mag == 0 || (mag >= 1e-6 && mag < kExactIntegers))) return nullptr;
  std::to_chars_result r = std::to_chars(first, last, v, std::chars_format::fixed);
  return r.ec == std::errc() ? r.ptr : nullptr;
}

std::optional<int64_t> parseInt64(std::string_view text) {
  return text::ParseSignedDecimal<int64_t>(text);
}

http::Handler MetricsHistoryHandler(db::DB& db, const Clock& clock) {
  return [&db, &clock](const http::Request& req) -> http::Response {
    std::optional<std::string> id = handlers::AgentIdentity(req.path, kHistorySegments);
    if (!id) return http::ErrorReply(400, "invalid path");

    int64_t t = clock.UnixNow();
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
    std::optional<Selection> selection;
    if (std::optional<std::string> columns = req.QueryValue("columns")) {
      if (*columns == "all") {
        q.columns = db::DB::HistoryColumns::kAll;
      } else {
        selection = ParseSelection(*columns);
        if (!selection) return http::ErrorReply(400, "invalid columns");
      }
    }

    if (std::optional<std::string> stat = req.QueryValue("stat")) {
      if (*stat == "min") {
        q.stat = db::DB::HistoryStat::kMin;
      } else if (*stat == "max") {
        q.stat = db::DB::HistoryStat::kMax;
      } else if (*stat != "mean") {
        return http::ErrorReply(400, "invalid stat");
      }
    }

    if (selection) {
      Result<std::string> json = ReadSelection(db, *id, q, *selection);
      if (!json.ok()) return http::ErrorReply(500, json.error().message());
      return http::JSONReply(std::make_shared<const std::string>(std::move(json).value()));
    }

    RowsWriter writer(q.columns, q.points > 0 ? std::optional<int64_t>(q.points) : std::nullopt);
    Result<int64_t> rows =
        db.ScanMetricsHistory(*id, q, std::ref(writer), [&writer](int64_t n) { writer.Expect(n); });
    if (!rows.ok()) return http::ErrorReply(500, rows.error().message());
    Result<std::shared_ptr<const std::string>> json = std::move(writer).Finish();
    if (!json.ok()) return http::ErrorReply(500, json.error().message());
    return http::JSONReply(std::move(json).value());
  };
}

}  // namespace tallowmarch::history
