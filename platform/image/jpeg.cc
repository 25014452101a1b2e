// JPEG through libjpeg-turbo.
//
// libjpeg reports fatal errors by calling error_exit, which must not return: ours longjmps
// back to the setjmp in the stage function that called into the library. A longjmp skips
// destructors, so those stage functions hold nothing but plain C data; every C++ object
// (the pixel buffer, the state struct) lives in DecodeJPEG, which setjmp never returns to.
//
// A cut-off file is not fatal to libjpeg: it pads the stream with a fake end marker,
// emits a warning and "succeeds" with grey rows. Warnings are therefore counted and any
// warning refuses the image.

// jpeglib.h uses size_t and FILE without including their headers.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;  // first member: libjpeg hands us a pointer to it
  std::jmp_buf jump;
  int warnings;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void errorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Level -1 is a warning (corrupt or missing data); higher levels are trace output.
void emitMessage(j_common_ptr cinfo, int level) {
  auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
  if (level >= 0) return;
  if (err->warnings == 0) (*cinfo->err->format_message)(cinfo, err->message);
  ++err->warnings;
}

// libjpeg would print to stderr; the caller decides what to report.
void outputMessage(j_common_ptr) {}

struct State {
  jpeg_decompress_struct cinfo;
  ErrorMgr err;
};

// Stage functions: called with a zero-initialised State, only plain C locals. Each returns
// false when libjpeg gave up (State::err.message says why).
bool readHeader(State* s, const unsigned char* data, unsigned long size) {
  if (setjmp(s->err.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  jpeg_mem_src(&s->cinfo, data, size);
  // APP1 holds the EXIF block with the orientation.
  jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&s->cinfo, TRUE);
  return true;
}

bool readPixels(State* s, unsigned char* dst, size_t stride) {
  if (setjmp(s->err.jump)) return false;
  jpeg_start_decompress(&s->cinfo);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW row = dst + static_cast<size_t>(s->cinfo.output_scanline) * stride;
    if (jpeg_read_scanlines(&s->cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

}  // namespace

Result<Layered> DecodeJPEG(std::string_view data) {
  // Zeroed so that jpeg_destroy_decompress is safe whatever stage failed.
  auto s = std::make_unique<State>();
  std::memset(s.get(), 0, sizeof(State));
  s->cinfo.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = errorExit;
  s->err.pub.emit_message = emitMessage;
  s->err.pub.output_message = outputMessage;
  struct Destroy {
    State* s;
    ~Destroy() { jpeg_destroy_decompress(&s->cinfo); }
  } destroy{s.get()};

  auto fail = [&s](std::string_view what) {
    return Error("jpeg: " + std::string(what) +
                 (s->err.message[0] ? ": " + std::string(s->err.message) : ""));
  };

  if (!readHeader(s.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size())) {
    return fail("header");
  }
  // The header alone gives the size; a progressive (or any multi-scan) file makes libjpeg
  // keep the coefficients of the whole image, 128 bytes a block, at start_decompress.
  int64_t coefficients = 0;
  if (jpeg_has_multiple_scans(&s->cinfo)) {
    const int hMax = std::max(1, s->cinfo.max_h_samp_factor);
    const int vMax = std::max(1, s->cinfo.max_v_samp_factor);
    for (int c = 0; c < s->cinfo.num_components; ++c) {
      const jpeg_component_info& comp = s->cinfo.comp_info[c];
      const int64_t w =
          (int64_t{s->cinfo.image_width} * comp.h_samp_factor + hMax * 8 - 1) / (hMax * 8);
      const int64_t h =
          (int64_t{s->cinfo.image_height} * comp.v_samp_factor + vMax * 8 - 1) / (vMax * 8);
      coefficients += (w + comp.h_samp_factor) * (h + comp.v_samp_factor) * 128;
    }
  }
  if (Status st = CheckDimensions(s->cinfo.image_width, s->cinfo.image_height, coefficients);
      !st.ok()) {
    return Error("jpeg: " + st.error().message());
  }
  // And libjpeg itself never goes beyond the budget, whatever the estimate missed.
  s->cinfo.mem->max_memory_to_use = static_cast<long>(
      kMaxDecodeBytes - int64_t{s->cinfo.image_width} * s->cinfo.image_height * 4);
  int orientation = 1;
  for (jpeg_saved_marker_ptr m = s->cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      orientation = ExifOrientation(m->data, m->data_length);
      break;
    }
  }
  const bool cmyk = s->cinfo.jpeg_color_space == JCS_CMYK || s->cinfo.jpeg_color_space == JCS_YCCK;
  s->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;

  Result<Image> img =
      NewImage(static_cast<int>(s->cinfo.image_width), static_cast<int>(s->cinfo.image_height));
  if (!img.ok()) return Error("jpeg: " + img.error().message());
  std::vector<uint8_t>& px = img.value().pixels;
  if (!readPixels(s.get(), px.data(), static_cast<size_t>(img.value().width) * 4)) {
    return fail("data");
  }
  if (s->err.warnings > 0) return fail("damaged or cut off");
  if (s->cinfo.output_width != s->cinfo.image_width ||
      s->cinfo.output_height != s->cinfo.image_height) {
    return fail("unexpected output size");
  }

  if (cmyk) {
    // Adobe writers store CMYK inverted (0 is full ink); the others store it plain.
    const bool inverted = s->cinfo.saw_Adobe_marker;
    for (size_t i = 0; i < px.size(); i += 4) {
      unsigned c = px[i], m = px[i + 1], y = px[i + 2], k = px[i + 3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      px[i] = static_cast<uint8_t>((c * k + 127) / 255);
      px[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
      px[i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
      px[i + 3] = 255;
    }
  }
  return Whole(std::move(img).value(), orientation);
}

}  // namespace tallowmarch::image::internal
