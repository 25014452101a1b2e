// History that survives what the machine does to the file and the clock: another process
// holding the file, a full disk, a clock 400 days ahead.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/harness.h"

namespace tallowmarch::e2e {
namespace {

int64_t rowCount(const std::string& dbPath, const std::string& where = "1") {
  auto v = QueryText(dbPath, "SELECT count(*) FROM metrics WHERE " + where);
  return v ? std::stoll(*v) : -1;
}

// Waits (bounded) until the file holds n rows matching where.
bool waitRows(const std::string& dbPath, int64_t n, const std::string& where = "1") {
  for (int i = 0; i < 300; ++i) {
    if (rowCount(dbPath, where) == n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string report(const std::string& host, int i) {
  return R"({"hostname":")" + host + R"(","status":"online","uptime":)" + std::to_string(i) + "}";
}

// A sqlite3 shell in another process holding the file with BEGIN EXCLUSIVE, as a backup
// tool or a forgotten session does. (Held a few seconds here; the length makes no
// difference to the path the reports take.)
TEST(DurabilityTest, ReportsSentWhileAnotherProcessHoldsTheFileAreAllStored) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  SendUDP(srv.udpPort(), report("before", 0));
  ASSERT_TRUE(waitRows(srv.dbPath(), 1)) << srv.Log();

  FILE* shell = ::popen(("sqlite3 '" + srv.dbPath() + "' > /dev/null").c_str(), "w");
  ASSERT_NE(shell, nullptr);
  // The shell waits for the server's own write in progress, if any, before it holds the file.
  std::fputs(".timeout 5000\nBEGIN EXCLUSIVE;\n", shell);
  std::fflush(shell);
  constexpr int kSent = 40;
  size_t from = srv.Log().size();
  for (int i = 0; i < kSent; ++i) {
    SendUDP(srv.udpPort(), report(i % 2 ? "lock-a" : "lock-b", i));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(srv.WaitForLog("rapports gardés pour un nouvel essai", 5s, from)) << srv.Log();
  EXPECT_EQ(CountOf(srv.Log().substr(from), "[ingest] insert metrics"), 0u) << srv.Log();
  std::fputs("COMMIT;\n.quit\n", shell);
  ::pclose(shell);

  EXPECT_TRUE(waitRows(srv.dbPath(), kSent, "agent_id LIKE 'lock-%'")) << srv.Log();
  // In arrival order, agent by agent: uptime counts up with the ids.
  EXPECT_EQ(QueryText(srv.dbPath(),
                      "SELECT count(*) FROM metrics a JOIN metrics b ON a.agent_id = b.agent_id "
                      "AND a.id < b.id AND a.uptime > b.uptime WHERE a.agent_id LIKE 'lock-%'"),
            "0");
  EXPECT_TRUE(srv.WaitForLog("écritures rétablies", 5s, from)) << srv.Log();
}

// The file's disk fills up (a tmpfs of 2 MiB, filled by another file), then space is freed.
TEST(DurabilityTest, ReportsSentWhileTheDiskIsFullAreAllStored) {
  const std::string mnt = MakeTempDir();
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  {
    ServerProcess srv({{"DB_PATH", mnt + "/t.db"}});
    ASSERT_TRUE(srv.Start()) << srv.Log();
    SendUDP(srv.udpPort(), report("before", 0));
    ASSERT_TRUE(waitRows(mnt + "/t.db", 1)) << srv.Log();
    {
      std::ofstream filler(mnt + "/filler", std::ios::binary);
      const std::string block(4096, 'x');
      for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
      }
    }
    constexpr int kSent = 30;
    size_t from = srv.Log().size();
    for (int i = 0; i < kSent; ++i) {
      // Reports large enough that the file must grow to take them.
      SendUDP(srv.udpPort(), R"({"hostname":"full","uptime":)" + std::to_string(i) + R"(,"ip":")" +
                                 std::string(2000, 'a' + i % 26) + R"("})");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(srv.WaitForLog("rapports gardés pour un nouvel essai", 5s, from)) << srv.Log();
    std::filesystem::remove(mnt + "/filler");
    EXPECT_TRUE(waitRows(mnt + "/t.db", kSent, "agent_id = 'full'")) << srv.Log();
    srv.Kill();
  }
  ::umount(mnt.c_str());
  std::filesystem::remove_all(mnt);
}

// The server started with its clock 400 days ahead of the rows it stored (libfaketime, 60
// times as fast so that the minute job runs every second): nothing is deleted, and the log
// says why and until when.
TEST(DurabilityTest, AClockFarAheadDeletesNoHistory) {
  const char* lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (!std::filesystem::exists(lib)) GTEST_SKIP() << "libfaketime is not installed";
  const std::string dir = MakeTempDir();
  const std::string db = dir + "/t.db";
  {
    ServerProcess srv({{"DB_PATH", db}});
    ASSERT_TRUE(srv.Start()) << srv.Log();
    for (int i = 0; i < 3; ++i) SendUDP(srv.udpPort(), report("kept", i));
    ASSERT_TRUE(waitRows(db, 3)) << srv.Log();
  }
  ServerProcess srv({{"DB_PATH", db},
                     {"LD_PRELOAD", lib},
                     {"FAKETIME", "+400d x60"},
                     {"FAKETIME_DONT_RESET", "1"},
                     // The sanitizers' runtime would otherwise insist on coming first.
                     {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_TRUE(srv.WaitForLog("horloge douteuse: l'horloge est", 10s)) << srv.Log();
  EXPECT_NE(srv.Log().find("aucune suppression d'historique avant"), std::string::npos);
  // Five minutes by its clock: five runs of the minute job.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(rowCount(db), 3) << srv.Log();
  srv.Kill();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tallowmarch::e2e
