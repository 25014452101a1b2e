// The per-format decoders behind image::Decode, and the checks they share.
#ifndef TALLOWMARCH_PLATFORM_IMAGE_DECODE_INTERNAL_H_
#define TALLOWMARCH_PLATFORM_IMAGE_DECODE_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

// Fails unless 1 <= width, height <= kMaxSide, width * height <= kMaxPixels and the pixels
// plus extraBytes (what the library keeps for the whole image besides) fit kMaxDecodeBytes.
// Every decoder calls it on the header's dimensions before it allocates anything sized by
// them.
Status CheckDimensions(int64_t width, int64_t height, int64_t extraBytes = 0);

// A zeroed (fully transparent) image of a size CheckDimensions accepted; fails instead of
// throwing when memory runs out. A 0 x 0 image is allowed (no pixels).
Result<Image> NewImage(int width, int height);

// A decoded first frame as it lies on its canvas, before the orientation is applied. The
// canvas outside `layer` is fully transparent (all samples 0). layer may be empty (0 x 0)
// when nothing of the frame lies on the canvas.
struct Layered {
  Image layer;
  int canvasWidth = 0;
  int canvasHeight = 0;
  int left = 0;  // the layer's place on the canvas; it lies wholly inside it
  int top = 0;
  int orientation = 1;  // 1..8, see Orient
};

// A whole image as a layer covering its canvas.
Layered Whole(Image img, int orientation = 1);

// The canvas with its layer drawn on it (no orientation applied). Fails when the canvas
// is beyond the limits of CheckDimensions.
Result<Image> Flatten(Layered l);

// Resize of the flattened canvas to width x height, computed without building the canvas:
// the transparent area contributes exact zeros, so the result is bit for bit the same.
Image ResizeLayered(const Layered& l, int width, int height);

// The orientation (1..8) in an EXIF block that starts with "Exif\0\0" or directly with the
// TIFF header ("II*\0" / "MM\0*"); 1 when it has none or cannot be read.
int ExifOrientation(const uint8_t* data, size_t size);

// Each takes a whole file whose signature the dispatcher has already recognised.
Result<Image> DecodePNG(std::string_view data);
Result<Layered> DecodeJPEG(std::string_view data);
Result<Layered> DecodeGIF(std::string_view data);
Result<Image> DecodeBMP(std::string_view data);
Result<Layered> DecodeTIFF(std::string_view data);
Result<Layered> DecodeWEBP(std::string_view data);

// Recognises the format and decodes the first frame as a layer.
Result<Layered> DecodeLayered(std::string_view data);

}  // namespace tallowmarch::image::internal

#endif  // TALLOWMARCH_PLATFORM_IMAGE_DECODE_INTERNAL_H_
