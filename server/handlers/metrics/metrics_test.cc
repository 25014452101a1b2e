#include "server/handlers/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/json/json.h"
#include "server/handlers/common/testing/handler_testing.h"
#include "server/handlers/metrics/metrics_internal.h"
#include "server/models/models.h"

namespace tallowmarch::history {
namespace {

using handlertesting::ContentType;
using handlertesting::MakeRequest;
using handlertesting::TempDB;

// With this clock the default window is [1699996400, 1700000000].
constexpr int64_t kNow = 1'700'000'000;

// The "ts" values of a history reply, in reply order; empty for null.
std::vector<int64_t> stamps(const std::string& body) {
  std::vector<int64_t> out;
  // The quote before ts keeps longer keys that merely end in those letters from matching, and the
  // optional minus admits times before 1970. Being static, the pattern is compiled once, on the
  // first call.
  static const std::regex ts("\"ts\":(-?[0-9]+)");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), ts); it != std::sregex_iterator();
       ++it) {
    // Group 1 is the number without its key; stoll covers the whole signed 64-bit range.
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
    // The arguments go into the statement unquoted, which is how callers pass NULL or 1e999. Only
    // the agent is put in quotes, so it must not contain a quote itself. Columns not named here
    // stay NULL.
    tmp_.Exec(
        "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_total, "
        "hdd_used, hdd_total) VALUES ('" +
        agent + "', " + std::to_string(ts) + ", " + cpu + ", " + memUsed + ", " + memTotal + ", " +
        hddUsed + ", " + hddTotal + ")");
  }

  http::Response get(const std::string& path, const std::string& query = "",
                     const std::string& method = "GET") {
    // The handler is called in-process, with no server or socket between. The copy made below
    // detaches the text from the reply's shared one, so a test about the reuse of that shared text
    // has to call handler_ itself.
    http::Response resp = handler_(MakeRequest(method, path, query));
    // The tests read the text where either form of body puts it.
    if (resp.shared) resp.body = std::string(resp.Body());
    return resp;
  }

  TempDB tmp_;
  ManualClock clock_{kNow};
  http::Handler handler_ = MetricsHistoryHandler(tmp_.db(), clock_);
};

// Checks how each bound is chosen, independently of the other: a bound that is missing or does not
// parse takes its default while the other keeps the value given.
TEST_F(HistoryTest, WindowFromQueryOrDefaults) {
  // The first and last rows lie one second outside the default window and the second and fourth
  // exactly on its ends, so an off-by-one at either end changes the result.
  for (int64_t ts : {kNow - 3601, kNow - 3600, kNow - 1800, kNow, kNow + 1}) insertRow("h", ts);
  // Inside the window but stored for another agent, so it would show up in nearly every case if
  // the identity were ignored.
  insertRow("other", kNow - 10);
  const std::string n = std::to_string(kNow);
  const std::string half = std::to_string(kNow - 1800);
  const std::vector<int64_t> lastHour = {kNow - 3600, kNow - 1800, kNow};

  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  // A window whose end precedes its start is no error: "to" at now - 4000 with the default "from"
  // of now - 3600 simply selects nothing. The two values just past the 64-bit limits fall back to
  // the default, while the limits themselves are accepted and open the window on that side.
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
    // stamps gives an empty list for an empty array too, so the text itself is compared to tell
    // null from [].
    if (c.want.empty()) {
      EXPECT_EQ(resp.body, "null\n");
    }
  }
}

