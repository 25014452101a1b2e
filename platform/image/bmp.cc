// A small BMP decoder of our own: uncompressed 1, 4, 8, 16, 24 and 32 bits per pixel and
// the bit-field forms, with OS/2 1.x (12-byte), Windows 3 (40-byte) and V4/V5 headers.
// RLE and embedded JPEG/PNG forms are refused. Every offset is checked against the file
// size, so a cut-off file is refused instead of being read past its end.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/image/decode_internal.h"
#include "platform/image/image.h"

namespace tallowmarch::image::internal {

namespace {

constexpr uint32_t kBIRGB = 0;
constexpr uint32_t kBIBitfields = 3;
constexpr uint32_t kBIAlphaBitfields = 6;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// One channel of a bit-field pixel: where it sits and how to widen it to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;  // mask >> shift; 0 when the channel is absent

  explicit Channel(uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t get(uint32_t px, uint8_t absent) const {
    if (max == 0) return absent;
    const uint64_t v = (px & mask) >> shift;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
  }
};

Error bmpError(std::string_view what) { return Error("bmp: " + std::string(what)); }

}  // namespace

Result<Image> DecodeBMP(std::string_view file) {
  const auto* d = reinterpret_cast<const uint8_t*>(file.data());
  const size_t size = file.size();
  if (size < 14 + 12) return bmpError("file too short");
  const uint32_t pixelOffset = le32(d + 10);
  const uint32_t headerSize = le32(d + 14);
  if (headerSize < 12 || headerSize > size - 14) return bmpError("bad header size");

  int64_t width = 0, height = 0;
  uint32_t bpp = 0, compression = kBIRGB, colorsUsed = 0;
  size_t paletteEntrySize = 4;
  bool hasMasks = false;
  uint32_t masks[4] = {0, 0, 0, 0};
  size_t afterHeader = 14 + headerSize;

  if (headerSize == 12) {  // OS/2 1.x BITMAPCOREHEADER
    width = le16(d + 18);
    height = le16(d + 20);
    bpp = le16(d + 24);
    paletteEntrySize = 3;
  } else if (headerSize >= 40) {
    width = static_cast<int32_t>(le32(d + 18));
    height = static_cast<int32_t>(le32(d + 22));
    bpp = le16(d + 28);
    compression = le32(d + 30);
    colorsUsed = le32(d + 46);
    if (headerSize == 64 && compression != kBIRGB) {
      return bmpError("unsupported OS/2 compression");  // its codes mean other things
    }
    if (compression == kBIBitfields || compression == kBIAlphaBitfields) {
      hasMasks = true;
      // Windows 3 headers put the masks right after the header; V4/V5 hold them inside.
      const size_t count = compression == kBIAlphaBitfields ? 4 : 3;
      size_t at = 14 + 40;
      if (headerSize == 40) {
        if (size < at + count * 4) return bmpError("file too short for bit masks");
        afterHeader += count * 4;
      } else if (headerSize < 40 + count * 4) {
        return bmpError("header too short for bit masks");
      }
      for (size_t i = 0; i < count; ++i) masks[i] = le32(d + at + i * 4);
      if (headerSize >= 56) masks[3] = le32(d + at + 12);
    } else if (compression != kBIRGB) {
      return bmpError("unsupported compression " + std::to_string(compression));
    }
  } else {
    return bmpError("unsupported header size " + std::to_string(headerSize));
  }

  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (Status st = CheckDimensions(width, height); !st.ok()) {
    return bmpError(st.error().message());
  }
  if (hasMasks && bpp != 16 && bpp != 32) return bmpError("bit masks need 16 or 32 bits");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    return bmpError("unsupported bit depth " + std::to_string(bpp));
  }

  // Palette: entries are BGR(+reserved); indices past the stored entries read as black.
  uint8_t palette[256][3] = {};
  if (bpp <= 8) {
    const uint32_t maxEntries = 1u << bpp;
    const uint32_t entries = colorsUsed == 0 || colorsUsed > maxEntries ? maxEntries : colorsUsed;
    const size_t paletteBytes = entries * paletteEntrySize;
    if (afterHeader > size || paletteBytes > size - afterHeader) {
      return bmpError("file too short for the palette");
    }
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* e = d + afterHeader + i * paletteEntrySize;
      palette[i][0] = e[2];
      palette[i][1] = e[1];
      palette[i][2] = e[0];
    }
  }

  const uint64_t stride = (static_cast<uint64_t>(width) * bpp + 31) / 32 * 4;
  if (pixelOffset > size || stride * static_cast<uint64_t>(height) > size - pixelOffset) {
    return bmpError("pixel data cut off");
  }

  Channel red, green, blue, alpha;
  if (hasMasks) {
    red = Channel(masks[0]);
    green = Channel(masks[1]);
    blue = Channel(masks[2]);
    alpha = Channel(masks[3]);
  } else if (bpp == 16) {  // 5-5-5
    red = Channel(0x7C00);
    green = Channel(0x03E0);
    blue = Channel(0x001F);
  }

  Result<Image> img = NewImage(static_cast<int>(width), static_cast<int>(height));
  if (!img.ok()) return bmpError(img.error().message());
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row =
        d + pixelOffset + stride * static_cast<uint64_t>(topDown ? y : height - 1 - y);
    uint8_t* out = &img.value().pixels[static_cast<size_t>(y * width) * 4];
    for (int64_t x = 0; x < width; ++x, out += 4) {
      out[3] = 255;
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const uint64_t bit = static_cast<uint64_t>(x) * bpp;
          const unsigned shift = 8 - bpp - static_cast<unsigned>(bit % 8);
          const unsigned index = (row[bit / 8] >> shift) & ((1u << bpp) - 1);
          std::memcpy(out, palette[index], 3);
          break;
        }
        case 16: {
          const uint32_t px = le16(row + x * 2);
          out[0] = red.get(px, 0);
          out[1] = green.get(px, 0);
          out[2] = blue.get(px, 0);
          out[3] = alpha.get(px, 255);
          break;
        }
        case 24:
          out[0] = row[x * 3 + 2];
          out[1] = row[x * 3 + 1];
          out[2] = row[x * 3];
          break;
        case 32: {
          if (!hasMasks) {  // BGRx: the fourth byte is unused in the plain form
            out[0] = row[x * 4 + 2];
            out[1] = row[x * 4 + 1];
            out[2] = row[x * 4];
            break;
          }
          const uint32_t px = le32(row + x * 4);
          out[0] = red.get(px, 0);
          out[1] = green.get(px, 0);
          out[2] = blue.get(px, 0);
          out[3] = alpha.get(px, 255);
          break;
        }
      }
    }
  }
  return img;
}

}  // namespace tallowmarch::image::internal
