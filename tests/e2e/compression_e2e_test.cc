// gzip for large JSON replies, on the running binary.
#include <string>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/gzip.h"

namespace tallowmarch::e2e {
namespace {

TEST(CompressionE2ETest, LargeJSONIsGzippedOnlyForClientsThatAskForIt) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  constexpr int kAgents = 20;
  for (int i = 0; i < kAgents; ++i) {
    SendUDP(srv.udpPort(), R"({"hostname":"gz-)" + std::to_string(i) +
                               R"(","status":"online","ip":"192.0.2.1","version":"1.0.0"})");
  }
  // Datagrams are decoded in parallel: wait until every agent is listed, so that the two
  // replies compared below list the same ones.
  auto allListed = [&](const std::string& body) {
    for (int i = 0; i < kAgents; ++i) {
      if (body.find("\"gz-" + std::to_string(i) + "\"") == std::string::npos) return false;
    }
    return true;
  };
  HTTPReply plain;
  for (int i = 0; i < 200; ++i) {
    plain = HTTPDo(srv.httpPort(), "GET", "/api/agents");
    if (allListed(plain.body)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(allListed(plain.body)) << plain.body;
  ASSERT_GE(plain.body.size(), 1024u) << plain.body;
  EXPECT_EQ(plain.headers.count("content-encoding"), 0u);
  EXPECT_EQ(plain.headers.count("vary"), 0u);

  HTTPReply gz = HTTPDo(srv.httpPort(), "GET", "/api/agents", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers["content-encoding"], "gzip");
  EXPECT_EQ(gz.headers["vary"], "Accept-Encoding");
  EXPECT_EQ(gz.headers["content-type"], "application/json");
  EXPECT_EQ(testsupport::Gunzip(gz.body), plain.body);

  // Small replies and refused gzip go out as before.
  HTTPReply refused =
      HTTPDo(srv.httpPort(), "GET", "/api/agents", "", {{"Accept-Encoding", "gzip;q=0"}});
  EXPECT_EQ(refused.body, plain.body);
  EXPECT_EQ(refused.headers.count("content-encoding"), 0u);
  HTTPReply small =
      HTTPDo(srv.httpPort(), "GET", "/api/agents/gz-0/config", "", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.headers.count("content-encoding"), 0u) << small.body;
}

}  // namespace
}  // namespace tallowmarch::e2e
