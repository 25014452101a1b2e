// WEBP through libwebp: still images directly, animations through the demuxer (the first
// frame, fully composed on its canvas).
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <string>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

Result<Image> DecodeWEBP(std::string_view data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, data.size(), &features) != VP8_STATUS_OK) {
    return Error("webp: bad header");
  }
  if (Status st = CheckDimensions(features.width, features.height); !st.ok()) {
    return Error("webp: " + st.error().message());
  }
  Result<Image> img = NewImage(features.width, features.height);
  if (!img.ok()) return Error("webp: " + img.error().message());
  std::vector<uint8_t>& px = img.value().pixels;

  if (!features.has_animation) {
    // Fails with NOT_ENOUGH_DATA on a cut-off file.
    if (WebPDecodeRGBAInto(bytes, data.size(), px.data(), px.size(), features.width * 4) ==
        nullptr) {
      return Error("webp: damaged or cut-off data");
    }
    return img;
  }

  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return Error("webp: library version mismatch");
  options.color_mode = MODE_RGBA;  // straight alpha
  options.use_threads = 0;
  WebPData wd{bytes, data.size()};
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &options);  // refuses incomplete files
  if (dec == nullptr) return Error("webp: damaged or cut-off animation");
  struct Delete {
    WebPAnimDecoder* dec;
    ~Delete() { WebPAnimDecoderDelete(dec); }
  } del{dec};
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec, &info) ||
      static_cast<int>(info.canvas_width) != features.width ||
      static_cast<int>(info.canvas_height) != features.height) {
    return Error("webp: inconsistent canvas size");
  }
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderHasMoreFrames(dec) || !WebPAnimDecoderGetNext(dec, &frame, &timestamp)) {
    return Error("webp: no decodable frame");
  }
  std::memcpy(px.data(), frame, px.size());
  return img;
}

}  // namespace tallowmarch::image::internal
