// The reader of client WebSocket frames. Input: one byte that sets the size of the pieces
// the rest is fed in, then the client's byte stream. The same stream fed whole must give
// the same answers.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "server/websocket/handler/frames.h"

namespace {

using tallowmarch::wshandler::FrameReader;
using tallowmarch::wshandler::IsValidCloseCode;
using tallowmarch::wshandler::kMaxControlPayload;

// Returns the reader's events as lines of text, so that two runs can be compared with ==. One Feed
// call reports at most one event and may leave bytes unused, so the inner loop calls again from
// the first unused byte until the piece is gone. piece must be at least 1: with 0 the outer loop
// would never advance.
std::vector<std::string> feed(std::string bytes, std::size_t piece) {
  FrameReader reader;
  std::vector<std::string> events;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), at + piece);
    while (at < end) {
      // Read before Feed, because Feed itself may finish the reader. One that had already finished
      // must swallow the rest of the piece without an event.
      const bool wasDone = reader.done();
      FrameReader::Step s = reader.Feed(bytes.data() + at, end - at);
      TM_FUZZ_CHECK(s.used <= end - at);
      at += s.used;
      if (wasDone) TM_FUZZ_CHECK(s.event == FrameReader::Event::kNone && at == end);
      switch (s.event) {
        case FrameReader::Event::kNone:
          TM_FUZZ_CHECK(at == end);
          break;
        case FrameReader::Event::kPing:
          TM_FUZZ_CHECK(s.payload.size() <= kMaxControlPayload);
          events.push_back("ping " + std::string(s.payload));
          break;
        case FrameReader::Event::kClose:
          TM_FUZZ_CHECK(IsValidCloseCode(s.code) && reader.done());
          events.push_back("close " + std::to_string(s.code));
          break;
        case FrameReader::Event::kFail:
          TM_FUZZ_CHECK((s.code == 1002 || s.code == 1007) && reader.done() && !s.payload.empty());
          events.push_back("fail " + std::to_string(s.code));
          break;
      }
      if (s.event == FrameReader::Event::kNone) break;
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // From 1 to 64: a first byte of 63 gives 64, and 64 gives 1 again.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  TM_FUZZ_CHECK(feed(bytes, piece) == feed(bytes, std::max<std::size_t>(bytes.size(), 1)));
  return 0;
}