// Compares the complete text, which pins the key order, the closing newline and the way each value
// is written.
TEST_F(HistoryTest, RowsCarryAllSixKeysSortedWithNullsKeptApartFromZero) {
  // Zero and NULL appear in the same columns across these rows: hdd_total is 0 here and NULL in
  // the next, memory_used is 0 in the next and NULL in the last. A reader that turns NULL into 0
  // would fail.
  insertRow("h", kNow - 20, "12.5", "100", "200", "NULL", "0");
  insertRow("h", kNow - 10, "NULL", "0", "NULL", "7", "NULL");
  insertRow("h", kNow - 5, "100", "NULL", "NULL", "NULL", "NULL");
  http::Response resp = get("/api/agents/h/history");
  ASSERT_EQ(resp.status, 200);
  const std::string t1 = std::to_string(kNow - 20), t2 = std::to_string(kNow - 10),
                    t3 = std::to_string(kNow - 5);
  // A whole cpu_percent is written without a fraction, 100 and not 100.0, while 12.5 keeps its
  // own.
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
  // The lower-case "get" shows that the method text is not examined at all.
  for (const char* method : {"GET", "POST", "DELETE", "get"}) {
    http::Response resp = get("/api/agents/h/history", "", method);
    EXPECT_EQ(resp.status, 200) << method;
    EXPECT_EQ(stamps(resp.body), std::vector<int64_t>{kNow - 1}) << method;
  }
  // Still one row after POST and DELETE, so neither of them added or removed anything.
  EXPECT_EQ(tmp_.QueryInt("SELECT count(*) FROM metrics"), 1);
  EXPECT_EQ(get("/api/agents/nobody/history").body, "null\n");
  // Segments after the identity are not examined.
  EXPECT_EQ(stamps(get("/api/agents/h/x/history").body), std::vector<int64_t>{kNow - 1});
}

TEST_F(HistoryTest, PathAndStorageFailures) {
  // Three segments, one fewer than the handler needs.
  http::Response bad = get("/api/agents/history");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "invalid path\n");
  EXPECT_EQ(ContentType(bad), "text/plain; charset=utf-8");

  // Without the table the query fails although the request is well formed, which leads to the 500
  // branch.
  tmp_.Exec("DROP TABLE metrics");
  http::Response failed = get("/api/agents/h/history");
  EXPECT_EQ(failed.status, 500);
  // Only a part of the storage error is matched, so the words around it may vary.
  EXPECT_NE(failed.body.find("no such table"), std::string::npos) << failed.body;
}

TEST_F(HistoryTest, ProductHandlerUsesTheClock) {
  // Read before the handler reads its own clock, so the handler's time is equal or slightly later.
  // The first row has 3540 seconds to spare before it leaves the window, and the second is outside
  // it however long the test takes.
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  insertRow("h", now - 60);
  insertRow("h", now - 7200);
  http::Response resp =
      MetricsHistoryHandler(tmp_.db())(MakeRequest("GET", "/api/agents/h/history"));
  EXPECT_EQ(stamps(std::string(resp.Body())), std::vector<int64_t>{now - 60}) << resp.Body();
}

TEST_F(HistoryTest, RepliesStillBeingSentKeepTheirText) {
  // Reply texts are used again once sent: a reply still held (on its way out) must not be
  // written over by the replies made meanwhile, and a text comes back whole for the next.
  for (int64_t ts = 1000; ts < 1100; ++ts) insertRow("h", ts);
  insertRow("g", 1000, "2.5");
  // Returns the reply untouched. get would copy the text out at once and so hide a later
  // overwrite.
  auto raw = [&](const std::string& query) {
    return handler_(MakeRequest("GET", "/api/agents/h/history", query));
  };
  std::vector<http::Response> held;
  std::vector<std::string> texts;
  // Reply i covers 10 * i + 1 rows, from 1 up to 71, so the held texts differ in length and
  // content and a mix-up between them is visible.
  for (int i = 0; i < 8; ++i) {
    held.push_back(raw("from=1000&to=" + std::to_string(1000 + i * 10)));
    // An independent copy taken while the reply is fresh, to compare with after the other replies
    // have been made.
    texts.emplace_back(held.back().Body());
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i].Body(), texts[i]) << i;
    EXPECT_EQ(stamps(texts[i]).size(), i * 10 + 1) << i;
  }
  // Releasing all eight replies makes their texts available for reuse. The next replies are
  // shorter than most of these, so bytes left over from an earlier use would show at their end.
  held.clear();
  const std::string g =
      "[{\"cpu_percent\":2.5,\"hdd_total\":40,\"hdd_used\":30,"
      "\"memory_total\":20,\"memory_used\":10,\"ts\":1000}]\n";
  // Each temporary reply is destroyed at the end of its statement, so every round can take up the
  // text that the round before gave back.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(handler_(MakeRequest("GET", "/api/agents/g/history", "from=1000&to=1000")).Body(), g);
  }
  // The null reply must come out whole after the reuse as well.
  EXPECT_EQ(raw("from=2000&to=3000").Body(), "null\n");
}

