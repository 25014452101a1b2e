#include "server/handlers/config/config_handlers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/handlers/common/testing/handler_testing.h"

namespace tallowmarch::confighandlers {
namespace {

using handlertesting::ContentType;
using handlertesting::MakeRequest;
using handlertesting::TempDB;

// The reply for an agent with no stored record. The handler makes it up on the spot, and it
// differs from the zero record in having udp on for five metrics and for the protocol itself.
const char kDefaultAgentJSON[] =
    "{\"metrics\":{\"cpu\":{\"udp\":true,\"mqtt\":false},\"memory\":{\"udp\":true,\"mqtt\":false},"
    "\"disk\":{\"udp\":true,\"mqtt\":false},\"network\":{\"udp\":false,\"mqtt\":false},"
    "\"uptime\":{\"udp\":true,\"mqtt\":false},\"temperature\":{\"udp\":false,\"mqtt\":false},"
    "\"smart\":{\"udp\":true,\"mqtt\":false}},"
    "\"protocols\":{\"udp\":{\"enabled\":true},\"mqtt\":{\"enabled\":false,\"host\":\"\","
    "\"port\":0,\"topic_base\":\"\",\"auto_discovery\":false,\"birth_message\":false,"
    "\"last_will\":false}}}";

// What "{}" decodes to: a member missing from a PUT body becomes false, 0 or empty, and does not
// fall back to the default record above.
const char kZeroAgentJSON[] =
    "{\"metrics\":{\"cpu\":{\"udp\":false,\"mqtt\":false},\"memory\":{\"udp\":false,\"mqtt\":false}"
    ","
    "\"disk\":{\"udp\":false,\"mqtt\":false},\"network\":{\"udp\":false,\"mqtt\":false},"
    "\"uptime\":{\"udp\":false,\"mqtt\":false},\"temperature\":{\"udp\":false,\"mqtt\":false},"
    "\"smart\":{\"udp\":false,\"mqtt\":false}},"
    "\"protocols\":{\"udp\":{\"enabled\":false},\"mqtt\":{\"enabled\":false,\"host\":\"\","
    "\"port\":0,\"topic_base\":\"\",\"auto_discovery\":false,\"birth_message\":false,"
    "\"last_will\":false}}}";

// The zero record with the MQTT port set.
std::string zeroWithPort(int port) {
  std::string s = kZeroAgentJSON;
  // The searched text is 8 characters long and occurs once in the record, so zeroWithPort(1883)
  // turns "port":0 into "port":1883 and touches nothing else.
  size_t at = s.find("\"port\":0");
  return s.replace(at, 8, "\"port\":" + std::to_string(port));
}

// Googletest builds a new fixture for each test, so no rows or pushes carry over from one test to
// the next. Within a test pushed_ keeps growing until the test clears it.
class AgentConfigTest : public ::testing::Test {
 protected:
  struct Push {
    std::string id;
    std::string json;
  };

  http::Response call(const std::string& method, const std::string& id,
                      const std::string& body = "") {
    return handler_(MakeRequest(method, "/api/agents/" + id + "/config", "", body));
  }
  // Counts rows in the table itself, because a GET answers 200 with the default record even when
  // nothing is stored.
  int64_t configRows(const std::string& id) {
    return tmp_.QueryInt("SELECT count(*) FROM agent_configs WHERE agent_id = '" + id + "'");
  }
  int64_t agentRows(const std::string& id) {
    return tmp_.QueryInt("SELECT count(*) FROM agents WHERE id = '" + id + "'");
  }

