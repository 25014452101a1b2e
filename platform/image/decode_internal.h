// The per-format decoders behind image::Decode, and the checks they share.
#ifndef TALLOWMARCH_PLATFORM_IMAGE_DECODE_INTERNAL_H_
#define TALLOWMARCH_PLATFORM_IMAGE_DECODE_INTERNAL_H_

#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

// Fails unless 1 <= width, height <= kMaxSide and width * height <= kMaxPixels. Every
// decoder calls it on the header's dimensions before it allocates anything sized by them.
Status CheckDimensions(int64_t width, int64_t height);

// A zeroed (fully transparent) image of a size CheckDimensions accepted; fails instead of
// throwing when memory runs out.
Result<Image> NewImage(int width, int height);

// Each takes a whole file whose signature the dispatcher has already recognised.
Result<Image> DecodePNG(std::string_view data);
Result<Image> DecodeJPEG(std::string_view data);
Result<Image> DecodeGIF(std::string_view data);
Result<Image> DecodeBMP(std::string_view data);
Result<Image> DecodeTIFF(std::string_view data);
Result<Image> DecodeWEBP(std::string_view data);

}  // namespace tallowmarch::image::internal

#endif  // TALLOWMARCH_PLATFORM_IMAGE_DECODE_INTERNAL_H_