TEST_F(HistoryTest, LargeRepliesAreTheRecordWritersTextFromTheFileAndFromMemory) {
  // Some 60,000 rows (a reply of several MiB, past the steps its text grows by and past the
  // size asked for on huge pages), with reals, NULLs and integers of every length, beside
  // another agent's rows.
  tmp_.Exec(
      "WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 119999) "
      "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_total, hdd_used, "
      "hdd_total) SELECT CASE WHEN x % 2 = 0 THEN 'h' ELSE 'g' END, 1000000 + x / 2, "
      "CASE WHEN x % 14 = 0 THEN NULL ELSE x / 7.0 END, x * 1048573, "
      "CASE WHEN x % 6 = 0 THEN NULL ELSE 17179869184 END, -x, x % 10 FROM n");
  auto expected = [&](int64_t from, int64_t to) {
    Result<std::optional<std::vector<models::HistoryRow>>> rows =
        tmp_.db().GetMetricsHistory("h", from, to);
    EXPECT_TRUE(rows.ok());
    Result<std::string> text = models::ToJSON(rows.value());
    EXPECT_TRUE(text.ok());
    return text.value() + "\n";
  };
  const std::string whole = expected(1000000, 2000000);
  ASSERT_GT(whole.size(), size_t{5} << 20);
  // The first read loads the agent into memory, the next ones are served from there with
  // the room for their rows made at once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("/api/agents/h/history", "from=1000000&to=2000000").body, whole) << i;
  }
  EXPECT_EQ(get("/api/agents/h/history", "from=1020000&to=2000000").body,
            expected(1020000, 2000000));
  EXPECT_EQ(get("/api/agents/h/history", "from=1000000&to=1000000").body,
            expected(1000000, 1000000));
  // A read in points right after, in a text that held a large reply.
  const std::string points = get("/api/agents/h/history", "from=1000000&to=1059999&points=10").body;
  EXPECT_EQ(stamps(points).size(), 10u);
  EXPECT_EQ(get("/api/agents/h/history", "from=1000000&to=1059999").body, whole);
}

// The insert names the columns in a different order from the sorted keys of the reply, so values
// must be matched by name: memory_used, memory_free and memory_total are stored as 1, 2, 3 and
// come back as 2, 3, 1.
TEST_F(HistoryTest, ColumnsAllAddsEveryStoredMeasurementWithKeysSorted) {
  tmp_.Exec(
      "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used, memory_free, memory_total, "
      "hdd_used, hdd_free, hdd_total, uptime, network_rx, network_tx, temperature, smart_passed, "
      "smart_temp, smart_realloc, smart_hours, smart_wear) VALUES "
      "('h', 1000, 12.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 41.25, 1, 40, 0, 1000, 3), "
      "('h', 1001, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL)");
  http::Response resp = get("/api/agents/h/history", "from=1000&to=1001&columns=all");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(ContentType(resp), "application/json");
  EXPECT_EQ(resp.body,
            "[{\"cpu_percent\":12.5,\"hdd_free\":5,\"hdd_total\":6,\"hdd_used\":4,"
            "\"memory_free\":2,\"memory_total\":3,\"memory_used\":1,\"network_rx\":8,"
            "\"network_tx\":9,\"smart_hours\":1000,\"smart_passed\":1,\"smart_realloc\":0,"
            "\"smart_temp\":40,\"smart_wear\":3,\"temperature\":41.25,\"ts\":1000,\"uptime\":7},"
            "{\"cpu_percent\":null,\"hdd_free\":null,\"hdd_total\":null,\"hdd_used\":null,"
            "\"memory_free\":null,\"memory_total\":null,\"memory_used\":null,\"network_rx\":null,"
            "\"network_tx\":null,\"smart_hours\":null,\"smart_passed\":null,"
            "\"smart_realloc\":null,\"smart_temp\":null,\"smart_wear\":null,"
            "\"temperature\":null,\"ts\":1001,\"uptime\":null}]\n");
  // Without the parameter the same rows keep their six members.
  EXPECT_EQ(get("/api/agents/h/history", "from=1000&to=1000").body,
            "[{\"cpu_percent\":12.5,\"hdd_total\":6,\"hdd_used\":4,\"memory_total\":3,"
            "\"memory_used\":1,\"ts\":1000}]\n");
  // An empty window gives null with the wider set of columns too.
  EXPECT_EQ(get("/api/agents/h/history", "from=5&to=6&columns=all").body, "null\n");
}