  // Must stay declared before handler_, whose initializer calls tmp_.db(). Members are destroyed
  // in reverse order, so the handler also goes before the database it uses.
  TempDB tmp_;
  std::vector<Push> pushed_;
  http::Handler handler_ =
      AgentConfigHandler(tmp_.db(), [this](const std::string& id, const models::AgentConfig& c) {
        // A failed conversion is recorded as its message in angle brackets. That can never equal
        // an expected JSON text, so the comparison fails and shows the reason.
        Result<std::string> json = models::ToJSON(c);
        pushed_.push_back({id, json.ok() ? json.value() : "<" + json.error().message() + ">"});
      });
};

TEST_F(AgentConfigTest, GetWithoutStoredRecordAnswersDefaultAndStoresNothing) {
  http::Response resp = call("GET", "fresh");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(ContentType(resp), "application/json");
  EXPECT_EQ(resp.body, std::string(kDefaultAgentJSON) + "\n");
  // The default must not be written on a read: neither a config row nor a placeholder agent may
  // appear.
  EXPECT_EQ(configRows("fresh"), 0);
  EXPECT_EQ(agentRows("fresh"), 0);
}

TEST_F(AgentConfigTest, PutStoresAndPushesTheDecodedRecord) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the record stored, pushed and then served
  };
  // Decoding takes the first JSON value and matches keys without regard to case. The body with
  // port 8883 is therefore accepted although "and then {junk" is not JSON, and "Port" sets the
  // same member as "port".
  const Case cases[] = {
      {"empty object", "{}", kZeroAgentJSON},
      {"null", "null", kZeroAgentJSON},
      {"unknown member dropped", "{\"protocols\":{\"mqtt\":{\"port\":1883}},\"colour\":\"red\"}",
       zeroWithPort(1883)},
      {"trailing text ignored", "{\"protocols\":{\"mqtt\":{\"port\":8883}}} and then {junk",
       zeroWithPort(8883)},
      {"key case", "{\"Protocols\":{\"MQTT\":{\"Port\":1}}}", zeroWithPort(1)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an identity of its own, agent-0 to agent-4, so a record left by an earlier
    // case cannot make a later one pass.
    const std::string id = "agent-" + std::to_string(n++);
    pushed_.clear();
    http::Response put = call("PUT", id, c.body);
    ASSERT_EQ(put.status, 204) << put.body;
    EXPECT_EQ(put.body, "");
    // Stops the test here if nothing was pushed, since the next lines index pushed_[0].
    ASSERT_EQ(pushed_.size(), 1u);
    EXPECT_EQ(pushed_[0].id, id);
    EXPECT_EQ(pushed_[0].json, c.want);
    // The served text is the pushed text plus a newline, which the GET reply adds.
    EXPECT_EQ(call("GET", id).body, c.want + "\n");
  }
}

TEST_F(AgentConfigTest, RefusedBodyKeepsTheStoredRecordAndPushesNothing) {
  // Stores a port other than 0, so that a refused body which still overwrote the record with zeros
  // would show up in the GET below.
  ASSERT_EQ(call("PUT", "kept", "{\"protocols\":{\"mqtt\":{\"port\":1883}}}").status, 204);
  // Drops the push made by the setup PUT, so the final check that pushed_ is empty covers the
  // refused bodies alone.
  pushed_.clear();
  // Covers bodies with no value at all, members of the wrong type (a quoted number, a fraction),
  // whole values that are not objects, and an object cut short. Unlike null, which stores the zero
  // record, an array or a string is an error.
  for (const char* body : {"", "   ", "{\"protocols\":{\"mqtt\":{\"port\":\"1883\"}}}",
                           "{\"protocols\":{\"mqtt\":{\"port\":1.5}}}", "[]", "\"text\"", "{"}) {
    SCOPED_TRACE(std::string("body: ") + body);
    http::Response resp = call("PUT", "kept", body);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(ContentType(resp), "text/plain; charset=utf-8");
    // An error reply ends in a newline, so more than one character means there is an actual
    // message.
    EXPECT_GT(resp.body.size(), 1u);
    EXPECT_EQ(call("GET", "kept").body, zeroWithPort(1883) + "\n");
  }
  // Nothing is stored for an identity that had nothing.
  EXPECT_EQ(call("PUT", "never", "").status, 400);
  // A refused body must fail before the placeholder agent is created, so both tables stay empty
  // for this identity.
  EXPECT_EQ(configRows("never"), 0);
  EXPECT_EQ(agentRows("never"), 0);
  EXPECT_TRUE(pushed_.empty());
}

// A config can be stored before its agent has ever reported. The PUT then adds an agent row that
// is offline, was last seen at 0 and has an empty version.
TEST_F(AgentConfigTest, PutCreatesAPlaceholderAgent) {
  ASSERT_EQ(call("PUT", "newbie", "{}").status, 204);
  Result<std::optional<std::vector<models::Agent>>> agents = tmp_.db().GetAgents();
  ASSERT_TRUE(agents.ok());
  // The list is an optional inside a Result, so both layers are asserted before the value is
  // dereferenced and front() is called.
  ASSERT_TRUE(agents.value().has_value());
  ASSERT_EQ(agents.value()->size(), 1u);
  const models::Agent& a = agents.value()->front();
  EXPECT_EQ(a.ID, "newbie");
  EXPECT_EQ(a.Status, "offline");
  EXPECT_EQ(a.LastSeen, 0);
  EXPECT_EQ(a.Version, "");
}

TEST_F(AgentConfigTest, OtherMethodsAre405AndShortPathsAre400) {
  ASSERT_EQ(call("PUT", "a", "{}").status, 204);
  pushed_.clear();
  // Method names are compared with case, so "get" and "put" are refused just like POST.
  for (const char* method : {"POST", "DELETE", "PATCH", "get", "put"}) {
    http::Response resp = call(method, "a", "{}");
    EXPECT_EQ(resp.status, 405) << method;
    EXPECT_EQ(resp.body, "method not allowed\n") << method;
  }
  // Still the single row from the PUT at the top: a refused method neither adds nor removes
  // anything.
  EXPECT_EQ(configRows("a"), 1);
  EXPECT_EQ(agentRows("a"), 1);
  // This path has three segments where four are needed. POST gets 400 here and not 405, which
  // shows that the path is checked before the method.
  for (const char* method : {"GET", "PUT", "POST"}) {
    http::Response resp = handler_(MakeRequest(method, "/api/agents/config", "", "{}"));
    EXPECT_EQ(resp.status, 400) << method;
    EXPECT_EQ(resp.body, "invalid path\n") << method;
  }
  // The identity is the third segment whatever follows it.
  ASSERT_EQ(handler_(MakeRequest("PUT", "/api/agents/x/y/config", "", "{}")).status, 204);
  EXPECT_EQ(configRows("x"), 1);
  // One push since the clear above, so the 405 and 400 replies pushed nothing.
  EXPECT_TRUE(pushed_.size() == 1 && pushed_[0].id == "x");
}

TEST_F(AgentConfigTest, StorageFailuresAnswer500AndPushNothing) {
  // With the table gone, reads and writes of the config both fail inside SQLite, whose "no such
  // table" text is expected in the reply body.
  tmp_.Exec("DROP TABLE agent_configs");
  http::Response put = call("PUT", "a", "{}");
  EXPECT_EQ(put.status, 500);
  EXPECT_NE(put.body.find("no such table"), std::string::npos) << put.body;
  // The push has to come after the store succeeds; otherwise an agent would be sent a config that
  // the server does not hold.
  EXPECT_TRUE(pushed_.empty());
  http::Response get = call("GET", "a");
  // A failed read must not be taken for a missing record, which would answer 200 with the
  // defaults.
  EXPECT_EQ(get.status, 500);
  EXPECT_NE(get.body.find("no such table"), std::string::npos) << get.body;
}

TEST_F(AgentConfigTest, WorksWithoutAPusher) {
  // A null callback turns pushing off, and the handler has to test for it before calling.
  http::Handler noPush = AgentConfigHandler(tmp_.db(), nullptr);
  EXPECT_EQ(noPush(MakeRequest("PUT", "/api/agents/a/config", "", "{}")).status, 204);
  EXPECT_EQ(configRows("a"), 1);
}

// --- server settings ---------------------------------------------------------------------

const char kDefaultServerJSON[] =
    "{\"tile_min_width\":220,\"font_size\":13,\"warn_cpu\":70,\"err_cpu\":85,\"warn_disk\":75,"
    "\"retention_days\":30,\"chart_duration_min\":30,\"hide_offline\":false,"
    "\"notifications\":true,\"popup_detail_w\":560,\"popup_detail_h\":600}";

// Every member differs from its default, so one that was not stored would show. The odd values are
// kept as sent: a negative width, a warning level of 150 above the error level of 95, and
// 9000000000, which does not fit in 32 bits.
const char kCustomServerJSON[] =
    "{\"tile_min_width\":-5,\"font_size\":0,\"warn_cpu\":150,\"err_cpu\":95,\"warn_disk\":60,"
    "\"retention_days\":7,\"chart_duration_min\":120,\"hide_offline\":true,"
    "\"notifications\":false,\"popup_detail_w\":800,\"popup_detail_h\":9000000000}";

// Server settings are a single record with no identity in the path, so successive PUTs in one test
// act on the same state.
class ServerConfigTest : public ::testing::Test {
 protected:
  http::Response call(const std::string& method, const std::string& body = "") {
    return handler_(MakeRequest(method, "/api/config", "", body));
  }
  // Reads the record back through the handler, so the result includes the newline that ends the
  // reply.
  std::string current() { return call("GET").body; }

