// The Lanczos-3 resampler on arbitrary pixels. Input: source width and height, target width
// and height (one byte each), then the RGBA samples, repeated to fill the source image.
#include <cstdlib>

#include "fuzz/fuzz_util.h"
#include "platform/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  if (size < 4) return -1;
  image::Image src;
  src.width = 1 + data[0] % 64;
  src.height = 1 + data[1] % 64;
  const int width = 1 + data[2] % 128;
  const int height = 1 + data[3] % 128;
  data += 4;
  size -= 4;
  src.pixels.resize(size_t(src.width) * size_t(src.height) * 4, 0);
  if (size > 0) {
    for (size_t i = 0; i < src.pixels.size(); ++i) src.pixels[i] = data[i % size];
  }
  image::Image out = image::Resize(src, width, height);
  TM_FUZZ_CHECK(out.width == width && out.height == height);
  TM_FUZZ_CHECK(out.pixels.size() == size_t(width) * size_t(height) * 4);

  // Normalised weights: an image of one colour keeps that colour (up to rounding), and a
  // fully transparent one stays fully transparent.
  bool constant = true;
  for (size_t i = 4; i < src.pixels.size() && constant; ++i) {
    constant = src.pixels[i] == src.pixels[i % 4];
  }
  if (constant) {
    const uint8_t alpha = src.pixels[3];
    for (size_t i = 0; i < out.pixels.size(); ++i) {
      if (i % 4 == 3 || alpha != 0) {
        TM_FUZZ_CHECK(std::abs(int(out.pixels[i]) - int(src.pixels[i % 4])) <= 1);
      }
    }
  }
  return 0;
}