// Checks bucket widths, bucket starts and means by exact text. The long fractions are what double
// arithmetic yields, such as 0.15000000000000002 for (0.1 + 0.2) / 2, so summing in another order
// or precision can change the last digits.
TEST_F(HistoryTest, PointsAverageEqualBucketsFromTheWindowStart) {
  // ts, cpu_percent, memory_used (the other three columns stay null).
  tmp_.Exec(
      "INSERT INTO metrics (agent_id, ts, cpu_percent, memory_used) VALUES "
      "('h', 0, 1.5, 2), ('h', 3, 2.5, 3), ('h', 4, NULL, 4), ('h', 9, 0.1, NULL), "
      "('h', 9, 0.2, NULL), ('h', 10, 7, 7), ('h', 99, 1, 1), ('h', 100, 5, 5)");
  struct Case {
    std::string query;
    std::string body;
  };
  // The members of one averaged row whose three disk and memory-total values are null.
  auto row = [](const std::string& cpu, const std::string& mem, const std::string& ts) {
    return "{\"cpu_percent\":" + cpu + ",\"hdd_total\":null,\"hdd_used\":null," +
           "\"memory_total\":null,\"memory_used\":" + mem + ",\"ts\":" + ts + "}";
  };
  // In the first case w = ceil(100 / 10) = 10 and the bucket at 0 holds five rows. Its cpu_percent
  // is (1.5 + 2.5 + 0.1 + 0.2) / 4 = 1.075 and its memory_used (2 + 3 + 4) / 3 = 3: a null counts
  // neither in the sum nor in the divisor. The whole-range cases have widths of 2^64 and 2^63
  // seconds; with two buckets the second starts at exactly 0 and holds every row, and the empty
  // first one is left out.
  const Case cases[] = {
      // 100 seconds in 10 buckets of 10: rows 0..9 average, 10 alone, 99 alone, 100 outside.
      {"from=0&to=99&points=10", "[" + row("1.075", "3", "0") + "," + row("7", "7", "10") + "," +
                                     row("1", "1", "90") + "]\n"},
      // 10 seconds in 3 buckets: width 4, the last one clipped by the window.
      {"from=0&to=9&points=3", "[" + row("2", "2.5", "0") + "," + row("null", "4", "4") + "," +
                                   row("0.15000000000000002", "null", "8") + "]\n"},
      // A window shorter than the points: one bucket per second, empty seconds left out.
      {"from=0&to=4&points=100", "[" + row("1.5", "2", "0") + "," + row("2.5", "3", "3") + "," +
                                     row("null", "4", "4") + "]\n"},
      // One bucket: the mean of the window, stamped at its start.
      {"from=-5&to=10&points=1", "[" + row("2.2600000000000002", "4", "-5") + "]\n"},
      // The bucket start counts from "from", not from zero.
      {"from=2&to=11&points=2",
       "[" + row("2.5", "3.5", "2") + "," + row("2.433333333333333", "7", "7") + "]\n"},
      {"from=20&to=98&points=10", "null\n"},
      {"from=10&to=9&points=10", "null\n"},
      // The whole signed range: bucket widths beyond 63 bits, starts still exact.
      {"from=-9223372036854775808&to=9223372036854775807&points=1",
       "[" + row("2.4714285714285715", "3.6666666666666665", "-9223372036854775808") + "]\n"},
      {"from=-9223372036854775808&to=9223372036854775807&points=2",
       "[" + row("2.4714285714285715", "3.6666666666666665", "0") + "]\n"},
      {"from=0&to=99&points=10000", "[" + row("1.5", "2", "0") + "," + row("2.5", "3", "3") + "," +
                                        row("null", "4", "4") + "," +
                                        row("0.15000000000000002", "null", "9") + "," +
                                        row("7", "7", "10") + "," + row("1", "1", "99") + "]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query: " + c.query);
    http::Response resp = get("/api/agents/h/history", c.query);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(ContentType(resp), "application/json");
    EXPECT_EQ(resp.body, c.body);
  }

  // With every column: an all-null column stays null, smart_passed averages to a share.
  tmp_.Exec(
      "INSERT INTO metrics (agent_id, ts, smart_passed, uptime) VALUES "
      "('d', 0, 1, 4), ('d', 1, 0, 4), ('d', 2, 1, 5)");
  http::Response all = get("/api/agents/d/history", "from=0&to=59&points=1&columns=all");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.body,
            "[{\"cpu_percent\":null,\"hdd_free\":null,\"hdd_total\":null,\"hdd_used\":null,"
            "\"memory_free\":null,\"memory_total\":null,\"memory_used\":null,"
            "\"network_rx\":null,\"network_tx\":null,\"smart_hours\":null,"
            "\"smart_passed\":0.6666666666666666,\"smart_realloc\":null,\"smart_temp\":null,"
            "\"smart_wear\":null,\"temperature\":null,\"ts\":0,\"uptime\":4.333333333333333}]\n");
}

