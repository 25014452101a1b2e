// The multipart/form-data parser behind the icon upload. Input: the Content-Type header
// value, a line feed, then the body.
#include "fuzz/fuzz_util.h"
#include "platform/http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  auto [contentType, body] = fuzz::SplitLine(fuzz::AsText(data, size));
  Result<http::MultipartForm> form = http::ParseMultipartForm(contentType, body);
  if (!form.ok()) return 0;
  TM_FUZZ_CHECK(form.value().parts.size() <= http::kMaxMultipartParts);
  for (const http::MultipartPart& part : form.value().parts) {
    // Every part's content is a view into the body itself.
    TM_FUZZ_CHECK(part.data.data() >= body.data());
    TM_FUZZ_CHECK(part.data.data() + part.data.size() <= body.data() + body.size());
  }
  (void)form.value().FirstFile("icon");
  return 0;
}