  TempDB tmp_;
  http::Handler handler_ = ServerConfigHandler(tmp_.db());
};

TEST_F(ServerConfigTest, FreshDatabaseAnswersDefaultsInOrder) {
  http::Response resp = call("GET");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(ContentType(resp), "application/json");
  EXPECT_EQ(resp.body, std::string(kDefaultServerJSON) + "\n");
}

// The tiers' retention: absent from the reply until a client stores one, kept by bodies
// without it, refused below one day.
TEST_F(ServerConfigTest, RollupRetentionIsAnsweredOnceStoredAndKeptByBodiesWithoutIt) {
  EXPECT_EQ(tmp_.db().GetRollupRetentionDays(), 365);
  ASSERT_EQ(call("PUT", kCustomServerJSON).status, 204);
  EXPECT_EQ(current(), std::string(kCustomServerJSON) + "\n");

  std::string custom(kCustomServerJSON);
  custom.pop_back();
  ASSERT_EQ(call("PUT", custom + ",\"rollup_retention_days\":730}").status, 204);
  EXPECT_EQ(current(), custom + ",\"rollup_retention_days\":730}\n");
  EXPECT_EQ(tmp_.db().GetRollupRetentionDays(), 730);
  // A body without it, or with null, keeps it.
  ASSERT_EQ(call("PUT", kCustomServerJSON).status, 204);
  ASSERT_EQ(call("PUT", custom + ",\"rollup_retention_days\":null}").status, 204);
  EXPECT_EQ(tmp_.db().GetRollupRetentionDays(), 730);

  for (const char* bad : {"0", "-3", "1.5", "\"30\"", "true"}) {
    http::Response refused = call("PUT", custom + ",\"rollup_retention_days\":" + bad + "}");
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "rollup_retention_days must be at least 1\n") << bad;
  }
  EXPECT_EQ(tmp_.db().GetRollupRetentionDays(), 730);
}

