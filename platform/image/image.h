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
inline constexpr int64_t kMaxPixels = int64_t{16} << 20;
// What one decode may allocate for whole-image buffers: the decoded pixels plus what the
// decoding library keeps for the whole image besides (a progressive JPEG's coefficients, a
// lossless WEBP's own pixel copy). A file whose header implies more is refused as too
// large before anything is allocated. Resampling to an icon adds at most a quarter of this.
inline constexpr int64_t kMaxDecodeBytes = int64_t{96} << 20;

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
// frame of an animation). The image is turned the right way up by its orientation tag
// (EXIF in JPEG and WEBP, the TIFF tag). Fails on an unknown signature, damaged or cut-off
// data (also when the decoding library only warns about it), and a declared size beyond
// kMaxSide, kMaxPixels or kMaxDecodeBytes. The error's text says why; it is meant for tests
// and logs, not for clients.
Result<Image> Decode(std::string_view data);

// Decodes as Decode does and fits the turned image within box x box (FitWithin, then
// Resize when the size changes). Gives the same pixels as Resize(Decode(data)) where the
// orientation is 1, but never builds a canvas larger than the frame it holds (a GIF whose
// logical screen is far larger than its first frame costs only the frame), and turns the
// small result instead of the full-size image. Fails as Decode does.
Result<Image> DecodeFitted(std::string_view data, int box);

// The eight values of the EXIF/TIFF orientation tag: how the stored rows and columns map to
// the upright picture. 1 is upright, 2 mirrored left to right, 3 turned 180 degrees, 4
// mirrored top to bottom, 5 mirrored along the top-left diagonal (transposed), 6 needs a
// quarter turn clockwise, 7 mirrored along the top-right diagonal, 8 needs a quarter turn
// counter-clockwise. Values 5 to 8 swap width and height.
// Gives img turned upright for orientation; any other value gives img unchanged.
Image Orient(const Image& img, int orientation);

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