TEST_F(HistoryTest, BadPointsOrColumnsAnswer400) {
  insertRow("h", kNow - 1);
  struct Case {
    std::string query;
    int status;
    std::string body;  // a prefix of the reply body
  };
  const Case cases[] = {
      {"points=0", 400, "invalid points\n"},
      {"points=-1", 400, "invalid points\n"},
      {"points=10001", 400, "invalid points\n"},
      {"points=abc", 400, "invalid points\n"},
      {"points=", 400, "invalid points\n"},
      {"points=1.5", 400, "invalid points\n"},
      {"points=99999999999999999999", 400, "invalid points\n"},
      {"points=10&points=0", 200, "[{"},  // the first value counts
      {"points=0&points=10", 400, "invalid points\n"},
      {"points=1", 200, "[{"},
      {"points=10000", 200, "[{"},
      {"points=%2B7", 200, "[{"},
      {"columns=ALL", 400, "invalid columns\n"},
      {"columns=", 400, "invalid columns\n"},
      {"columns=default", 400, "invalid columns\n"},
      {"columns=all", 200, "[{\"cpu_percent\":1.5,\"hdd_free\":null,"},
      {"columns=all&points=0", 400, "invalid points\n"},
      {"from=abc&columns=all&points=5", 200, "[{\"cpu_percent\":1.5,\"hdd_free\":null,"},
      {"columns=cpu_percent,,disks", 400, "invalid columns\n"},
      {"columns=cpu_percent,", 400, "invalid columns\n"},
      {"columns=disk", 400, "invalid columns\n"},
      {"columns=all,bogus", 400, "invalid columns\n"},
      {"columns=hdd_used,ts,hdd_used", 200, "[{\"hdd_used\":30,\"ts\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("query: " + c.query);
    http::Response resp = get("/api/agents/h/history", c.query);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    EXPECT_EQ(resp.body.substr(0, c.body.size()), c.body);
    if (c.status == 400) {
      EXPECT_EQ(ContentType(resp), "text/plain; charset=utf-8");
    }
  }
  // The path is checked first.
  EXPECT_EQ(get("/api/agents/history", "points=0").body, "invalid path\n");
}

TEST_F(HistoryTest, ColumnListsGiveTheNamedMembersAndTheGroupsOfEachReport) {
  auto report = [](int64_t i) {
    models::AgentMetrics m;
    m.Hostname = "h";
    m.CPUPercent = static_cast<double>(i);
    if (i == 2) {
      m.Load = models::LoadAverage{0.5, 0.25, 2};
      m.Swap = models::SwapMetrics{64, 128};
    }
    m.Disks = std::vector<models::DiskMetrics>{{"/srv", "/dev/sdb1", "xfs", 10 + i, 90 - i, 100},
                                               {"/", "/dev/sda1", "ext4", 1, 2, 3}};
    if (i != 1) m.Interfaces = std::vector<models::InterfaceMetrics>{{"eth0", 100 * i, 7}};
    m.Containers = std::vector<models::ContainerMetrics>{
        {"0123456789ab", "web", "docker", 0.5, 1024, std::nullopt, std::nullopt}};
    return m;
  };
  const std::vector<models::AgentMetrics> reports = {report(0), report(1), report(2)};
  std::vector<db::DB::ReportWrite> writes;
  for (size_t i = 0; i < reports.size(); ++i) {
    writes.push_back({&reports[i], kNow - 30 + static_cast<int64_t>(i) * 10});
  }
  for (const db::DB::ReportStatus& st : tmp_.db().RecordReports(writes)) {
    ASSERT_TRUE(st.insert.ok());
  }
  const std::string t0 = std::to_string(kNow - 30), t1 = std::to_string(kNow - 20),
                    t2 = std::to_string(kNow - 10);
  EXPECT_EQ(get("/api/agents/h/history", "columns=interfaces,cpu_percent,disks").body,
            "[{\"cpu_percent\":0,\"disks\":{\"/\":{\"free\":2,\"total\":3,\"used\":1},"
            "\"/srv\":{\"free\":90,\"total\":100,\"used\":10}},\"interfaces\":{\"eth0\":{"
            "\"rx\":0,\"tx\":7}},\"ts\":" +
                t0 +
                "},{\"cpu_percent\":1,\"disks\":{\"/\":{\"free\":2,\"total\":3,\"used\":1},"
                "\"/srv\":{\"free\":89,\"total\":100,\"used\":11}},\"interfaces\":null,\"ts\":" +
                t1 +
                "},{\"cpu_percent\":2,\"disks\":{\"/\":{\"free\":2,\"total\":3,\"used\":1},"
                "\"/srv\":{\"free\":88,\"total\":100,\"used\":12}},\"interfaces\":{\"eth0\":{"
                "\"rx\":200,\"tx\":7}},\"ts\":" +
                t2 + "}]\n");
  // In points, the groups' buckets beside the row's: one bucket of all three reports.
  EXPECT_EQ(get("/api/agents/h/history",
                "from=" + t0 + "&to=" + t2 + "&points=1&columns=containers,interfaces")
                .body,
            "[{\"containers\":{\"web\":{\"cpu_percent\":0.5,\"memory_used\":1024,"
            "\"network_rx\":null,\"network_tx\":null}},\"interfaces\":{\"eth0\":{\"rx\":100,"
            "\"tx\":7}},\"ts\":" +
                t0 + "}]\n");
  // The scalars added with the host picture, by name; columns=all keeps its members.
  EXPECT_EQ(get("/api/agents/h/history", "from=" + t1 + "&columns=load1,swap_used,load15").body,
            "[{\"load1\":null,\"load15\":null,\"swap_used\":null,\"ts\":" + t1 +
                "},{\"load1\":0.5,\"load15\":2,\"swap_used\":64,\"ts\":" + t2 + "}]\n");
  EXPECT_EQ(get("/api/agents/h/history", "from=" + t2 + "&columns=all").body.find("load"),
            std::string::npos);
  // A group that no report carried, and a window without rows.
  EXPECT_EQ(get("/api/agents/h/history", "from=" + t0 + "&to=" + t0 + "&columns=devices").body,
            "[{\"devices\":null,\"ts\":" + t0 + "}]\n");
  EXPECT_EQ(get("/api/agents/other/history", "columns=disks").body, "null\n");
  // Without the parameter the reply is the plain one, the groups nowhere.
  EXPECT_EQ(get("/api/agents/h/history", "from=" + t0 + "&to=" + t0).body,
            "[{\"cpu_percent\":0,\"hdd_total\":null,\"hdd_used\":null,\"memory_total\":null,"
            "\"memory_used\":null,\"ts\":" +
                t0 + "}]\n");
}

// One value that JSON cannot express fails the whole reply. The finite row is older and so comes
// first, yet nothing of it may appear in the 500 body.
TEST_F(HistoryTest, AnInfiniteValueFailsTheReplyAsBefore) {
  insertRow("h", kNow - 2);
  // The literal is beyond the range of a double and is stored as infinity.
  insertRow("h", kNow - 1, "1e999");
  http::Response resp = get("/api/agents/h/history");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "json: unsupported value: +Inf\n");
}