TEST_F(ServerConfigTest, PutReplacesTheRecord) {
  http::Response put = call("PUT", kCustomServerJSON);
  ASSERT_EQ(put.status, 204) << put.body;
  EXPECT_EQ(put.body, "");
  EXPECT_EQ(current(), std::string(kCustomServerJSON) + "\n");

  struct Case {
    const char* name;
    const char* body;
    const char* want;
  };
  // Members a body lacks become 0 or false, except the retention, which stays as stored
  // (7 from the record above, or the last value given).
  const Case cases[] = {
      {"only font_size", "{\"font_size\":16}",
       "{\"tile_min_width\":0,\"font_size\":16,\"warn_cpu\":0,\"err_cpu\":0,\"warn_disk\":0,"
       "\"retention_days\":7,\"chart_duration_min\":0,\"hide_offline\":false,"
       "\"notifications\":false,\"popup_detail_w\":0,\"popup_detail_h\":0}"},
      {"retention null", "{\"retention_days\":null,\"notifications\":true}",
       "{\"tile_min_width\":0,\"font_size\":0,\"warn_cpu\":0,\"err_cpu\":0,\"warn_disk\":0,"
       "\"retention_days\":7,\"chart_duration_min\":0,\"hide_offline\":false,"
       "\"notifications\":true,\"popup_detail_w\":0,\"popup_detail_h\":0}"},
      {"null body", "null",
       "{\"tile_min_width\":0,\"font_size\":0,\"warn_cpu\":0,\"err_cpu\":0,\"warn_disk\":0,"
       "\"retention_days\":7,\"chart_duration_min\":0,\"hide_offline\":false,"
       "\"notifications\":false,\"popup_detail_w\":0,\"popup_detail_h\":0}"},
      {"retention in capitals, unknown member, trailing text",
       "{\"RETENTION_DAYS\":9,\"bogus\":1} trailing",
       "{\"tile_min_width\":0,\"font_size\":0,\"warn_cpu\":0,\"err_cpu\":0,\"warn_disk\":0,"
       "\"retention_days\":9,\"chart_duration_min\":0,\"hide_offline\":false,"
       "\"notifications\":false,\"popup_detail_w\":0,\"popup_detail_h\":0}"},
      {"retention 1", "{\"retention_days\":1}",
       "{\"tile_min_width\":0,\"font_size\":0,\"warn_cpu\":0,\"err_cpu\":0,\"warn_disk\":0,"
       "\"retention_days\":1,\"chart_duration_min\":0,\"hide_offline\":false,"
       "\"notifications\":false,\"popup_detail_w\":0,\"popup_detail_h\":0}"},
  };
  // The cases depend on their order, as each PUT starts from what the last one stored. Retention
  // stays 7 through the first three, becomes 9 by the key in capitals, then 1, the lowest value
  // accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = call("PUT", c.body);
    ASSERT_EQ(resp.status, 204) << resp.body;
    EXPECT_EQ(current(), std::string(c.want) + "\n");
  }
}

