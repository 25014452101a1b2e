// Test helpers: synthetic images, a scratch directory, and image files made by
// ImageMagick's `convert` (a test-only tool; tests that need it skip without it).
// Shared by the tests of the image module, the icon handlers and the icon e2e suite.
#ifndef TALLOWMARCH_TESTS_SUPPORT_IMAGES_H_
#define TALLOWMARCH_TESTS_SUPPORT_IMAGES_H_

#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/image/image.h"

namespace tallowmarch::testsupport {

using image::Image;

// An opaque-by-default image of one colour.
inline Image Constant(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r, img.pixels[i + 1] = g, img.pixels[i + 2] = b, img.pixels[i + 3] = a;
  }
  return img;
}

// Opaque pixels of pure LCG noise: incompressible, so a PNG of it is about as large as
// its pixels.
inline Image Noise(int w, int h, uint32_t seed) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    img.pixels[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(seed >> 24);
  }
  return img;
}

// A scratch directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tm-image-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Writes img as a PAM file (RGBA, 8 bits), which convert reads losslessly.
inline bool WritePAM(const std::string& path, const Image& img) {
  std::string s = "P7\nWIDTH " + std::to_string(img.width) + "\nHEIGHT " +
                  std::to_string(img.height) +
                  "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  s.append(reinterpret_cast<const char*>(img.pixels.data()), img.pixels.size());
  return WriteFile(path, s);
}

inline bool HaveConvert() {
  static const bool have = std::system("command -v convert >/dev/null 2>&1") == 0;
  return have;
}

// Runs `convert <args>` (arguments already shell-quoted where needed), at most 120 s.
inline bool Convert(const std::string& args) {
  const std::string cmd = "timeout 120 convert " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A deterministic photo-like image: smooth colour gradients, a few waves of different
// frequencies and some pixel noise, all opaque.
inline Image PhotoLike(int width, int height) {
  Image img{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  uint32_t seed = 12345;
  auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 24) % 25 - 12;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      const double r = 128 + 90 * std::sin(6.0 * u + 2.0 * v) + 30 * std::sin(40.0 * u);
      const double g = 60 + 150 * v + 25 * std::cos(25.0 * v + 9.0 * u);
      const double b = 200 - 120 * u * v + 35 * std::sin(70.0 * (u + v));
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * width + x) * 4];
      auto clamp8 = [](double c) { return static_cast<uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c); };
      p[0] = clamp8(r + noise());
      p[1] = clamp8(g + noise());
      p[2] = clamp8(b + noise());
      p[3] = 255;
    }
  }
  return img;
}

// An opaque image of `colours` distinct colours (2, 16 or 64) in a grid of blocks, exact in
// every palette format; with 2 colours, black and white.
inline Image Blocks(int width, int height, int colours = 16) {
  const int grid = colours <= 2 ? 2 : colours <= 16 ? 4 : 8;
  Image img{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int k = ((y * grid / height) * grid + (x * grid / width)) % colours;
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * width + x) * 4];
      if (colours <= 2) {
        p[0] = p[1] = p[2] = k ? 255 : 0;
      } else {  // odd multipliers keep the colours distinct modulo 256
        p[0] = static_cast<uint8_t>(k * 53 + 7);
        p[1] = static_cast<uint8_t>(k * 97 + 100);
        p[2] = static_cast<uint8_t>(k * 151 + 31);
      }
      p[3] = 255;
    }
  }
  return img;
}

// Mean absolute difference over all samples, and the largest single difference.
struct Diff {
  double mean = 0;
  int max = 0;
};
inline Diff Compare(const Image& a, const Image& b) {
  Diff d;
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return {1e9, 255};
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    const int e = std::abs(int{a.pixels[i]} - int{b.pixels[i]});
    sum += e;
    d.max = std::max(d.max, e);
  }
  d.mean = sum / a.pixels.size();
  return d;
}

// A PNG whose header declares width x height RGBA pixels, followed by a tiny (and far too
// short) compressed stream and IEND: only a decoder that trusts the header would allocate.
inline std::string PNGDeclaring(uint32_t width, uint32_t height) {
  auto crc32 = [](std::string_view d) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](std::string_view type, std::string_view body) {
    std::string typed = std::string(type) + std::string(body);
    return be32(static_cast<uint32_t>(body.size())) + typed + be32(crc32(typed));
  };
  using namespace std::string_literals;
  const std::string ihdr = be32(width) + be32(height) + "\x08\x06\x00\x00\x00"s;
  // zlib stream of a few zero bytes (stored block), nowhere near width * height * 4.
  const std::string idat = "\x78\x01\x01\x04\x00\xfb\xff\x00\x00\x00\x00\x00\x04\x00\x01"s;
  return "\x89PNG\r\n\x1a\n"s + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// An uncompressed bottom-up BMP (BITMAPINFOHEADER) of width x height at bits per pixel, each
