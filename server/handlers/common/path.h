// How per-agent endpoints take the agent identity out of a request path.
#ifndef TALLOWMARCH_SERVER_HANDLERS_COMMON_PATH_H_
#define TALLOWMARCH_SERVER_HANDLERS_COMMON_PATH_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmarch::handlers {

// The segments of a decoded path once every leading and trailing "/" is removed; empty
// segments between consecutive slashes count.
inline std::vector<std::string_view> pathSegments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> segs;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segs.push_back(path.substr(start));
      break;
    }
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segs;
}

// The agent identity (the third segment of /api/agents/{id}/...) when the decoded path
// has at least minSegments segments; nullopt otherwise (answered 400 "invalid path").
inline std::optional<std::string> AgentIdentity(std::string_view decodedPath, size_t minSegments) {
  std::vector<std::string_view> segs = pathSegments(decodedPath);
  if (segs.size() < minSegments || segs.size() < 3) return std::nullopt;
  return std::string(segs[2]);
}

}  // namespace tallowmarch::handlers

#endif  // TALLOWMARCH_SERVER_HANDLERS_COMMON_PATH_H_
