#include <new>
#include <stdexcept>
#include <string>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image {

namespace internal {

Status CheckDimensions(int64_t width, int64_t height) {
  if (width < 1 || height < 1) {
    return Error("empty image (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return Error("image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  return Status::OK();
}

Result<Image> NewImage(int width, int height) {
  Image img;
  img.width = width;
  img.height = height;
  try {
    img.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    return Error("out of memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                 " image");
  } catch (const std::length_error&) {
    return Error("image too large");
  }
  return img;
}

}  // namespace internal

Result<Image> Decode(std::string_view data) {
  auto startsWith = [data](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;

  if (startsWith("\x89PNG\r\n\x1a\n"sv)) return internal::DecodePNG(data);
  if (startsWith("\xff\xd8\xff"sv)) return internal::DecodeJPEG(data);
  if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv)) return internal::DecodeGIF(data);
  if (startsWith("BM"sv)) return internal::DecodeBMP(data);
  // Classic TIFF (42) and BigTIFF (43), in either byte order.
  if (startsWith("II*\0"sv) || startsWith("MM\0*"sv) || startsWith("II+\0"sv) ||
      startsWith("MM\0+"sv)) {
    return internal::DecodeTIFF(data);
  }
  if (data.size() >= 12 && startsWith("RIFF"sv) && data.substr(8, 4) == "WEBP"sv) {
    return internal::DecodeWEBP(data);
  }
  return Error("unknown image format");
}

}  // namespace tallowmarch::image