// pixel byte fill; with 8 bits or fewer a grey palette (black to white) precedes the pixels.
inline std::string UncompressedBMP(int32_t width, int32_t height, uint16_t bits, char fill) {
  const uint32_t paletteEntries = bits <= 8 ? 1u << bits : 0;
  const uint32_t offset = 14 + 40 + 4 * paletteEntries;
  const uint32_t stride = (static_cast<uint32_t>(width) * bits + 31) / 32 * 4;
  const uint32_t pixelBytes = stride * static_cast<uint32_t>(height);
  const uint32_t fileSize = offset + pixelBytes, headerSize = 40;
  const uint16_t planes = 1;
  std::string bmp(offset, '\0');
  bmp[0] = 'B', bmp[1] = 'M';
  std::memcpy(&bmp[2], &fileSize, 4);
  std::memcpy(&bmp[10], &offset, 4);
  std::memcpy(&bmp[14], &headerSize, 4);
  std::memcpy(&bmp[18], &width, 4);
  std::memcpy(&bmp[22], &height, 4);
  std::memcpy(&bmp[26], &planes, 2);
  std::memcpy(&bmp[28], &bits, 2);
  for (uint32_t i = 0; i < paletteEntries; ++i) {
    const char grey = static_cast<char>(paletteEntries == 1 ? 0 : i * 255 / (paletteEntries - 1));
    bmp[54 + 4 * i] = bmp[55 + 4 * i] = bmp[56 + 4 * i] = grey;
  }
  bmp.append(pixelBytes, fill);
  return bmp;
}

// An EXIF block ("Exif\0\0" and a little-endian TIFF structure) whose IFD0 holds only the
// orientation tag.
inline std::string ExifWithOrientation(int orientation) {
  std::string b("Exif\0\0II*\0\x08\0\0\0", 14);
  b += std::string("\x01\0", 2);                    // one entry
  b += std::string("\x12\x01\x03\0\x01\0\0\0", 8);  // Orientation, SHORT, count 1
  b += static_cast<char>(orientation);
  b += std::string("\0\0\0", 3);
  b += std::string("\0\0\0\0", 4);  // no next IFD
  return b;
}

// jpeg with an APP1 EXIF segment carrying the orientation inserted right after its SOI.
inline std::string JPEGWithOrientation(const std::string& jpeg, int orientation) {
  const std::string exif = ExifWithOrientation(orientation);
  const size_t len = exif.size() + 2;
  std::string seg = "\xff\xe1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xff);
  return jpeg.substr(0, 2) + seg + exif + jpeg.substr(2);
}

// A still WEBP (a simple-format file, "RIFF....WEBPVP8L..." or "VP8 ") rewrapped in the
// extended format with an EXIF chunk carrying the orientation.
inline std::string WEBPWithOrientation(const std::string& webp, int width, int height,
                                       int orientation) {
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le24 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
  };
  const std::string exif = ExifWithOrientation(orientation).substr(6);  // TIFF header on
  std::string vp8x = "VP8X" + le32(10) + std::string(1, '\x08') + std::string(3, '\0') +
                     le24(width - 1) + le24(height - 1);
  std::string exifChunk = "EXIF" + le32(static_cast<uint32_t>(exif.size())) + exif;
  if (exifChunk.size() % 2) exifChunk += '\0';
  const std::string body = "WEBP" + vp8x + webp.substr(12) + exifChunk;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// A GIF whose logical screen is screenW x screenH with one frameW x frameH frame at (left,
// top): blocks of 4 x 4 pixels alternating red and blue, or all red with solid. Only the
// frame's pixels are ever held, so a huge screen or frame costs the test little.
inline std::string GIFFrame(int screenW, int screenH, int left, int top, int frameW, int frameH,
                            bool solid = false) {
  std::string out;
  auto write = [](GifFileType* g, const GifByteType* b, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), n);
    return n;
  };
  int err = 0;
  GifFileType* gif = EGifOpen(&out, write, &err);
  if (gif == nullptr) return "";
  GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* cmap = GifMakeMapObject(2, colours);
  bool ok = EGifPutScreenDesc(gif, screenW, screenH, 1, 0, cmap) != GIF_ERROR &&
            EGifPutImageDesc(gif, left, top, frameW, frameH, false, nullptr) != GIF_ERROR;
  std::vector<GifPixelType> line(static_cast<size_t>(frameW));
  for (int y = 0; ok && y < frameH; ++y) {
    for (int x = 0; x < frameW; ++x) line[x] = solid ? 0 : ((x / 4 + y / 4) % 2);
    ok = EGifPutLine(gif, line.data(), frameW) != GIF_ERROR;
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(cmap);
  return ok ? out : "";
}

// The process's resident memory in bytes, from /proc/self/statm.
inline int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * 4096;
}

}  // namespace tallowmarch::testsupport

#endif  // TALLOWMARCH_TESTS_SUPPORT_IMAGES_H_
