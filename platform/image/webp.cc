// WEBP through libwebp: still images directly, animations through the demuxer, whose first
// frame is decoded alone and placed on its canvas (the first frame of an animation is a key
// frame on a transparent canvas, drawn without blending). The EXIF chunk, when the
// container has one, gives the orientation.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <string>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

namespace {

struct Demuxer {
  WebPDemuxer* d;
  ~Demuxer() { WebPDemuxDelete(d); }
};

int exifOrientation(WebPDemuxer* dmux) {
  if (!(WebPDemuxGetI(dmux, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG)) return 1;
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(dmux, "EXIF", 1, &chunk)) return 1;
  const int orientation = ExifOrientation(chunk.chunk.bytes, chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);
  return orientation;
}

// What libwebp keeps for a whole image besides the output: the lossless decoder holds
// every pixel once more as 32-bit ARGB.
int64_t extraBytes(const uint8_t* bytes, size_t size, int64_t width, int64_t height) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(bytes, size, &f) != VP8_STATUS_OK) return 0;
  return f.format == 2 ? width * height * 4 : 0;
}

}  // namespace

Result<Layered> DecodeWEBP(std::string_view data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, data.size(), &features) != VP8_STATUS_OK) {
    return Error("webp: bad header");
  }

  if (!features.has_animation) {
    if (Status st =
            CheckDimensions(features.width, features.height,
                            extraBytes(bytes, data.size(), features.width, features.height));
        !st.ok()) {
      return Error("webp: " + st.error().message());
    }
    Result<Image> img = NewImage(features.width, features.height);
    if (!img.ok()) return Error("webp: " + img.error().message());
    std::vector<uint8_t>& px = img.value().pixels;
    // Fails with NOT_ENOUGH_DATA on a cut-off file.
    if (WebPDecodeRGBAInto(bytes, data.size(), px.data(), px.size(), features.width * 4) ==
        nullptr) {
      return Error("webp: damaged or cut-off data");
    }
    int orientation = 1;
    WebPData wd{bytes, data.size()};
    if (WebPDemuxer* dmux = WebPDemux(&wd)) {
      Demuxer del{dmux};
      orientation = exifOrientation(dmux);
    }
    return Whole(std::move(img).value(), orientation);
  }

  WebPData wd{bytes, data.size()};
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  WebPDemuxer* dmux = WebPDemuxPartial(&wd, &state);
  if (dmux == nullptr) return Error("webp: damaged animation");
  Demuxer del{dmux};
  if (state != WEBP_DEMUX_DONE) return Error("webp: damaged or cut-off animation");
  const int64_t canvasW = WebPDemuxGetI(dmux, WEBP_FF_CANVAS_WIDTH);
  const int64_t canvasH = WebPDemuxGetI(dmux, WEBP_FF_CANVAS_HEIGHT);
  if (canvasW != features.width || canvasH != features.height) {
    return Error("webp: inconsistent canvas size");
  }
  if (canvasW > kMaxSide || canvasH > kMaxSide) {
    return Error("webp: image too large (" + std::to_string(canvasW) + "x" +
                 std::to_string(canvasH) + ")");
  }
  WebPIterator frame;
  if (!WebPDemuxGetFrame(dmux, 1, &frame)) return Error("webp: no decodable frame");
  struct Release {
    WebPIterator* it;
    ~Release() { WebPDemuxReleaseIterator(it); }
  } release{&frame};
  // The demuxer has checked that the frame lies inside the canvas.
  if (Status st = CheckDimensions(
          frame.width, frame.height,
          extraBytes(frame.fragment.bytes, frame.fragment.size, frame.width, frame.height));
      !st.ok()) {
    return Error("webp: frame: " + st.error().message());
  }
  Result<Image> img = NewImage(frame.width, frame.height);
  if (!img.ok()) return Error("webp: " + img.error().message());
  std::vector<uint8_t>& px = img.value().pixels;
  if (WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, px.data(), px.size(),
                         frame.width * 4) == nullptr) {
    return Error("webp: damaged first frame");
  }
  Layered l;
  l.layer = std::move(img).value();
  l.canvasWidth = static_cast<int>(canvasW);
  l.canvasHeight = static_cast<int>(canvasH);
  l.left = frame.x_offset;
  l.top = frame.y_offset;
  l.orientation = exifOrientation(dmux);
  return l;
}

}  // namespace tallowmarch::image::internal
