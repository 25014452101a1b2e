// The scrape endpoint's choice of format and compression. Input: the Accept value, a line
// feed, then the Accept-Encoding value.
#include "fuzz/fuzz_util.h"
#include "platform/metrics/exposition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  auto [accept, acceptEncoding] = fuzz::SplitLine(fuzz::AsText(data, size));
  metrics::Format format = metrics::NegotiateFormat(accept);
  TM_FUZZ_CHECK(format.escaping == "allow-utf-8" || format.escaping == "underscores" ||
                format.escaping == "dots" || format.escaping == "values");
  TM_FUZZ_CHECK(!format.ContentType().empty());
  metrics::Compression c = metrics::NegotiateCompression(acceptEncoding);
  TM_FUZZ_CHECK(c == metrics::Compression::kIdentity || c == metrics::Compression::kGzip);
  return 0;
}
