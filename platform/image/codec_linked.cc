// LoadCodec for tests: the functions linked into the test, no module.
#include "platform/image/codec.h"

namespace tallowmarch::image {

Result<const Codec*> LoadCodec() {
  static const Codec codec{.decodeFitted = &DecodeFitted, .encodePNG = &EncodePNG};
  return &codec;
}

}  // namespace tallowmarch::image
