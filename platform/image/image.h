// Raster images in memory: decoding of PNG, JPEG, GIF, BMP, TIFF and WEBP files, a
// separable Lanczos-3 resampler, and PNG encoding.
//
// Every operation is a pure function of its arguments: safe to call from any number of
// threads at once. None of them logs or throws.
#ifndef TALLOWMARCH_PLATFORM_IMAGE_IMAGE_H_
#define TALLOWMARCH_PLATFORM_IMAGE_IMAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tallowmarch::image {

// Largest side and largest pixel count Decode accepts. The limits are checked against the
// file's header before any pixel buffer is allocated, so a small file that declares a huge
// image costs nothing.
inline constexpr int kMaxSide = 16384;
inline constexpr int64_t kMaxPixels = int64_t{64} << 20;

// An image of 8-bit red, green, blue and alpha samples, in that order, not premultiplied.
// Rows run top to bottom without padding: pixels.size() == width * height * 4.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Decodes one image from a whole file held in memory. The format is recognised from the
// leading signature only: PNG, JPEG, GIF (the first frame, composited on a transparent
// canvas of the logical screen size), BMP (1, 4, 8, 16, 24 and 32 bits per pixel,
// uncompressed or bit fields; RLE and embedded forms are refused), TIFF and WEBP (the first
// frame of an animation). Fails on an unknown signature, damaged or cut-off data (also when
// the decoding library only warns about it), and a declared size beyond kMaxSide or
// kMaxPixels. The error's text says why; it is meant for tests and logs, not for clients.
Result<Image> Decode(std::string_view data);

// The size of an image of width x height fitted within box x box with its aspect ratio:
// unchanged when both sides are at most box (never enlarged); otherwise the longer side
// becomes box and the other is box scaled by the aspect ratio, truncated toward zero and
// at least 1. Both sides must be at least 1.
Size FitWithin(int width, int height, int box);

// Resamples img to width x height (both at least 1) with a Lanczos filter of three lobes,
// first along the width, then along the height. When shrinking, the kernel is widened by
// the scale factor so that every source pixel contributes; weights are normalised, so a
// constant image stays constant. Colour is filtered premultiplied by alpha, so fully
// transparent pixels lend no colour to their neighbours; the result is straight alpha.
Image Resize(const Image& img, int width, int height);

// Encodes img as a PNG file: 8 bits per sample, RGB when every pixel is opaque, RGBA
// otherwise. Fails with a message starting with "png encode: ".
Result<std::string> EncodePNG(const Image& img);

}  // namespace tallowmarch::image

#endif  // TALLOWMARCH_PLATFORM_IMAGE_IMAGE_H_
