// gzip for large JSON replies, on the running binary.
#include <zlib.h>

#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

std::string gunzip(const std::string& z) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<bad gzip>";
  std::string out(1 << 22, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  zs.avail_in = static_cast<uInt>(z.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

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
  EXPECT_EQ(gunzip(gz.body), plain.body);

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
