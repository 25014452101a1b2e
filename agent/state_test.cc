#include "agent/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tallowmarch::agent {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "agent-state-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(StateTest, SavesAndLoadsAtomically) {
  std::string path = dir_ + "/deep/er/state.json";
  auto none = LoadState(path);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());

  models::AgentConfig cfg = models::DefaultAgentConfig();
  cfg.Metrics.CPU.UDP = false;
  cfg.Protocols.MQTT.Enabled = true;
  cfg.Protocols.MQTT.TopicBase = "lab";
  ASSERT_TRUE(SaveState(path, cfg).ok());
  auto back = LoadState(path);
  ASSERT_TRUE(back.ok() && back.value());
  EXPECT_EQ(models::ToJSON(*back.value()).value(), models::ToJSON(cfg).value());

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir_ + "/deep/er")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  cfg.Metrics.CPU.UDP = true;
  ASSERT_TRUE(SaveState(path, cfg).ok());
  EXPECT_TRUE(LoadState(path).value()->Metrics.CPU.UDP);
}

TEST_F(StateTest, DamagedFileIsAnError) {
  std::string path = dir_ + "/state.json";
  std::ofstream(path) << "{\"metrics\":";
  auto r = LoadState(path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(path), std::string::npos);
}

TEST_F(StateTest, UnwritableDirectoryFailsAndKeepsTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::string path = dir_ + "/state.json";
  ASSERT_TRUE(SaveState(path, models::DefaultAgentConfig()).ok());
  ::chmod(dir_.c_str(), 0500);
  EXPECT_FALSE(SaveState(path, models::AgentConfig{}).ok());
  ::chmod(dir_.c_str(), 0700);
  EXPECT_TRUE(LoadState(path).value()->Protocols.UDP.Enabled);
}

TEST_F(StateTest, PathUnderAFileFails) {
  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  EXPECT_FALSE(SaveState(file + "/state.json", models::DefaultAgentConfig()).ok());
}

// What is not a regular file of bounded size is refused at once, read or replaced: a device
// would be read without end, a FIFO would block the start.
TEST_F(StateTest, OnlyARegularFileOfBoundedSizeIsTaken) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = dir_ + "/big.json";
  std::ofstream(big) << std::string(kMaxStateBytes + 1, ' ') << "{}";
  std::string empty = dir_ + "/empty.json";
  std::ofstream(empty) << "{}";
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {dir_, "not a regular file"},
      {big, "at most"},
      {empty, "lack"},
  };
  for (const Case& c : cases) {
    auto got = LoadState(c.path);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_NE(got.error().message().find(c.why), std::string::npos) << got.error().message();
  }
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    Status st = CheckStatePath(path);
    ASSERT_FALSE(st.ok()) << path;
    EXPECT_NE(st.error().message().find("not a regular file"), std::string::npos);
    EXPECT_FALSE(SaveState(path, models::DefaultAgentConfig()).ok()) << path;
  }
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "not replaced";
  EXPECT_TRUE(CheckStatePath(dir_ + "/missing.json").ok());
  EXPECT_TRUE(CheckStatePath(empty).ok());
}

}  // namespace
}  // namespace tallowmarch::agent
