// TIFF through libtiff, reading from memory with client procedures. Only the first
// directory (page) is decoded, by libtiff's RGBA interface, which handles every
// photometric interpretation, bit depth and compression the library knows.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

namespace {

// No single libtiff allocation (a strip or tile buffer) may exceed this, whatever the
// file claims about its layout: a few of them live beside the pixels within the decode
// budget.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t{16} << 20;

struct Source {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
  char message[256];  // the first error libtiff reported
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t len) {
  auto* s = static_cast<Source*>(h);
  if (len <= 0 || s->pos >= s->size) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(len), s->size - s->pos);
  std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Source*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = s->size;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->pos = base + off;  // past the end is allowed; reads there return nothing
  return s->pos;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<Source*>(h)->size; }
int mapProc(thandle_t, void**, toff_t*) { return 0; }  // no mapping: every read is checked
void unmapProc(thandle_t, void*, toff_t) {}

int errorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<Source*>(user);
  if (s->message[0] == '\0') {
    int n = std::snprintf(s->message, sizeof s->message, "%s: ", module ? module : "tiff");
    if (n < 0 || static_cast<size_t>(n) >= sizeof s->message) n = 0;
    std::vsnprintf(s->message + n, sizeof s->message - n, fmt, ap);
  }
  return 1;  // handled: keeps libtiff from printing to stderr
}

// Unknown tags and the like are harmless; damaged data comes through errorHandler.
int warningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<Layered> DecodeTIFF(std::string_view data) {
  Source src{reinterpret_cast<const uint8_t*>(data.data()), data.size(), 0, {}};
  auto fail = [&src](std::string_view what) {
    return Error("tiff: " + std::string(what) +
                 (src.message[0] ? ": " + std::string(src.message) : ""));
  };

  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return Error("tiff: out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxSingleAlloc);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, errorHandler, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, warningHandler, &src);
  // "m": never memory-map; "r": read only.
  TIFF* tif = TIFFClientOpenExt("upload", "rm", &src, readProc, writeProc, seekProc, closeProc,
                                sizeProc, mapProc, unmapProc, opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) return fail("open");
  struct Close {
    TIFF* tif;
    ~Close() { TIFFClose(tif); }
  } close{tif};

  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    return fail("no image size");
  }
  if (Status st = CheckDimensions(width, height); !st.ok()) {
    return Error("tiff: " + st.error().message());
  }
  char why[1024] = {};
  if (!TIFFRGBAImageOK(tif, why)) return Error("tiff: unsupported: " + std::string(why));

  // Asking for the file's own orientation makes libtiff hand the rows over as stored (it
  // would only flip them, never transpose); the turn is applied later with the others.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  if (!TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation) ||
      orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT) {
    orientation = ORIENTATION_TOPLEFT;
  }
  Result<Image> img = NewImage(static_cast<int>(width), static_cast<int>(height));
  if (!img.ok()) return Error("tiff: " + img.error().message());
  std::vector<uint8_t>& px = img.value().pixels;
  // libtiff fills packed 32-bit ABGR words; our buffer has exactly that many bytes and
  // vector storage is suitably aligned for uint32_t.
  auto* raster = reinterpret_cast<uint32_t*>(px.data());
  if (!TIFFReadRGBAImageOriented(tif, width, height, raster, orientation,
                                 /*stop_on_error=*/1) ||
      src.message[0] != '\0') {
    return fail("image data");
  }
  // Unpack in place. libtiff hands out alpha premultiplied (it converts unassociated
  // alpha to associated); undo that so the result is straight alpha like every decoder's.
  for (size_t i = 0; i < px.size(); i += 4) {
    uint32_t w;
    std::memcpy(&w, &px[i], 4);
    const unsigned a = TIFFGetA(w);
    unsigned r = TIFFGetR(w), g = TIFFGetG(w), b = TIFFGetB(w);
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      r = std::min(255u, (r * 255 + a / 2) / a);
      g = std::min(255u, (g * 255 + a / 2) / a);
      b = std::min(255u, (b * 255 + a / 2) / a);
    }
    px[i] = static_cast<uint8_t>(r);
    px[i + 1] = static_cast<uint8_t>(g);
    px[i + 2] = static_cast<uint8_t>(b);
    px[i + 3] = static_cast<uint8_t>(a);
  }
  return Whole(std::move(img).value(), orientation);
}

}  // namespace tallowmarch::image::internal
