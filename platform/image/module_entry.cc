// The entry point of tallowmarch-images.so (the image module): every other symbol of the
// module stays hidden (CMake: hidden visibility, static libraries' symbols excluded).
#include "platform/image/codec.h"

extern "C" __attribute__((visibility("default"))) const tallowmarch::image::Codec*
tallowmarch_image_codec() {
  static const tallowmarch::image::Codec codec{
      .decodeFitted = &tallowmarch::image::DecodeFitted,
      .encodePNG = &tallowmarch::image::EncodePNG,
  };
  return &codec;
}
