// One image decoder, chosen at build time by TM_FUZZ_FORMAT ("png", "jpeg", "gif", "bmp",
// "tiff" or "webp"), then what the icon upload does with a decoded image: fit, resample and
// encode as PNG.
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/image/image.h"

namespace {

using namespace std::string_view_literals;

struct Format {
  std::string_view name;
  std::vector<std::string_view> signatures;  // the file starts with one of them
};

const Format& thisFormat() {
  static const std::vector<Format> kFormats = {
      {"png", {"\x89PNG\r\n\x1a\n"sv}},
      {"jpeg", {"\xff\xd8\xff"sv}},
      {"gif", {"GIF87a"sv, "GIF89a"sv}},
      {"bmp", {"BM"sv}},
      {"tiff", {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv}},
      {"webp", {"RIFF"sv}},  // and "WEBP" at offset 8
  };
  for (const Format& f : kFormats) {
    if (f.name == TM_FUZZ_FORMAT) return f;
  }
  tallowmarch::fuzz::Fail("unknown TM_FUZZ_FORMAT");
}

bool ofThisFormat(std::string_view file) {
  const Format& f = thisFormat();
  if (f.name == "webp" && (file.size() < 12 || file.substr(8, 4) != "WEBP"sv)) return false;
  for (std::string_view sig : f.signatures) {
    if (file.starts_with(sig)) return true;
  }
  return false;
}

// Resampling costs time in proportion to the pixels; larger images are only decoded.
constexpr int64_t kMaxResizePixels = int64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  std::string_view file = fuzz::AsText(data, size);
  // Other formats belong to other targets; keep them out of this one's corpus.
  if (!ofThisFormat(file)) return -1;
  Result<image::Image> img = image::Decode(file);
  if (!img.ok()) return 0;
  const image::Image& decoded = img.value();
  TM_FUZZ_CHECK(decoded.width >= 1 && decoded.height >= 1);
  TM_FUZZ_CHECK(decoded.width <= image::kMaxSide && decoded.height <= image::kMaxSide);
  TM_FUZZ_CHECK(int64_t{decoded.width} * decoded.height <= image::kMaxPixels);
  TM_FUZZ_CHECK(decoded.pixels.size() == size_t(decoded.width) * size_t(decoded.height) * 4);
  if (int64_t{decoded.width} * decoded.height > kMaxResizePixels) return 0;

  image::Size fit = image::FitWithin(decoded.width, decoded.height, 64);
  TM_FUZZ_CHECK(fit.width >= 1 && fit.height >= 1 && fit.width <= 64 && fit.height <= 64);
  image::Image small = image::Resize(decoded, fit.width, fit.height);
  TM_FUZZ_CHECK(small.width == fit.width && small.height == fit.height);
  TM_FUZZ_CHECK(small.pixels.size() == size_t(fit.width) * size_t(fit.height) * 4);
  Result<std::string> png = image::EncodePNG(small);
  TM_FUZZ_CHECK(png.ok());
  Result<image::Image> back = image::Decode(png.value());
  TM_FUZZ_CHECK(back.ok());
  TM_FUZZ_CHECK(back.value().pixels == small.pixels);
  return 0;
}
