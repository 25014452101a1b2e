#include "server/handlers/metrics/batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "server/handlers/common/testing/handler_testing.h"
#include "server/handlers/metrics/metrics.h"

namespace tallowmarch::history {
namespace {

using handlertesting::ContentType;
using handlertesting::MakeRequest;
using handlertesting::TempDB;

constexpr int64_t kNow = 1'700'000'000;

class HistoryBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows of three agents, one of them with the characters a query must escape.
    for (const char* agent : {"a", "b", "odd, box 50%&+"}) {
      for (int64_t ts : {kNow - 30, kNow - 20, kNow - 10}) {
        tmp_.Exec(
            "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_total, "
            "hdd_used, hdd_total, uptime, network_rx) VALUES ('" +
            std::string(agent) + "', " + std::to_string(ts) + ", " + std::to_string(ts % 97) +
            ".25, 10, 20, 30, 40, " + std::to_string(ts - kNow + 100) + ", 5)");
      }
    }
  }

  static std::string body(http::Response resp) { return std::string(resp.Body()); }

  // What the one-agent endpoint answers, without its newline.
  std::string one(const std::string& id, int64_t from, int64_t to, const std::string& extra = "") {
    http::Response resp =
        single_(MakeRequest("GET", "/api/agents/" + id + "/history",
                            "from=" + std::to_string(from) + "&to=" + std::to_string(to) + extra));
    EXPECT_EQ(resp.status, 200);
    std::string text = body(resp);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  http::Response batch(const std::string& query) {
    return batch_(MakeRequest("GET", "/api/history", query));
  }

  TempDB tmp_;
  ManualClock clock_{kNow};
  http::Handler single_ = MetricsHistoryHandler(tmp_.db(), clock_);
  http::Handler batch_ = HistoryBatchHandler(tmp_.db());
};

TEST_F(HistoryBatchTest, EachReadAnswersWhatTheOneAgentEndpointAnswers) {
  const std::string f = std::to_string(kNow - 25), t = std::to_string(kNow);
  const std::string all = std::to_string(kNow - 100);
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"read=" + f + "," + t + ",a", {one("a", kNow - 25, kNow)}},
      // In query order, the same agent twice, an unknown agent (null), an empty window.
      {"read=" + all + "," + t + ",b&read=" + f + "," + t + ",a&read=" + f + "," + t +
           ",nobody&read=" + f + "," + t + ",b&read=" + t + "," + t + ",a",
       {one("b", kNow - 100, kNow), one("a", kNow - 25, kNow), "null", one("b", kNow - 25, kNow),
        "null"}},
      // The identity is everything after the second comma, escaped by the form rules.
      {"read=" + f + "," + t + ",odd%2C+box+50%25%26%2B", {one("odd, box 50%&+", kNow - 25, kNow)}},
      // The other parameters apply to every read; a bound beside the reads does not.
      {"columns=all&read=" + f + "," + t + ",a&from=0&read=" + all + "," + t + ",b",
       {one("a", kNow - 25, kNow, "&columns=all"), one("b", kNow - 100, kNow, "&columns=all")}},
      {"read=" + all + "," + t + ",a&points=2&stat=max",
       {one("a", kNow - 100, kNow, "&points=2&stat=max")}},
      {"read=%2B" + f + ",%2B" + t + ",a", {one("a", kNow - 25, kNow)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query: " + c.query);
    http::Response resp = batch(c.query);
    ASSERT_EQ(resp.status, 200) << resp.Body();
    EXPECT_EQ(ContentType(resp), "application/json");
    std::string want = "[";
    for (const std::string& w : c.want) want += (want.size() > 1 ? "," : "") + w;
    EXPECT_EQ(body(resp), want + "]\n");
  }
  EXPECT_NE(one("a", kNow - 25, kNow), "null");
}

TEST_F(HistoryBatchTest, MalformedReadsAndRefusedParametersAnswerTheWholeRequest) {
  std::string many;
  for (size_t i = 0; i <= kMaxBatchReads; ++i) many += "&read=1,2,a";
  struct Case {
    std::string query;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"read=", 400, "invalid read"},
      {"read=1,2", 400, "invalid read"},
      {"read=a,2,h", 400, "invalid read"},
      {"read=1,2.5,h", 400, "invalid read"},
      {"read=+1,2,h", 400, "invalid read"},  // an unescaped plus reads as a blank
      {"read=1,2,a&read=1,,a", 400, "invalid read"},
      {"read=1,2,a&columns=some", 400, "invalid columns"},
      {"read=1,2,a&points=0", 400, "invalid points"},
      {many.substr(1), 400, "too many reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query: " + c.query.substr(0, 60));
    http::Response resp = batch(c.query);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Body(), c.text + "\n");
  }
  // The most reads allowed are answered.
  http::Response resp = batch(many.substr(std::string("&read=1,2,a").size() + 1));
  EXPECT_EQ(resp.status, 200);

  // Answers past the reply's budget refuse the whole request instead of growing without end.
  const std::string read = "read=" + std::to_string(kNow - 100) + "," + std::to_string(kNow) + ",a";
  const size_t oneRead = one("a", kNow - 100, kNow).size();
  http::Handler small = HistoryBatchHandler(tmp_.db(), 2 * oneRead + 4);
  EXPECT_EQ(small(MakeRequest("GET", "/api/history", read + "&" + read)).status, 200);
  http::Response over = small(MakeRequest("GET", "/api/history", read + "&" + read + "&" + read));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Body(), "reply too large\n");
}

}  // namespace
}  // namespace tallowmarch::history
