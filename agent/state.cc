#include "agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/settings.h"

namespace tallowmarch::agent {
namespace {

Error sysError(const std::string& what, const std::string& path) {
  return Error(what + " " + path + ": " + std::strerror(errno));
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    errno = ENOTDIR;
    return sysError("mkdir", dir);
  }
  if (std::string parent = dirOf(dir); parent != dir) {
    if (auto s = makeDirs(parent); !s.ok()) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir);
  return Status::OK();
}

}  // namespace

Status CheckStatePath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::OK();
    return sysError("stat", path);
  }
  if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
  return Status::OK();
}

Result<std::optional<models::AgentConfig>> LoadState(const std::string& path) {
  // Non-blocking, so that a FIFO put there cannot hold the start; checked before reading.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<models::AgentConfig>();
    return sysError("open", path);
  }
  // statx on the descriptor (glibc 2.28) rather than fstat, whose symbol is from 2.33: the
  // agent also runs on older systems.
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &st) != 0) {
    Error e = sysError("stat", path);
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.stx_mode)) {
    ::close(fd);
    return Error("read " + path + ": not a regular file");
  }
  if (st.stx_size > kMaxStateBytes) {
    ::close(fd);
    return Error("read " + path + ": " + std::to_string(st.stx_size) + " bytes, " +
                 std::to_string(kMaxStateBytes) + " at most");
  }
  // At most one byte past the bound, in case the file grew since fstat.
  std::string text(kMaxStateBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxStateBytes)
    return Error("read " + path + ": larger than " + std::to_string(kMaxStateBytes) + " bytes");
  text.resize(got);
  models::AgentConfig cfg;
  if (auto s = ReadAgentConfig(text, &cfg); !s.ok()) {
    return Error("read " + path + ": " + s.error().message());
  }
  return std::optional<models::AgentConfig>(cfg);
}

Status SaveState(const std::string& path, const models::AgentConfig& cfg) {
  auto json = models::ToJSON(cfg);
  if (!json.ok()) return json.error();
  if (auto s = CheckStatePath(path); !s.ok()) return s;
  std::string dir = dirOf(path);
  if (auto s = makeDirs(dir); !s.ok()) return s;

  std::string tmpl = path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return sysError("create", tmpl);
  std::string tmp(name.data());
  std::string data = json.value() + "\n";
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = sysError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = sysError("fsync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::close(fd) != 0) {
    Error e = sysError("close", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = sysError("rename", tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself lives in the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::OK();
}

}  // namespace tallowmarch::agent
