#include "server/handlers/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "server/handlers/agents/handler_testing.h"
#include "server/handlers/metrics/metrics_internal.h"

namespace tallowmarch::history {
namespace {

using handlertesting::ContentType;
using handlertesting::MakeRequest;
using handlertesting::TempDB;

constexpr int64_t kNow = 1'700'000'000;

// The "ts" values of a history reply, in reply order; empty for null.
std::vector<int64_t> stamps(const std::string& body) {
  std::vector<int64_t> out;
  static const std::regex ts("\"ts\":(-?[0-9]+)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), ts); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoll((*it)[1].str()));
  }
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  // One row for agent at ts, the other columns as SQL literals.
  void insertRow(const std::string& agent, int64_t ts, const std::string& cpu = "1.5",
                 const std::string& memUsed = "10", const std::string& memTotal = "20",
                 const std::string& hddUsed = "30", const std::string& hddTotal = "40") {
    tmp_.Exec(
        "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_total, "
        "hdd_used, hdd_total) VALUES ('" +
        agent + "', " + std::to_string(ts) + ", " + cpu + ", " + memUsed + ", " + memTotal + ", " +
        hddUsed + ", " + hddTotal + ")");
  }

  http::Response get(const std::string& path, const std::string& query = "",
                     const std::string& method = "GET") {
    return handler_(MakeRequest(method, path, query));
  }

  TempDB tmp_;
  http::Handler handler_ = MetricsHistoryHandlerWithClock(tmp_.db(), [] { return kNow; });
};

TEST_F(HistoryTest, WindowFromQueryOrDefaults) {
  for (int64_t ts : {kNow - 3601, kNow - 3600, kNow - 1800, kNow, kNow + 1}) insertRow("h", ts);
  insertRow("other", kNow - 10);
  const std::string n = std::to_string(kNow);
  const std::string half = std::to_string(kNow - 1800);
  const std::vector<int64_t> lastHour = {kNow - 3600, kNow - 1800, kNow};

  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"", lastHour},
      {"from=" + half, {kNow - 1800, kNow}},
      {"to=" + half, {kNow - 3600, kNow - 1800}},  // from stays now - 3600, not to - 3600
      {"to=" + std::to_string(kNow - 4000), {}},
      {"from=" + n + "&to=" + std::to_string(kNow - 1), {}},
      {"from=" + n + "&to=" + n, {kNow}},
      {"from=abc", lastHour},
      {"from=", lastHour},
      {"from=1.5", lastHour},
      {"from=9223372036854775808", lastHour},
      {"from=-9223372036854775809", lastHour},
      {"from=0x10", lastHour},
      {"from=%20" + half, lastHour},
      {"from=+" + half, lastHour},  // an unescaped plus reads as a blank
      {"from=%2B" + half, {kNow - 1800, kNow}},
      {"from=-9223372036854775808", {kNow - 3601, kNow - 3600, kNow - 1800, kNow}},
      {"to=9223372036854775807", {kNow - 3600, kNow - 1800, kNow, kNow + 1}},
      {"from=" + half + "&from=abc", {kNow - 1800, kNow}},  // the first value counts
      {"to=abc&from=" + half, {kNow - 1800, kNow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query: " + c.query);
    http::Response resp = get("/api/agents/h/history", c.query);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(ContentType(resp), "application/json");
    EXPECT_EQ(stamps(resp.body), c.want) << resp.body;
    if (c.want.empty()) {
      EXPECT_EQ(resp.body, "null\n");
    }
  }
}

TEST_F(HistoryTest, RowsCarryAllSixKeysSortedWithNullsKeptApartFromZero) {
  insertRow("h", kNow - 20, "12.5", "100", "200", "NULL", "0");
  insertRow("h", kNow - 10, "NULL", "0", "NULL", "7", "NULL");
  insertRow("h", kNow - 5, "100", "NULL", "NULL", "NULL", "NULL");
  http::Response resp = get("/api/agents/h/history");
  ASSERT_EQ(resp.status, 200);
  const std::string t1 = std::to_string(kNow - 20), t2 = std::to_string(kNow - 10),
                    t3 = std::to_string(kNow - 5);
  EXPECT_EQ(resp.body,
            "[{\"cpu_percent\":12.5,\"hdd_total\":0,\"hdd_used\":null,\"memory_total\":200,"
            "\"memory_used\":100,\"ts\":" +
                t1 +
                "},"
                "{\"cpu_percent\":null,\"hdd_total\":null,\"hdd_used\":7,\"memory_total\":null,"
                "\"memory_used\":0,\"ts\":" +
                t2 +
                "},"
                "{\"cpu_percent\":100,\"hdd_total\":null,\"hdd_used\":null,\"memory_total\":null,"
                "\"memory_used\":null,\"ts\":" +
                t3 + "}]\n");
}

TEST_F(HistoryTest, EveryMethodReadsAndUnknownAgentIsNull) {
  insertRow("h", kNow - 1);
  for (const char* method : {"GET", "POST", "DELETE", "get"}) {
    http::Response resp = get("/api/agents/h/history", "", method);
    EXPECT_EQ(resp.status, 200) << method;
    EXPECT_EQ(stamps(resp.body), std::vector<int64_t>{kNow - 1}) << method;
  }
  EXPECT_EQ(tmp_.QueryInt("SELECT count(*) FROM metrics"), 1);
  EXPECT_EQ(get("/api/agents/nobody/history").body, "null\n");
  // Segments after the identity are not examined.
  EXPECT_EQ(stamps(get("/api/agents/h/x/history").body), std::vector<int64_t>{kNow - 1});
}

TEST_F(HistoryTest, PathAndStorageFailures) {
  http::Response bad = get("/api/agents/history");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid path\n");
  EXPECT_EQ(ContentType(bad), "text/plain; charset=utf-8");

  tmp_.Exec("DROP TABLE metrics");
  http::Response failed = get("/api/agents/h/history");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(failed.body.find("no such table"), std::string::npos) << failed.body;
}

TEST_F(HistoryTest, ProductHandlerUsesTheClock) {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  insertRow("h", now - 60);
  insertRow("h", now - 7200);
  http::Response resp =
      MetricsHistoryHandler(tmp_.db())(MakeRequest("GET", "/api/agents/h/history"));
  EXPECT_EQ(stamps(resp.body), std::vector<int64_t>{now - 60}) << resp.body;
}

TEST(ParseInt64Test, SignedDecimalOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"+9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseInt64(text), want) << "text: \"" << text << "\"";
  }
}

}  // namespace
}  // namespace tallowmarch::history