TEST_F(ServerConfigTest, RefusedBodyLeavesTheRecordUnchanged) {
  ASSERT_EQ(call("PUT", kCustomServerJSON).status, 204);
  struct Case {
    const char* body;
    const char* message;  // exact message, or nullptr for the reader's own text
  };
  // The first four bodies fail while being decoded, the others at the retention check. The most
  // negative 64-bit value still decodes and gets the range message, and of two equal keys the last
  // counts, so 30 followed by 0 is refused as 0.
  const Case cases[] = {
      {"{\"font_size\":\"16\"}", nullptr},
      {"", nullptr},
      {"{\"font_size\":1.5}", nullptr},
      {"[1]", nullptr},
      {"{\"retention_days\":0}", "retention_days must be at least 1\n"},
      {"{\"retention_days\":-1}", "retention_days must be at least 1\n"},
      {"{\"retention_days\":-9223372036854775808}", "retention_days must be at least 1\n"},
      {"{\"retention_days\":30,\"retention_days\":0}", "retention_days must be at least 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("body: ") + c.body);
    http::Response resp = call("PUT", c.body);
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(ContentType(resp), "text/plain; charset=utf-8");
    if (c.message) {
      EXPECT_EQ(resp.body, c.message);
    } else {
      EXPECT_GT(resp.body.size(), 1u);
      // A decoding failure must be reported as such, without the text of the retention check.
      EXPECT_EQ(resp.body.find("retention_days must"), std::string::npos);
    }
    EXPECT_EQ(current(), std::string(kCustomServerJSON) + "\n");
  }
}

TEST_F(ServerConfigTest, OtherMethodsAre405) {
  for (const char* method : {"POST", "DELETE", "get", "Put"}) {
    // Sends a valid body that differs from the defaults, so a method wrongly taken as PUT would
    // change the record read at the end.
    http::Response resp = call(method, kCustomServerJSON);
    EXPECT_EQ(resp.status, 405) << method;
    EXPECT_EQ(resp.body, "method not allowed\n") << method;
  }
  EXPECT_EQ(current(), std::string(kDefaultServerJSON) + "\n");
}

}  // namespace
}  // namespace tallowmarch::confighandlers
