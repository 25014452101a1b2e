// PNG through libpng's simplified API. That API keeps libpng's longjmp error handling
// inside the library (it returns 0 and fills image.message), so no frame of ours ever
// sits between a setjmp and its longjmp.
#include <png.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image {

namespace {

// Releases libpng's state however the decode or encode ends. png_image_free is a no-op on
// an image that libpng has already freed after an error.
class PNGImage {
 public:
  PNGImage() {
    std::memset(&img_, 0, sizeof img_);
    img_.version = PNG_IMAGE_VERSION;
  }
  ~PNGImage() { png_image_free(&img_); }
  PNGImage(const PNGImage&) = delete;
  PNGImage& operator=(const PNGImage&) = delete;

  png_image* get() { return &img_; }
  std::string message() const { return img_.message[0] ? img_.message : "unknown error"; }

 private:
  png_image img_;
};

// The simplified API stops reading once it has the pixels, so on its own it would accept a
// file cut anywhere after the image data. Walking the chunk lengths up to IEND refuses a
// cut-off file whatever part of it is missing.
bool reachesIEND(std::string_view data) {
  size_t pos = 8;
  while (data.size() - pos >= 12) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    const uint64_t length = (uint64_t{p[0]} << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    if (length > data.size() - pos - 12) return false;
    if (std::memcmp(p + 4, "IEND", 4) == 0) return true;
    pos += 12 + length;
  }
  return false;
}

}  // namespace

namespace internal {

Result<Image> DecodePNG(std::string_view data) {
  PNGImage png;
  if (!png_image_begin_read_from_memory(png.get(), data.data(), data.size())) {
    return Error("png: " + png.message());
  }
  // Only the header has been read so far: refuse a huge declared size before allocating.
  if (Status st = CheckDimensions(png.get()->width, png.get()->height); !st.ok()) {
    return Error("png: " + st.error().message());
  }
  png.get()->format = PNG_FORMAT_RGBA;
  Result<Image> img =
      NewImage(static_cast<int>(png.get()->width), static_cast<int>(png.get()->height));
  if (!img.ok()) return Error("png: " + img.error().message());
  // A cut-off or corrupt stream makes finish_read fail ("read beyond end of data", a CRC
  // or zlib error); benign warnings do not.
  if (!png_image_finish_read(png.get(), /*background=*/nullptr, img.value().pixels.data(),
                             /*row_stride=*/0, /*colormap=*/nullptr)) {
    return Error("png: " + png.message());
  }
  if (!reachesIEND(data)) return Error("png: cut off before IEND");
  return img;
}

}  // namespace internal

Result<std::string> EncodePNG(const Image& img) {
  if (img.width < 1 || img.height < 1 ||
      img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return Error("png encode: bad image size");
  }
  const bool opaque = [&] {
    for (size_t i = 3; i < img.pixels.size(); i += 4) {
      if (img.pixels[i] != 255) return false;
    }
    return true;
  }();

  PNGImage png;
  png.get()->width = static_cast<png_uint_32>(img.width);
  png.get()->height = static_cast<png_uint_32>(img.height);
  png.get()->format = opaque ? PNG_FORMAT_RGB : PNG_FORMAT_RGBA;

  std::vector<uint8_t> rgb;
  const void* rows = img.pixels.data();
  std::string out;
  try {
    if (opaque) {
      rgb.resize(img.pixels.size() / 4 * 3);
      for (size_t s = 0, d = 0; s < img.pixels.size(); s += 4, d += 3) {
        std::memcpy(&rgb[d], &img.pixels[s], 3);
      }
      rows = rgb.data();
    }
    out.resize(PNG_IMAGE_PNG_SIZE_MAX(*png.get()));
  } catch (const std::bad_alloc&) {
    return Error("png encode: out of memory");
  }
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(png.get(), out.data(), &size, /*convert_to_8_bit=*/0, rows,
                                 /*row_stride=*/0, /*colormap=*/nullptr)) {
    return Error("png encode: " + png.message());
  }
  out.resize(size);
  return out;
}

}  // namespace tallowmarch::image
