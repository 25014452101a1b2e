// The fuller host picture through the running binary: a report with load, swap, disks,
// interfaces, devices and containers is broadcast with them, stored, read back by name,
// exported with labels, and leaves nothing behind when its agent is deleted.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

TEST(HostE2ETest, MembersAreBroadcastStoredExportedAndDeleted) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  WSClient ws;
  ASSERT_TRUE(ws.Connect(srv.httpPort()));

  const std::string members =
      R"("load":{"load1":0.5,"load5":0.25,"load15":0.125},"swap":{"used":10,"total":20},)"
      R"("disks":[{"mountpoint":"/srv","device":"/dev/sdb1","fstype":"xfs","used":60,"free":30,"total":100}],)"
      R"("interfaces":[{"name":"eth0","rx":11,"tx":22}],)"
      R"("devices":[{"name":"sdb","read":33,"written":44}],)"
      R"("containers":[{"id":"0123456789ab","name":"web","runtime":"docker","cpu_percent":1.5,"memory_used":2048}])";
  SendUDP(srv.udpPort(), R"({"hostname":"box","status":"online","cpu_percent":3,)" + members + "}");
  auto ev = ws.ReadUntil("metrics_update");
  ASSERT_TRUE(ev) << srv.Log();
  // The event is the report as the server read it: the members after the fields of old.
  EXPECT_NE(
      ev->find(R"("temperature":null,"smart":null,"load":{"load1":0.5,"load5":0.25,)"
               R"("load15":0.125},"swap":{"used":10,"total":20},"disks":[{"mountpoint":"/srv",)"),
      std::string::npos)
      << *ev;
  EXPECT_NE(ev->find(R"("containers":[{"id":"0123456789ab","name":"web","runtime":"docker",)"
                     R"("cpu_percent":1.5,"memory_used":2048}]}})"),
            std::string::npos)
      << *ev;

  HTTPReply hist = HTTPDo(srv.httpPort(), "GET", "/api/agents/box/history?columns=load1,disks");
  EXPECT_EQ(hist.status, 200);
  EXPECT_NE(
      hist.body.find(R"({"disks":{"/srv":{"free":30,"total":100,"used":60}},"load1":0.5,"ts":)"),
      std::string::npos)
      << hist.body;
  HTTPReply plain = HTTPDo(srv.httpPort(), "GET", "/api/agents/box/history");
  EXPECT_EQ(plain.body.find("disks"), std::string::npos) << plain.body;

  HTTPReply scrape = HTTPDo(srv.httpPort(), "GET", "/metrics");
  for (const char* line :
       {"tallowmarch_load1{agent=\"box\"} 0.5",
        "tallowmarch_filesystem_avail_bytes{agent=\"box\",device=\"/dev/sdb1\",fstype=\"xfs\","
        "mountpoint=\"/srv\"} 30",
        "tallowmarch_network_receive_bytes_total{agent=\"box\",interface=\"eth0\"} 11",
        "tallowmarch_disk_written_bytes_total{agent=\"box\",device=\"sdb\"} 44",
        "tallowmarch_container_memory_used_bytes{agent=\"box\",container=\"web\"} 2048"}) {
    EXPECT_NE(scrape.body.find(line), std::string::npos) << line << "\n" << scrape.body;
  }

  HTTPReply del = HTTPDo(srv.httpPort(), "DELETE", "/api/agents/box");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(QueryText(srv.dbPath(),
                      "SELECT (SELECT count(*) FROM series_items) + (SELECT count(*) FROM "
                      "disk_samples) + (SELECT count(*) FROM container_samples_1h)"),
            "0");
  scrape = HTTPDo(srv.httpPort(), "GET", "/metrics");
  EXPECT_EQ(scrape.body.find("tallowmarch_load1{"), std::string::npos);
  EXPECT_EQ(scrape.body.find("interface=\"eth0\""), std::string::npos);
}

}  // namespace
}  // namespace tallowmarch::e2e
