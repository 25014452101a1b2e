/*
 * Turns encoded image bytes into upright RGBA pixels, at full size or fitted into a box.
 * DecodeLayered picks a decoder from the leading bytes and gets back a Layered: a canvas size, one
 * layer placed on it and an orientation. Decode flattens that to the whole canvas and then orients
 * it, while DecodeFitted brings it to the target size before orienting. Failures travel back
 * through each Result as an Error.
 */
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image {

namespace internal {

Status CheckDimensions(int64_t width, int64_t height, int64_t extraBytes) {
  if (width < 1 || height < 1) {
    return Error("empty image (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  // The sides are bounded before they are multiplied, and extraBytes is compared with what the
  // pixels leave over instead of being added to them, so a huge value cannot overflow a sum.
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels ||
      extraBytes > kMaxDecodeBytes - width * height * 4) {
    return Error("image too large (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  return Status::OK();
}

Result<Image> NewImage(int width, int height) {
  Image img;
  img.width = width;
  img.height = height;
  try {
    // Widened before multiplying so the product is not computed in int. The zero fill is
    // transparent black, which Flatten relies on around the layer.
    img.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  } catch (const std::bad_alloc&) {
    return Error("out of memory for a " + std::to_string(width) + "x" + std::to_string(height) +
                 " image");
  } catch (const std::length_error&) {
    return Error("image too large");
  }
  return img;
}

Layered Whole(Image img, int orientation) {
  Layered l;
  l.canvasWidth = img.width;
  l.canvasHeight = img.height;
  l.orientation = orientation;
  l.layer = std::move(img);
  return l;
}

Result<Image> Flatten(Layered l) {
  if (l.left == 0 && l.top == 0 && l.layer.width == l.canvasWidth &&
      l.layer.height == l.canvasHeight) {
    return std::move(l.layer);
  }
  if (Status st = CheckDimensions(l.canvasWidth, l.canvasHeight); !st.ok()) return st.error();
  Result<Image> canvas = NewImage(l.canvasWidth, l.canvasHeight);
  if (!canvas.ok()) return canvas;
  const size_t row = static_cast<size_t>(l.layer.width) * 4;
  for (int y = 0; y < l.layer.height; ++y) {
    // Needs the layer to lie within the canvas. With a canvas 10 wide and a layer at left 2, top
    // 3, layer row 1 starts at byte (4 * 10 + 2) * 4 = 168.
    const size_t at = (static_cast<size_t>(l.top + y) * l.canvasWidth + l.left) * 4;
    std::memcpy(&canvas.value().pixels[at], &l.layer.pixels[y * row], row);
  }
  return canvas;
}

Result<Layered> DecodeLayered(std::string_view data) {
  // The views carry their length, so the zero bytes in the TIFF signatures are compared too. Input
  // shorter than sig gives a shorter view and does not match.
  auto startsWith = [data](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  using namespace std::string_view_literals;
  auto whole = [](Result<Image> img) -> Result<Layered> {
    if (!img.ok()) return img.error();
    return Whole(std::move(img).value());
  };

  if (startsWith("\x89PNG\r\n\x1a\n"sv)) return whole(DecodePNG(data));
  if (startsWith("\xff\xd8\xff"sv)) return DecodeJPEG(data);
  if (startsWith("GIF87a"sv) || startsWith("GIF89a"sv)) return DecodeGIF(data);
  if (startsWith("BM"sv)) return whole(DecodeBMP(data));
  // Classic TIFF (42) and BigTIFF (43), in either byte order.
  if (startsWith("II*\0"sv) || startsWith("MM\0*"sv) || startsWith("II+\0"sv) ||
      startsWith("MM\0+"sv)) {
    return DecodeTIFF(data);
  }
  // RIFF also wraps other formats, so bytes 8 to 11 decide. The size test comes first because
  // substr throws when its start is past the end.
  if (data.size() >= 12 && startsWith("RIFF"sv) && data.substr(8, 4) == "WEBP"sv) {
    return DecodeWEBP(data);
  }
  return Error("unknown image format");
}

}  // namespace internal

Result<Image> Decode(std::string_view data) {
  Result<internal::Layered> l = internal::DecodeLayered(data);
  if (!l.ok()) return l.error();
  // Taken out before l is moved from.
  const int orientation = l.value().orientation;
  Result<Image> img = internal::Flatten(std::move(l).value());
  if (!img.ok() || orientation == 1) return img;
  return Orient(img.value(), orientation);
}

Result<Image> DecodeFitted(std::string_view data, int box) {
  Result<internal::Layered> decoded = internal::DecodeLayered(data);
  if (!decoded.ok()) return decoded.error();
  internal::Layered& l = decoded.value();
  // The fit follows the upright picture; the resample runs on the stored one, to the
  // stored-orientation form of that size, and only its small result is turned.
  const bool swaps = l.orientation >= 5 && l.orientation <= 8;
  // For a stored 400x300 canvas with orientation 6 the fit is asked for 300x400; an answer of
  // 75x100 becomes a stored size of 100x75, which Orient turns back into 75x100.
  const Size fit = swaps ? FitWithin(l.canvasHeight, l.canvasWidth, box)
                         : FitWithin(l.canvasWidth, l.canvasHeight, box);
  const Size stored = swaps ? Size{fit.height, fit.width} : fit;
  Image out;
  if (stored.width == l.canvasWidth && stored.height == l.canvasHeight) {
    Result<Image> flat = internal::Flatten(std::move(l));
    if (!flat.ok()) return flat;
    out = std::move(flat).value();
  } else {
    out = internal::ResizeLayered(l, stored.width, stored.height);
  }
  if (decoded.value().orientation == 1) return out;
  return Orient(out, decoded.value().orientation);
}

Image Orient(const Image& img, int orientation) {
  // Orientation 1 and values out of range give an unchanged copy.
  if (orientation < 2 || orientation > 8) return img;
  const int w = img.width, h = img.height;
  const bool swaps = orientation >= 5;
  Image out;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.pixels.resize(img.pixels.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // (sx, sy) is the stored pixel that lands on output (x, y). With orientation 6 a 3x2 image
      // becomes 2x3, and output (0, 0) comes from stored (0, 1), the bottom left: a quarter turn
      // clockwise.
      int sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;
        case 3:
          sx = w - 1 - x, sy = h - 1 - y;
          break;
        case 4:
          sy = h - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        case 6:
          sx = y, sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y, sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y, sy = x;
          break;
      }
      std::memcpy(&out.pixels[(static_cast<size_t>(y) * out.width + x) * 4],
                  &img.pixels[(static_cast<size_t>(sy) * w + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace tallowmarch::image
