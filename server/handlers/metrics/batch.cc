#include "server/handlers/metrics/batch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/handlers/metrics/metrics.h"
#include "server/handlers/metrics/metrics_internal.h"

namespace tallowmarch::history {

namespace {

struct Read {
  std::string from, to, id;
};

// "<from>,<to>,<id>" with both bounds well formed; nullopt otherwise.
std::optional<Read> parseRead(const std::string& text) {
  size_t a = text.find(',');
  if (a == std::string::npos) return std::nullopt;
  size_t b = text.find(',', a + 1);
  if (b == std::string::npos) return std::nullopt;
  Read r{text.substr(0, a), text.substr(a + 1, b - a - 1), text.substr(b + 1)};
  if (!parseInt64(r.from) || !parseInt64(r.to)) return std::nullopt;
  // Written into a query again, where a "+" would read as a blank.
  for (std::string* bound : {&r.from, &r.to}) {
    if (bound->front() == '+') bound->replace(0, 1, "%2B");
  }
  return r;
}

}  // namespace

http::Handler HistoryBatchHandler(db::DB& db, size_t maxReplyBytes) {
  return
      [one = MetricsHistoryHandler(db), maxReplyBytes](const http::Request& req) -> http::Response {
        // The reads, and the other parameters as sent, given to every read.
        std::vector<Read> reads;
        std::string shared;
        std::string_view rest = req.rawQuery;
        while (!rest.empty()) {
          size_t amp = rest.find('&');
          std::string_view pair = rest.substr(0, amp);
          rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
          if (pair.empty()) continue;
          http::Request probe;
          probe.rawQuery = std::string(pair);
          if (std::optional<std::string> value = probe.QueryValue("read")) {
            if (reads.size() == kMaxBatchReads) return http::ErrorReply(400, "too many reads");
            std::optional<Read> r = parseRead(*value);
            if (!r) return http::ErrorReply(400, "invalid read");
            reads.push_back(std::move(*r));
          } else {
            shared.append("&").append(pair);
          }
        }

        std::string body = "[";
        for (const Read& r : reads) {
          http::Request sub;
          sub.method = "GET";
          sub.path = "/api/agents/" + r.id + "/history";
          // The read's own bounds come first, so they win over any sent beside the reads.
          sub.rawQuery = "from=" + r.from + "&to=" + r.to + shared;
          http::Response resp = one(sub);
          if (resp.status != 200) return resp;
          std::string_view text = resp.Body();
          while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
          if (body.size() + text.size() + 3 > maxReplyBytes) {
            return http::ErrorReply(413, "reply too large");
          }
          if (body.size() > 1) body.push_back(',');
          body.append(text);
        }
        body.append("]\n");
        return http::JSONReply(std::make_shared<const std::string>(std::move(body)));
      };
}

}  // namespace tallowmarch::history
