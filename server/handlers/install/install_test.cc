#include "server/handlers/install/install.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tallowmarch::install {
namespace {

TEST(InstallTest, HostHeaderTable) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"hub:8080", true},
      {"hub", true},
      {"192.168.1.2:8080", true},
      {"[::1]:8080", true},
      {"[fe80::1]", true},
      {"hub.lan", true},
      {"", false},
      {"hub:", false},
      {"hub:99999", false},
      {"hub;rm -rf /", false},
      {"hub'$(id)'", false},
      {"-x", false},
      {"[::1]x", false},
      {"[zz]:1", false},
      {"a b", false},
      {"hub:80:80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckHost(c.host).has_value(), c.ok) << c.host;
  }
  EXPECT_EQ(ShellQuote("a'b"), "'a'\\''b'");
}

http::Request get(const std::string& path, const std::string& host) {
  http::Request r;
  r.method = "GET";
  r.path = path;
  r.target = path;
  if (!host.empty()) r.headers.push_back({"Host", host});
  return r;
}

TEST(InstallTest, ServesScriptWithAddressesAndOnlyKnownFiles) {
  char tmpl[] = "/tmp/tm-install-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/install.sh") << "#!/bin/sh\nserver_http='@TALLOWMARCH_SERVER_HTTP@'\n"
                                        "server_udp='@TALLOWMARCH_SERVER_UDP@'\necho hi\n";
  std::ofstream(dir + "/tallowmarch-agent-arm64.tar.gz") << "tgz";
  std::ofstream(dir + "/secret.txt") << "no";
  http::Handler h = Handler(dir, 9999);

  http::Response s = h(get("/agent/install.sh", "hub.lan:8080"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body,
            "#!/bin/sh\nserver_http='http://hub.lan:8080'\nserver_udp='hub.lan:9999'\necho hi\n");
  EXPECT_EQ(h(get("/agent/install.sh", "[::1]:8080")).body.find("server_udp='[::1]:9999'") !=
                std::string::npos,
            true);
  EXPECT_EQ(h(get("/agent/install.sh", "x'$(reboot)'")).status, 400);
  EXPECT_EQ(h(get("/agent/install.sh", "")).status, 400);

  http::Response t = h(get("/agent/tallowmarch-agent-arm64.tar.gz", "hub"));
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "tgz");
  for (const char* p : {"/agent/tallowmarch-agent-armhf.tar.gz", "/agent/secret.txt",
                        "/agent/../agent/install.sh", "/agent/"}) {
    EXPECT_EQ(h(get(p, "hub")).status, 404) << p;
  }
  http::Request post = get("/agent/install.sh", "hub");
  post.method = "POST";
  EXPECT_EQ(h(post).status, 405);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallowmarch::install
