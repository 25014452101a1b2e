#include "platform/base/file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tallowmarch {
namespace {

TEST(ReadFileTest, ReadsToTheEndOrTheCapAndSaysWhyItCannot) {
  char dir[] = "/tmp/tm_file_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/f";
  const std::string content(10000, 'x');
  std::ofstream(path) << content;

  EXPECT_EQ(ReadFile(path), content);
  EXPECT_EQ(ReadFile(path, 4097), content.substr(0, 4097));
  // A /proc file says it is empty and still has content.
  std::optional<std::string> stat = ReadFile("/proc/self/stat");
  ASSERT_TRUE(stat.has_value());
  EXPECT_FALSE(stat->empty());

  errno = 0;
  EXPECT_EQ(ReadFile(std::string(dir) + "/missing"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(ReadFile(dir), std::nullopt);  // a folder opens but cannot be read
  EXPECT_EQ(errno, EISDIR);

  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace tallowmarch