TEST(ParseInt64Test, SignedDecimalOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The negative limit is one larger in magnitude than the positive one, so a parser that reads
  // the digits as a positive int64_t and then negates would wrongly refuse -9223372036854775808.
  // Leading zeros are allowed and do not mean octal.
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
    // The optional is compared as a whole, so a refused text is told apart from one that parses to
    // 0.
    EXPECT_EQ(parseInt64(text), want) << "text: \"" << text << "\"";
  }
}

TEST(WriteRealFastTest, SameTextAsTheJSONWriterOrDeclines) {
  // Edges of the range, values of every magnitude in it, and random bit patterns.
  std::vector<double> values = {0.0,
                                -0.0,
                                1e-6,
                                -1e-6,
                                9.999999999999999e-7,
                                0.1 + 0.2,
                                12.34,
                                50.0,
                                1e15,
                                1e16,
                                9007199254740991.0,
                                9007199254740992.0,
                                4503599627370496.5,
                                1e21,
                                1e300,
                                5e-324,
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::infinity()};
  // Powers from 1e-8 to 1e17 cross both limits of the accepted range, 1e-6 and 2^53 (about
  // 9.007e15), with several digit patterns and both signs at each step.
  for (int e = -8; e <= 17; ++e) {
    for (double m : {1.0, 1.5, 2.0 / 3.0, 9.87654321, 7.0000000000000009}) {
      values.push_back(m * std::pow(10.0, e));
      values.push_back(-m * std::pow(10.0, e));
    }
  }
  // A fixed start makes every run test the same values. It must not be 0, since the shifts and
  // exclusive-ors below would then yield 0 for ever.
  uint64_t bits = 0x9E3779B97F4A7C15u;
  // Each round adds two values: one made from all 64 bits, whatever double they spell, and one
  // made from the top 53 bits, which a double holds exactly, divided by a power of two between 1
  // and 2^63. The second is therefore always below 2^53.
  for (int i = 0; i < 20000; ++i) {
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double v;
    // Copying the bytes reinterprets the pattern without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // Random values inside the range as well, where random bit patterns seldom fall.
    values.push_back(static_cast<double>(bits >> 11) /
                     static_cast<double>(uint64_t{1} << (bits % 64)));
  }
  int fast = 0;
  for (double v : values) {
    char buf[64];
    char* end = WriteRealFast(buf, buf + sizeof buf, v);
    const double mag = std::fabs(v);
    // Negative zero has magnitude 0 and counts as inside. NaN fails every comparison and counts as
    // outside.
    const bool inRange = mag == 0 || (mag >= 1e-6 && mag < 9007199254740992.0);
    // Checked in both directions: the function must accept every value in the range and decline
    // every other. The buffer is long enough for any accepted value, so a null return can only
    // mean the value was declined.
    ASSERT_EQ(end != nullptr, inRange) << v;
    if (end == nullptr) continue;
    ++fast;
    std::string want;
    ASSERT_TRUE(json::AppendFloat(&want, v).ok());
    // The text is not terminated by a zero byte; the returned end alone marks its length.
    ASSERT_EQ(std::string(buf, end), want) << v;
  }
  // Makes sure the loop really compared many texts, since a change to the values above could leave
  // most of them outside the range and the test would still pass.
  EXPECT_GT(fast, 10000);
}

}  // namespace
}  // namespace tallowmarch::history
