// The image functions the server calls, and where they come from. The decoders and the PNG
// encoder with their libraries (libpng, libjpeg, giflib, libtiff and what it pulls in,
// libwebp, libexif) make a module of their own, tallowmarch-images.so, loaded at the first
// icon upload: a server mapped them from its start for that alone (about 1.1 MiB of its
// idle resident memory). The server links tm_image_loader, which loads the module; the
// tests of the code that calls LoadCodec link tm_image_linked, which gives the functions
// linked into the test itself.
#ifndef TALLOWMARCH_PLATFORM_IMAGE_CODEC_H_
#define TALLOWMARCH_PLATFORM_IMAGE_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/image/image.h"

namespace tallowmarch::image {

// Changed whenever Codec or the types it passes change; the module and the server must agree.
inline constexpr uint32_t kCodecABI = 1;

struct Codec {
  uint32_t abi = kCodecABI;
  size_t imageSize = sizeof(Image);
  Result<Image> (*decodeFitted)(std::string_view data, int box) = nullptr;
  Result<std::string> (*encodePNG)(const Image& img) = nullptr;
};

// The module's file name, and the C function it exports, which returns its Codec.
inline constexpr const char* kModuleFile = "tallowmarch-images.so";
inline constexpr const char* kModuleEntry = "tallowmarch_image_codec";

// The codec, loaded by the first call that succeeds; later calls return it at once. A
// failure (the module missing, damaged or of another build) is logged with its reason, and
// the next call tries again. Thread-safe.
Result<const Codec*> LoadCodec();

}  // namespace tallowmarch::image

#endif  // TALLOWMARCH_PLATFORM_IMAGE_CODEC_H_
