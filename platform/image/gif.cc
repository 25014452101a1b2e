// GIF through giflib, record by record: only the first frame is decoded, so an animation's
// later frames cost nothing (DGifSlurp would allocate every one of them first).
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int readFn(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<Reader*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), r->size - r->pos);
  std::memcpy(buf, r->data + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

Error gifError(std::string_view what, int code) {
  const char* msg = GifErrorString(code);
  return Error("gif: " + std::string(what) + (msg ? std::string(": ") + msg : ""));
}

}  // namespace

Result<Layered> DecodeGIF(std::string_view data) {
  Reader reader{reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0};
  int err = 0;
  GifFileType* gif = DGifOpen(&reader, readFn, &err);
  if (gif == nullptr) return gifError("open", err);
  struct Close {
    GifFileType* gif;
    ~Close() {
      int ignored;
      DGifCloseFile(gif, &ignored);
    }
  } close{gif};

  int transparent = -1;  // from the graphic control extension before the first frame
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return gifError("record", gif->Error);

    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return gifError("extension", gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4 && (ext[1] & 1)) {
        transparent = ext[4];
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return gifError("extension", gif->Error);
      }
      continue;
    }
    if (type == TERMINATE_RECORD_TYPE) return Error("gif: no image");
    if (type != IMAGE_DESC_RECORD_TYPE) continue;

    if (DGifGetImageDesc(gif) == GIF_ERROR) return gifError("image descriptor", gif->Error);
    const GifImageDesc& desc = gif->Image;
    // The canvas is the logical screen; a broken file whose screen is empty gets the
    // frame's own extent instead.
    int64_t canvasW = gif->SWidth, canvasH = gif->SHeight;
    if (canvasW < 1 || canvasH < 1) {
      canvasW = int64_t{desc.Left} + desc.Width;
      canvasH = int64_t{desc.Top} + desc.Height;
    }
    // The screen itself is only a size: nothing is allocated for it beyond the part the
    // frame covers, so its side is the one bound that applies here.
    if (canvasW > kMaxSide || canvasH > kMaxSide) {
      return Error("gif: image too large (" + std::to_string(canvasW) + "x" +
                   std::to_string(canvasH) + ")");
    }
    if (Status st = CheckDimensions(desc.Width, desc.Height); !st.ok()) {
      return Error("gif: frame: " + st.error().message());
    }
    const ColorMapObject* cmap = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (cmap == nullptr || cmap->Colors == nullptr) return Error("gif: no colour map");

    // The layer is the part of the frame that lies on the screen.
    int64_t x0 = std::min<int64_t>(desc.Left, canvasW);
    int64_t y0 = std::min<int64_t>(desc.Top, canvasH);
    const int64_t x1 = std::min<int64_t>(int64_t{desc.Left} + desc.Width, canvasW);
    const int64_t y1 = std::min<int64_t>(int64_t{desc.Top} + desc.Height, canvasH);
    Result<Image> img = NewImage(static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
    if (!img.ok()) return Error("gif: " + img.error().message());
    const int64_t layerW = x1 - x0;
    std::vector<GifPixelType> line(static_cast<size_t>(desc.Width));

    // Interlaced frames arrive in four passes of rows.
    static constexpr int kOffsets[] = {0, 4, 2, 1};
    static constexpr int kSteps[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int first = desc.Interlace ? kOffsets[pass] : 0;
      const int step = desc.Interlace ? kSteps[pass] : 1;
      for (int row = first; row < desc.Height; row += step) {
        if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) {
          return gifError("image data", gif->Error);
        }
        const int64_t y = int64_t{desc.Top} + row;
        if (y >= y1) continue;
        for (int col = 0; col < desc.Width; ++col) {
          const int64_t x = int64_t{desc.Left} + col;
          const int index = line[col];
          if (x >= x1 || index == transparent) continue;
          if (index >= cmap->ColorCount) return Error("gif: pixel outside the colour map");
          const GifColorType& c = cmap->Colors[index];
          uint8_t* p = &img.value().pixels[static_cast<size_t>((y - y0) * layerW + (x - x0)) * 4];
          p[0] = c.Red;
          p[1] = c.Green;
          p[2] = c.Blue;
          p[3] = 255;
        }
      }
    }
    Layered l;
    l.layer = std::move(img).value();
    if (layerW == 0 || y1 == y0) {
      // The frame lies wholly off the screen, which stays transparent: a layer without
      // pixels would give the drawing and resampling nothing to read, so it becomes one
      // transparent pixel in the corner.
      Result<Image> blank = NewImage(1, 1);
      if (!blank.ok()) return Error("gif: " + blank.error().message());
      l.layer = std::move(blank).value();
      x0 = y0 = 0;
    }
    l.canvasWidth = static_cast<int>(canvasW);
    l.canvasHeight = static_cast<int>(canvasH);
    l.left = static_cast<int>(x0);
    l.top = static_cast<int>(y0);
    return l;
  }
}

}  // namespace tallowmarch::image::internal
