// Two transports and two servers on one broker: a report an agent sends by UDP and by MQTT
// is stored once, and servers that share a broker need client identifiers of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/mosquitto.h"

namespace tallowmarch::e2e {
namespace {

using testsupport::Mosquitto;

// Publishes payload on topic at QoS 1 with Debian's mosquitto_pub; true once the broker took
// it.
bool publish(const Mosquitto& broker, const std::string& topic, const std::string& payload) {
  const std::string file = broker.dir() + "/payload.json";
  std::ofstream(file, std::ios::binary) << payload;
  const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                          " -q 1 -t '" + topic + "' -f '" + file + "'";
  return std::system(cmd.c_str()) == 0;
}

int64_t rows(const ServerProcess& srv, const std::string& agent) {
  auto v = QueryText(srv.dbPath(), "SELECT count(*) FROM metrics WHERE agent_id = '" + agent + "'");
  return v ? std::stoll(*v) : -1;
}

class BrokerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Mosquitto::Start();
    ASSERT_TRUE(b.ok()) << b.error().message();
    broker_ = std::move(b).value();
  }
  std::unique_ptr<Mosquitto> broker_;
};

// The copy by the other transport carries the same "seq" and is the same in every member:
// one row, one event. Reports without "seq" are stored as often as they come, as before.
TEST_F(BrokerE2ETest, AReportSentByBothTransportsIsStoredOnce) {
  ServerProcess srv({{"MQTT_BROKER", broker_->url()}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_TRUE(srv.WaitForLog("[mqtt] connecté à")) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));

  const std::string numbered = R"({"hostname":"both","status":"online","uptime":9,"seq":41})";
  const std::string plain = R"({"hostname":"plain","status":"online","uptime":9})";
  for (const std::string& r : {numbered, plain}) {
    SendUDP(srv.udpPort(), r);
    ASSERT_TRUE(publish(*broker_, "tallowmarch/agents/x/metrics", r));
  }
  // Same number, other content: not a copy.
  SendUDP(srv.udpPort(), R"({"hostname":"both","status":"online","uptime":10,"seq":41})");
  ASSERT_TRUE(publish(*broker_, "tallowmarch/agents/x/metrics", R"({"hostname":"end"})"));
  for (int i = 0; i < 200 && rows(srv, "end") != 1; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(rows(srv, "end"), 1) << srv.Log();
  EXPECT_EQ(rows(srv, "both"), 2);
  EXPECT_EQ(rows(srv, "plain"), 2);

  int events = 0;
  while (auto ev = ws.Read(2s)) {
    if (ev->find(R"("agent_id":"both")") != std::string::npos) ++events;
    if (ev->find(R"("agent_id":"end")") != std::string::npos) break;
  }
  EXPECT_EQ(events, 2);
}

// Two servers with one identifier knock each other off the broker; the log says why. With
// MQTT_CLIENT_ID set apart they stay connected.
TEST_F(BrokerE2ETest, TwoServersNeedTheirOwnClientIdentifiers) {
  const char* hint = "un autre client utilise peut-être l'identifiant \"tallowmarch-server\"";
  {
    ServerProcess a({{"MQTT_BROKER", broker_->url()}});
    ServerProcess b({{"MQTT_BROKER", broker_->url()}});
    ASSERT_TRUE(a.Start()) << a.Log();
    ASSERT_TRUE(b.Start()) << b.Log();
    bool said = false;
    for (int i = 0; i < 300 && !said; ++i) {
      said = a.Log().find(hint) != std::string::npos || b.Log().find(hint) != std::string::npos;
      if (!said) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(said) << a.Log() << b.Log();
  }
  ServerProcess a({{"MQTT_BROKER", broker_->url()}});
  ServerProcess b({{"MQTT_BROKER", broker_->url()}, {"MQTT_CLIENT_ID", "tallowmarch-server-2"}});
  ASSERT_TRUE(a.Start()) << a.Log();
  ASSERT_TRUE(b.Start()) << b.Log();
  ASSERT_TRUE(a.WaitForLog("[mqtt] connecté à"));
  ASSERT_TRUE(b.WaitForLog("[mqtt] connecté à"));
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(CountOf(a.Log() + b.Log(), "[mqtt] connexion perdue"), 0u) << a.Log() << b.Log();
  EXPECT_NE(broker_->Log().find("tallowmarch-server-2"), std::string::npos);
}

}  // namespace
}  // namespace tallowmarch::e2e
