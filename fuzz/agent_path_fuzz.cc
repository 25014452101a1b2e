// How per-agent endpoints take the agent identity out of a decoded path. Input: the path.
#include "fuzz/fuzz_util.h"
#include "server/handlers/common/path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  std::string_view path = fuzz::AsText(data, size);
  for (size_t minSegments : {3, 4}) {
    std::optional<std::string> id = handlers::AgentIdentity(path, minSegments);
    if (!id) continue;
    // One segment, and one that the path really holds.
    TM_FUZZ_CHECK(id->find('/') == std::string::npos);
    TM_FUZZ_CHECK(path.find(*id) != std::string_view::npos);
    TM_FUZZ_CHECK(handlers::pathSegments(path).size() >= minSegments);
  }
  return 0;
}
