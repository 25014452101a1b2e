// The server's reading of a request head and of how its body is framed. Input: one byte
// that sets the size of the pieces the rest arrives in, then the client's bytes. The end of
// the head must be found at the same place however the bytes arrive, and a head that is
// let through must frame its body in exactly one way.
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/base/text.h"
#include "platform/http/http_internal.h"

namespace tallowmarch::fuzz {
namespace {

// The head's lines after the request line, up to the blank line.
template <typename F>
void forEachField(std::string_view head, F f) {
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos) {
    head.remove_prefix(at + 2);
    at = head.find("\r\n");
    std::string_view line = head.substr(0, at);
    if (line.empty()) return;
    f(line);
  }
}

}  // namespace
}  // namespace tallowmarch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  static fuzz::QuietLog quiet;
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view bytes = fuzz::AsText(data + 1, size - 1);

  const size_t whole = http::internal::HeadEnd(bytes);
  size_t searched = 0;
  size_t inPieces = 0;
  for (size_t have = std::min(piece, bytes.size());; have = std::min(have + piece, bytes.size())) {
    inPieces = http::internal::HeadEnd(bytes.substr(0, have), searched);
    if (inPieces != 0 || have == bytes.size()) break;
    searched = have;
  }
  TM_FUZZ_CHECK(inPieces == whole);
  if (whole == 0) return 0;
  const std::string_view head = bytes.substr(0, whole);
  TM_FUZZ_CHECK(head.ends_with("\r\n\r\n"));
  TM_FUZZ_CHECK(head.find("\r\n\r\n") == whole - 4);

  const http::internal::HeadFraming f = http::internal::CheckHead(head);
  if (!f.refusal.empty()) {
    TM_FUZZ_CHECK(!f.chunked && !f.length);
    return 0;
  }
  TM_FUZZ_CHECK(!(f.chunked && f.length));
  TM_FUZZ_CHECK(!f.chunked || f.http11);
  int hosts = 0;
  fuzz::forEachField(head, [&](std::string_view line) {
    TM_FUZZ_CHECK(line.front() != ' ' && line.front() != '\t');
    if (text::EqualFoldASCII(line.substr(0, line.find(':')), "Host")) ++hosts;
  });
  TM_FUZZ_CHECK(!f.http11 || hosts == 1);
  return 0;
}
