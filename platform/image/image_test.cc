#include "platform/image/image.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/images.h"

namespace tallowmarch::image {
namespace {

using testsupport::Compare;
using testsupport::Diff;

Image Constant(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // The cast comes first so that the whole product is computed in size_t rather than in int.
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

// The photo-like image with alpha running from 128 at the left to 255 at the right.
Image Translucent(int w, int h) {
  // Only the alpha samples are overwritten. For w = 61, x = 0 gives 128, x = 30 gives 128 + 63 =
  // 191 and x = 60 gives 255. w must be at least 2, because the ramp divides by w - 1.
  Image img = testsupport::PhotoLike(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      img.pixels[(static_cast<size_t>(y) * w + x) * 4 + 3] = 128 + x * 127 / (w - 1);
  }
  return img;
}

// Works on a copy and starts at index 3, so colour stays as it was and only alpha becomes 255. The
// photo source goes through it, because it is also stored in forms without alpha, where nothing
// but 255 could match.
Image Opaque(const Image& img) {
  Image out = img;
  for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

// One file made by convert from a known source image, and how closely it must decode.
struct Fixture {
  // Key into files_ and references_, and also the base name of the output file, so two fixtures
  // must not share it.
  std::string name;
  std::string source;  // key into sources()
  // Only the first "%o" is replaced, and the text from the last dot on is taken as the file's
  // extension, so args must end with the output name.
  std::string args;    // convert options and output, "%o" standing for the output path
  // Lossless forms must decode to the source within maxDiff. Lossy ones are compared with
  // ImageMagick's own decoding of the same file instead, which isolates our decoder.
  int maxDiff;     // largest allowed per-sample difference
  // Catches a small error spread over the whole picture, which maxDiff alone would let through.
  double maxMean;  // largest allowed mean difference
  // When set, the suite also has convert decode the file, and the test reads its expected pixels
  // from references_ instead of sources_.
  bool lossy = false;
  // For BMP: the header size and bits per pixel the file must have, so the fixture
  // really covers the form it claims to.
  uint32_t bmpHeader = 0;
  // Checked only when bmpHeader is not 0.
  int bmpBits = 0;
};

const std::vector<Fixture>& fixtures() {
  // Built on the first call and kept, so the tests and the set-up walk the same list. The limits
  // follow what each form can hold: RGB565 has 32 levels of red, 255 / 31 or about 8 apart, hence
  // a maxDiff of 8, while 8-bit lossless forms must match exactly.
  static const std::vector<Fixture> kFixtures = {
      {"png_rgba", "translucent", "PNG32:%o.png", 0, 0},
      {"png_16bit", "translucent", "-depth 16 PNG64:%o.png", 1, 0.5},
      {"png_interlaced", "translucent", "-interlace PNG PNG32:%o.png", 0, 0},
      {"png_palette", "blocks16", "PNG8:%o.png", 0, 0},
      {"png_grey", "bw", "-type Grayscale PNG:%o.png", 0, 0},
      {"jpeg", "photo", "-quality 95 %o.jpg", 2, 0.5, true},
      {"jpeg_progressive", "photo", "-quality 95 -interlace JPEG %o.jpg", 2, 0.5, true},
      {"jpeg_grey", "bw", "-type Grayscale -quality 95 %o.jpg", 2, 0.5, true},
      {"jpeg_cmyk", "photo", "-colorspace CMYK -quality 95 %o.jpg", 3, 1, true},
      {"gif", "blocks16", "%o.gif", 0, 0},
      {"gif_interlaced", "blocks64", "-interlace GIF %o.gif", 0, 0},
      {"bmp1", "bw", "-type Bilevel BMP3:%o.bmp", 0, 0, false, 40, 1},
      {"bmp4", "blocks16", "-type Palette -compress None BMP3:%o.bmp", 0, 0, false, 40, 4},
      {"bmp8", "blocks64", "-type Palette -compress None BMP3:%o.bmp", 0, 0, false, 40, 8},
      {"bmp16_bitfields", "photo", "-alpha off -define bmp:subtype=RGB565 BMP:%o.bmp", 8, 4, false,
       124, 16},
      {"bmp24", "photo", "-type TrueColor BMP3:%o.bmp", 0, 0, false, 40, 24},
      {"bmp32_alpha", "translucent", "-type TrueColorAlpha BMP:%o.bmp", 0, 0, false, 124, 32},
      {"bmp_os2", "photo", "BMP2:%o.bmp", 0, 0, false, 12, 24},
      {"tiff", "translucent", "-compress LZW %o.tif", 2, 0.5},
      {"tiff_opaque", "photo", "-compress None %o.tif", 0, 0},
      {"webp_lossless", "translucent", "-define webp:lossless=true %o.webp", 0, 0},
      {"webp_lossy", "photo", "-quality 90 %o.webp", 2, 0.5, true},
  };
  return kFixtures;
}

// Makes every fixture once for the whole suite.
class DecodeTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The order matters: sources must exist before their
  // PAM files, those before convert reads them, and an encoded file before convert can decode it
  // again for a reference.
  static void SetUpTestSuite() {
    // Leaves all four pointers null. That does no harm, because SetUp skips each test before its
    // body could use them, and deleting null does nothing.
    if (!testsupport::HaveConvert()) return;
    dir_ = new testsupport::TempDir();
    // An odd width exercises row padding in the sub-byte BMP forms.
    sources_ = new std::map<std::string, Image>{
        {"photo", Opaque(testsupport::PhotoLike(61, 23))},
        {"translucent", Translucent(61, 23)},
        {"blocks16", testsupport::Blocks(37, 20, 16)},
        {"blocks64", testsupport::Blocks(37, 20, 64)},
        {"bw", testsupport::Blocks(37, 20, 2)},
    };
    files_ = new std::map<std::string, std::string>;
    references_ = new std::map<std::string, Image>;
    // The PAM file is named after the map key, which is how a fixture's source field finds it
    // below. A failed write ends the set-up here.
    for (auto& [name, img] : *sources_)
      ASSERT_TRUE(testsupport::WritePAM(dir_->File(name + ".pam"), img));
    for (const Fixture& f : fixtures()) {
      std::string args = f.args;
      // The path has no extension yet. For "jpeg", "-quality 95 %o.jpg" becomes "-quality 95
      // <out>.jpg"; the last dot then yields ".jpg", and path becomes <out>.jpg, the file convert
      // writes.
      const std::string out = dir_->File(f.name);
      args.replace(args.find("%o"), 2, out);
      const size_t dot = args.rfind('.');
      const std::string path = out + args.substr(dot);
      // A form that convert cannot write leaves no entry. The tests then get an empty string from
      // file() and fail with the fixture's name, instead of the whole suite stopping here.
      if (!testsupport::Convert(dir_->File(f.source + ".pam") + " " + args)) continue;
      (*files_)[f.name] = testsupport::ReadFile(path);
      if (f.lossy) {
        const Image& src = sources_->at(f.source);
        // Raw RGBA carries no header, so the size is taken from the source. At 8 bits its layout
        // is that of Image: four bytes per pixel, rows from the top without padding.
        const std::string raw = dir_->File(f.name + ".rgba");
        if (!testsupport::Convert(path + " -depth 8 RGBA:" + raw)) continue;
        const std::string bytes = testsupport::ReadFile(raw);
        (*references_)[f.name] = Image{src.width, src.height, {bytes.begin(), bytes.end()}};
      }
    }
  }
  // Runs once after the suite's last test. Whatever was not created is still null and may be
  // deleted.
  static void TearDownTestSuite() {
    delete references_;
    delete files_;
    delete sources_;
    delete dir_;
  }
  // Runs before each test of the suite; a skip raised here keeps the test's body from running.
  void SetUp() override {
    if (!testsupport::HaveConvert()) GTEST_SKIP() << "ImageMagick convert is not installed";
  }

  // A name without a file gives an empty string, since operator[] inserts one. The reference stays
  // valid through later lookups, because inserting into a std::map does not move its elements.
  static const std::string& file(const std::string& name) { return (*files_)[name]; }

  // Static, because gtest makes a new DecodeTest object for each test, while the files should be
  // made only once.
  static testsupport::TempDir* dir_;
  static std::map<std::string, Image>* sources_;
  // The encoded bytes by Fixture::name. Tests that patch a file work on their own copy, so the
  // shared one stays intact for the others.
  static std::map<std::string, std::string>* files_;
  static std::map<std::string, Image>* references_;  // ImageMagick's decoding, lossy forms
};

testsupport::TempDir* DecodeTest::dir_ = nullptr;
std::map<std::string, Image>* DecodeTest::sources_ = nullptr;
std::map<std::string, std::string>* DecodeTest::files_ = nullptr;
std::map<std::string, Image>* DecodeTest::references_ = nullptr;

// Copies the bytes because a field at an odd offset may not be aligned for a direct read. They are
// taken in the machine's own order, so the value is right on a little-endian host. at + 4 must not
// exceed s.size().
uint32_t le32(std::string_view s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST_F(DecodeTest, EveryFormatDecodesToItsSource) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::string& data = file(f.name);
    ASSERT_FALSE(data.empty()) << "convert did not make the fixture";
    // The information header follows the 14-byte file header and starts with its own size. In the
    // 12-byte form width and height take two bytes each, so the bit count lies at 14 + 4 + 2 + 2 +
    // 2 = 24; in the longer forms they take four, which gives 28. Its low byte is enough for
    // values up to 32.
    if (f.bmpHeader != 0) {
      ASSERT_EQ(le32(data, 14), f.bmpHeader);
      const size_t bitsAt = f.bmpHeader == 12 ? 24 : 28;
      ASSERT_EQ(static_cast<uint8_t>(data[bitsAt]), f.bmpBits);
    }
    Result<Image> img = Decode(data);
    ASSERT_TRUE(img.ok()) << img.error().message();
    // For a lossy file the encoder's loss is in both pictures, so what remains is the difference
    // between the two decoders.
    const Image& src = f.lossy ? references_->at(f.name) : sources_->at(f.source);
    // The sizes are settled first, so that the comparison pairs pixels of the same place.
    ASSERT_EQ(img.value().width, src.width);
    ASSERT_EQ(img.value().height, src.height);
    Diff d = Compare(img.value(), src);
    EXPECT_LE(d.max, f.maxDiff);
    EXPECT_LE(d.mean, f.maxMean);
  }
}

// At 90 % most rows are still there, so a decoder that filled the rest with blanks would return a
// plausible picture. Decode must report failure instead.
TEST_F(DecodeTest, CutOffFilesAreRefused) {
  for (const Fixture& f : fixtures()) {
    const std::string& data = file(f.name);
    ASSERT_FALSE(data.empty()) << f.name;
    // Cuts inside the pixel data (every fixture's headers are far smaller than 60 %).
    for (double keep : {0.6, 0.9}) {
      Result<Image> img =
          Decode(std::string_view(data).substr(0, static_cast<size_t>(data.size() * keep)));
      EXPECT_FALSE(img.ok()) << f.name << " cut to " << keep;
    }
  }
}

TEST_F(DecodeTest, AnimationsGiveTheirFirstFrame) {
  for (const char* ext : {"gif", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string path = dir_->File(std::string("anim.") + ext);
    // The frames differ in colour, so showing the last one or mixing the two would be noticed.
    // Lossless WEBP keeps the red exact, which allows a difference of 0 below.
    ASSERT_TRUE(
        testsupport::Convert("-size 40x30 xc:red -size 40x30 xc:blue -loop 0 "
                             "-define webp:lossless=true " +
                             path));
    Result<Image> img = Decode(testsupport::ReadFile(path));
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(Compare(img.value(), Constant(40, 30, 255, 0, 0, 255)).max, 0);
  }
}

TEST_F(DecodeTest, HugeDeclaredSizesAreRefusedFromTheHeader) {
  // Headers of real fixtures patched to declare sizes beyond the limits.
  auto patched = [](std::string data, size_t at, std::string_view bytes) {
    // Replaces as many bytes as it inserts, so nothing behind the field moves and the rest of the
    // file still parses as before.
    data.replace(at, bytes.size(), bytes);
    return data;
  };
  std::string jpeg = file("jpeg");
  // The marker of a baseline frame header. Two marker bytes, two of length and one of precision
  // come before the height and width, hence sof + 5; each is big-endian, and ea 60 is 60000.
  const size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  std::string progressive = file("jpeg_progressive");
  // The marker of a progressive frame header, with the same layout; 0f a0 is 4000. The 16,000,000
  // pixels stay below kMaxPixels (16,777,216) and take 64,000,000 of the 100,663,296 bytes in
  // kMaxDecodeBytes, so it is the coefficients that tip it over.
  const size_t sof2 = progressive.find("\xff\xc2");
  ASSERT_NE(sof2, std::string::npos);
  // Each case is meant to meet a limit of its own. 16384 x 16384 has both sides exactly at
  // kMaxSide but 16 times kMaxPixels. As a GIF screen with a 1 x 1 frame that size passes
  // DecodeGIF, which bounds only the screen's sides, and is refused when the canvas is to be
  // built. The BMP fields are little-endian (a0 86 01 00 is 100000), and their string needs an
  // explicit length because it contains zero bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png 100000x100000", testsupport::PNGDeclaring(100000, 100000)},
      {"png 16384x16384 (pixel count)", testsupport::PNGDeclaring(16384, 16384)},
      {"png 16385x1 (side)", testsupport::PNGDeclaring(16385, 1)},
      {"jpeg 60000x60000", patched(jpeg, sof + 5, "\xea\x60\xea\x60")},
      // Within the pixel bound, but its coefficients and pixels exceed the decode budget.
      {"progressive jpeg 4000x4000 (budget)", patched(progressive, sof2 + 5, "\x0f\xa0\x0f\xa0")},
      {"gif screen 16384x16384 flattened", testsupport::GIFFrame(16384, 16384, 0, 0, 1, 1)},
      {"gif 65535x65535", patched(file("gif"), 6, "\xff\xff\xff\xff")},
      {"bmp 100000x100000",
       patched(file("bmp24"), 18, std::string("\xa0\x86\x01\x00\xa0\x86\x01\x00", 8))},
  };
  for (const auto& [name, data] : cases) {
    // A 16384 x 16384 image would take 1 GiB, so growth below 8 MiB shows that no such buffer was
    // filled, while leaving room for what the libraries use themselves.
    const int64_t before = testsupport::ResidentBytes();
    Result<Image> img = Decode(data);
    const int64_t grown = testsupport::ResidentBytes() - before;
    // Failure alone would prove little, since the patched files no longer match their pixel data.
    // The text shows that the size was the reason.
    ASSERT_FALSE(img.ok()) << name;
    EXPECT_NE(img.error().message().find("too large"), std::string::npos)
        << name << ": " << img.error().message();
    EXPECT_LT(grown, int64_t{8} << 20) << name;
  }
}

TEST(DecodeRefusalTest, UnknownOrDamagedContent) {
  // A well-formed picture, but of a format that is not among those Decode recognises.
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"text", "hello"},
      {"svg", svg},
      {"png signature only", "\x89PNG\r\n\x1a\n"},
      {"png signature and garbage", std::string("\x89PNG\r\n\x1a\n") + std::string(100, 'x')},
      {"jpeg signature and garbage", std::string("\xff\xd8\xff\xe0") + std::string(100, '\0')},
      {"gif header only", "GIF89a\x0a\x00\x0a\x00"},
      {"bmp header only", "BM"},
      {"tiff header only", std::string("II*\0", 4)},
      {"riff without webp", "RIFF\x10\x00\x00\x00WAVEfmt "},
  };
  // Only the refusal is checked here, not the wording, which differs by format and library.
  for (const auto& [name, data] : cases) {
    EXPECT_FALSE(Decode(data).ok()) << name;
  }
}

TEST_F(DecodeTest, RLECompressedBMPIsRefused) {
  // The arguments of the bmp8 fixture without "-compress None", so that convert may choose
  // run-length coding.
  ASSERT_TRUE(testsupport::Convert(dir_->File("blocks64.pam") +
                                   " -type Palette BMP3:" + dir_->File("rle.bmp")));
  const std::string data = testsupport::ReadFile(dir_->File("rle.bmp"));
  // The compression field lies at 14 + 16 = 30, and 1 means RLE8. Without this check the test
  // could pass on a file refused for some other reason.
  ASSERT_EQ(le32(data, 30), 1u) << "expected an RLE8 file";
  EXPECT_FALSE(Decode(data).ok());
}

TEST_F(DecodeTest, TopDownBMP) {
  // The bottom-up 24-bit fixture turned into its top-down form: negative height, rows
  // reversed.
  std::string data = file("bmp24");
  const Image& src = sources_->at("photo");
  // The height is a signed field at 14 + 4 + 4 = 22. It is patched before the header is copied
  // into flipped, so the copy carries the negative value.
  const int32_t height = -src.height;
  std::memcpy(&data[22], &height, 4);
  // Offset 10 holds where the pixel rows start. Rows are padded to a multiple of four bytes: 61 *
  // 3 = 183 becomes 184.
  const size_t offset = le32(data, 10), stride = (src.width * 3 + 3) / 4 * 4;
  std::string flipped = data.substr(0, offset);
  // The last stored row is the top of the picture, so it goes first. Whole strides are copied,
  // which keeps each row's padding with it.
  for (int y = src.height - 1; y >= 0; --y) flipped += data.substr(offset + y * stride, stride);
  Result<Image> img = Decode(flipped);
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(Compare(img.value(), src).max, 0);
}

// The uncompressed BMPs the icon tests build by hand decode as they claim to.
TEST(DecodeBMPTest, HandBuiltUncompressedForms) {
  Result<Image> rgb = Decode(testsupport::UncompressedBMP(5, 3, 24, '\x7f'));
  ASSERT_TRUE(rgb.ok()) << rgb.error().message();
  EXPECT_EQ(Compare(rgb.value(), Constant(5, 3, 0x7f, 0x7f, 0x7f, 255)).max, 0);

  // 0x55: every other pixel of a row white, starting with black.
  Result<Image> bw = Decode(testsupport::UncompressedBMP(8, 2, 1, '\x55'));
  ASSERT_TRUE(bw.ok()) << bw.error().message();
  ASSERT_EQ(bw.value().pixels.size(), 8u * 2 * 4);
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(bw.value().pixels[x * 4], x % 2 == 0 ? 0 : 255) << x;
  }
}

TEST(FitWithinTest, SizeTable) {
  // 300 x 299 gives 299 * 128 / 300 = 127.57, truncated to 127. 1000 x 1 gives 0.128, which
  // truncates to 0 and is raised to 1. 128 x 128 is the largest size left alone, and 129 x 1 is
  // just past it.
  const struct {
    int w, h;
    Size want;
  } cases[] = {
      {64, 32, {64, 32}},     {128, 128, {128, 128}}, {1000, 500, {128, 64}},
      {500, 1000, {64, 128}}, {200, 200, {128, 128}}, {300, 299, {128, 127}},
      {1000, 1, {128, 1}},    {1, 1000, {1, 128}},    {129, 1, {128, 1}},
      {1, 1, {1, 1}},
  };
  for (const auto& c : cases) {
    Size got = FitWithin(c.w, c.h, 128);
    EXPECT_EQ(got, c.want) << c.w << "x" << c.h << " gave " << got.width << "x" << got.height;
  }
}

TEST(ResizeTest, ConstantImageStaysConstant) {
  // Covers shrinking, enlarging (20 x 10), sides of a single pixel and an unchanged size, since
  // the number and weights of contributing pixels differ in each.
  const struct {
    int sw, sh, dw, dh;
  } sizes[] = {{1000, 500, 128, 64}, {300, 299, 128, 127}, {1000, 1, 128, 1},
               {7, 300, 3, 128},     {20, 10, 128, 64},    {5, 5, 5, 5}};
  // The low alphas are the hard ones. Premultiplied by alpha 1, a red of 250 is less than one
  // 8-bit step, so it comes back only if the intermediate values are finer than that. Alpha 0 must
  // not lead to a division by zero.
  const uint8_t colours[][4] = {{10, 200, 30, 255}, {255, 255, 255, 255}, {0, 0, 0, 255},
                                {10, 200, 30, 128}, {250, 3, 77, 1},      {0, 0, 0, 0}};
  for (const auto& s : sizes) {
    for (const auto& c : colours) {
      Image out = Resize(Constant(s.sw, s.sh, c[0], c[1], c[2], c[3]), s.dw, s.dh);
      ASSERT_EQ(out.width, s.dw);
      ASSERT_EQ(out.height, s.dh);
      EXPECT_EQ(Compare(out, Constant(s.dw, s.dh, c[0], c[1], c[2], c[3])).max, 0)
          << s.sw << "x" << s.sh << " -> " << s.dw << "x" << s.dh << " colour " << int{c[0]} << ","
          << int{c[1]} << "," << int{c[2]} << "," << int{c[3]};
    }
  }
}

TEST(ResizeTest, TransparentPixelsLendNoColour) {
  // Left half opaque red, right half fully transparent green: no green may appear.
  Image img = Constant(100, 40, 255, 0, 0, 255);
  // The hidden green is at full strength, so filtering straight colour would leave a visible
  // fringe along the border at x = 50.
  for (int y = 0; y < 40; ++y) {
    for (int x = 50; x < 100; ++x) {
      uint8_t* p = &img.pixels[(y * 100 + x) * 4];
      p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;
    }
  }
  Image out = Resize(img, 30, 12);
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    // Where alpha is 0 the colour has no meaning, so only pixels with some coverage are held to
    // pure red.
    if (out.pixels[i + 3] == 0) continue;
    ASSERT_EQ(out.pixels[i + 1], 0) << "pixel " << i / 4;
    ASSERT_EQ(out.pixels[i], 255) << "pixel " << i / 4;
  }
  // The scale is 100 / 30, so the kernel reaches 3 * 3.33 = 10 source pixels to each side. The
  // first and last output pixels are centred near 1.7 and 98.3, too far from the border at 50 to
  // be touched by it.
  EXPECT_EQ(out.pixels[3], 255);           // far left stays opaque
  EXPECT_EQ(out.pixels[(29) * 4 + 3], 0);  // far right stays transparent
}

TEST(ResizeTest, ShrinkMatchesAnIndependentLanczos3) {
  if (!testsupport::HaveConvert()) GTEST_SKIP() << "ImageMagick convert is not installed";
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const struct {
    int sw, sh, dw, dh;
  } cases[] = {{1000, 500, 128, 64}, {300, 299, 128, 127}, {200, 450, 57, 128}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
    const Image src = testsupport::PhotoLike(c.sw, c.sh);
    ASSERT_TRUE(testsupport::WritePAM(dir.File("src.pam"), src));
    // The "!" makes convert take the size literally. Without it 200 x 450 would be fitted by
    // convert's own rounding, and the two results might differ in size.
    const std::string geometry = std::to_string(c.dw) + "x" + std::to_string(c.dh) + "!";
    ASSERT_TRUE(testsupport::Convert(dir.File("src.pam") + " -filter Lanczos -resize " + geometry +
                                     " PNG32:" + dir.File("ref.png")));
    // PNG stores the reference without loss, so reading it through Decode adds no difference of
    // its own.
    Result<Image> ref = Decode(testsupport::ReadFile(dir.File("ref.png")));
    ASSERT_TRUE(ref.ok()) << ref.error().message();
    Image ours = Resize(src, c.dw, c.dh);
    Diff d = Compare(ours, ref.value());
    // Measured here: a mean of about 0.0005 and a largest difference of 1 (rounding). Other
    // kernels (Lanczos-2, Catmull-Rom, bilinear) score 0.4 and above.
    EXPECT_LT(d.mean, 0.2);
    EXPECT_LE(d.max, 3);
  }
}

// A 3 x 2 image whose pixels are numbered 0..5 in the red sample, row by row.
Image numbered() {
  // Only red varies, so the orientation test can tell where a pixel came from by that one sample.
  Image img = Constant(3, 2, 0, 0, 0, 255);
  for (int i = 0; i < 6; ++i) img.pixels[i * 4] = static_cast<uint8_t>(i);
  return img;
}

TEST(OrientTest, EightOrientations) {
  struct Case {
    int orientation;
    int width, height;
    std::vector<int> pixels;  // the numbers of the source pixels, row by row
  };
  // The stored rows are 0 1 2 and 3 4 5. For orientation 6, a quarter turn clockwise, the left
  // column read upwards becomes the first row: 3 0, then 4 1 and 5 2. Unequal sides and distinct
  // numbers keep the eight results apart; 0 and 9 lie outside the range and must change nothing.
  const std::vector<Case> cases = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}}, {3, 3, 2, {5, 4, 3, 2, 1, 0}},
      {4, 3, 2, {3, 4, 5, 0, 1, 2}}, {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}}, {0, 3, 2, {0, 1, 2, 3, 4, 5}},
      {9, 3, 2, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Image out = Orient(numbered(), c.orientation);
    ASSERT_EQ(out.width, c.width) << c.orientation;
    ASSERT_EQ(out.height, c.height) << c.orientation;
    std::vector<int> got;
    for (size_t i = 0; i < out.pixels.size(); i += 4) got.push_back(out.pixels[i]);
    EXPECT_EQ(got, c.pixels) << "orientation " << c.orientation;
  }
}

// Writes img as an uncompressed RGBA TIFF with the orientation tag, through libtiff.
std::string tiffWithOrientation(const testsupport::TempDir& dir, const Image& img,
                                int orientation) {
  // The orientation is part of the name, so each call with a different value writes its own file.
  const std::string path = dir.File("o" + std::to_string(orientation) + ".tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // The empty result makes the caller's Decode fail, which reports the problem there.
  if (t == nullptr) return "";
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  // Declares the fourth sample as straight alpha, which is how Image holds it. The tag takes a
  // count and a pointer, hence the variable.
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // The tag only describes the picture: the rows below are written as they lie in img, and turning
  // them is left to the reader.
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  for (int y = 0; y < img.height; ++y) {
    // A copy, because TIFFWriteScanline takes a pointer to writable data and img is const.
    std::vector<uint8_t> row(img.pixels.begin() + y * img.width * 4,
                             img.pixels.begin() + (y + 1) * img.width * 4);
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing writes out the directory with the tags, so the file must not be read before this.
  TIFFClose(t);
  return testsupport::ReadFile(path);
}

TEST_F(DecodeTest, OrientationTagsTurnTheImage) {
  const Image src = testsupport::PhotoLike(20, 10);
  const std::string jpeg = file("jpeg");
  // Turning this result gives the expected JPEG pixels, so JPEG's loss is the same on both sides
  // and the match can be exact. TIFF and WEBP are stored without loss and are compared with src
  // itself.
  Result<Image> upright = Decode(jpeg);
  ASSERT_TRUE(upright.ok());
  uint8_t* lossless = nullptr;
  const size_t webpSize =
      WebPEncodeLosslessRGBA(src.pixels.data(), src.width, src.height, src.width * 4, &lossless);
  ASSERT_GT(webpSize, 0u);
  // The encoder allocated the buffer, so its bytes are copied and it is then released with
  // WebPFree.
  const std::string webp(reinterpret_cast<const char*>(lossless), webpSize);
  WebPFree(lossless);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE("orientation " + std::to_string(o));
    Result<Image> j = Decode(testsupport::JPEGWithOrientation(jpeg, o));
    ASSERT_TRUE(j.ok()) << j.error().message();
    EXPECT_EQ(Compare(j.value(), Orient(upright.value(), o)).max, 0) << "jpeg";

    Result<Image> t = Decode(tiffWithOrientation(*dir_, src, o));
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(Compare(t.value(), Orient(src, o)).max, 0) << "tiff";

    Result<Image> w = Decode(testsupport::WEBPWithOrientation(webp, src.width, src.height, o));
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(Compare(w.value(), Orient(src, o)).max, 0) << "webp";
  }
}

TEST_F(DecodeTest, FittingFollowsTheTurnedImage) {
  // Larger than the box of 128, so that fitting really resizes; the shared photo, 61 x 23, would
  // pass through unchanged.
  ASSERT_TRUE(testsupport::WritePAM(dir_->File("wide.pam"), testsupport::PhotoLike(200, 100)));
  ASSERT_TRUE(
      testsupport::Convert(dir_->File("wide.pam") + " -quality 95 " + dir_->File("wide.jpg")));
  const std::string jpeg = testsupport::ReadFile(dir_->File("wide.jpg"));
  Result<Image> plain = Decode(jpeg);
  ASSERT_TRUE(plain.ok());
  for (int o = 1; o <= 8; ++o) {
    Result<Image> icon = DecodeFitted(testsupport::JPEGWithOrientation(jpeg, o), 128);
    ASSERT_TRUE(icon.ok()) << icon.error().message();
    // Orientations 5 to 8 make the picture 100 x 200, which fits as 64 x 128 instead of 128 x 64.
    EXPECT_EQ(icon.value().width, o >= 5 ? 64 : 128) << o;
    EXPECT_EQ(icon.value().height, o >= 5 ? 128 : 64) << o;
    // Fixes the order of the steps: the stored picture is resized first and the small result
    // turned. Turning first could round differently and miss an exact match.
    EXPECT_EQ(Compare(icon.value(), Orient(Resize(plain.value(), 128, 64), o)).max, 0) << o;
  }
}

TEST(DecodeFittedTest, SameIconAsResizingTheDecodedCanvas) {
  // Covers a resized picture (300 x 200 to 128 x 85), one small enough to stay as it is, and GIF
  // frames inside, across, beyond and filling the screen. The frame at 280,190 keeps only 20 x 10
  // of its 40 x 30 pixels.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"png photo", EncodePNG(testsupport::PhotoLike(300, 200)).value()},
      {"png small", EncodePNG(testsupport::PhotoLike(100, 60)).value()},
      {"gif frame inside the screen", testsupport::GIFFrame(300, 200, 100, 50, 40, 30)},
      {"gif frame past the screen's corner", testsupport::GIFFrame(300, 200, 280, 190, 40, 30)},
      {"gif frame off the screen", testsupport::GIFFrame(300, 200, 400, 300, 10, 10)},
      {"gif frame covering the screen", testsupport::GIFFrame(130, 129, 0, 0, 130, 129)},
  };
  for (const auto& [name, data] : cases) {
    Result<Image> flat = Decode(data);
    ASSERT_TRUE(flat.ok()) << name << ": " << flat.error().message();
    const Size fit = FitWithin(flat.value().width, flat.value().height, 128);
    // Resize is left out when the size does not change, as DecodeFitted promises to do.
    const Image expected = fit.width == flat.value().width && fit.height == flat.value().height
                               ? flat.value()
                               : Resize(flat.value(), fit.width, fit.height);
    Result<Image> icon = DecodeFitted(data, 128);
    ASSERT_TRUE(icon.ok()) << name << ": " << icon.error().message();
    ASSERT_EQ(icon.value().width, expected.width) << name;
    ASSERT_EQ(icon.value().height, expected.height) << name;
    EXPECT_TRUE(icon.value().pixels == expected.pixels) << name;
  }
}

TEST(DecodeFittedTest, AHugeGIFScreenCostsOnlyItsFrame) {
  // Both sides are within kMaxSide, but the screen has 67,108,864 pixels, four times kMaxPixels,
  // and would take 256 MiB. The fitted height is 4096 * 128 / 16384 = 32.
  const std::string bomb = testsupport::GIFFrame(16384, 4096, 5000, 1000, 1, 1);
  ASSERT_LT(bomb.size(), 100u);
  const int64_t before = testsupport::ResidentBytes();
  Result<Image> icon = DecodeFitted(bomb, 128);
  const int64_t grown = testsupport::ResidentBytes() - before;
  ASSERT_TRUE(icon.ok()) << icon.error().message();
  EXPECT_EQ(icon.value().width, 128);
  EXPECT_EQ(icon.value().height, 32);
  EXPECT_LT(grown, int64_t{16} << 20);
  // The whole canvas would be beyond the pixel bound.
  EXPECT_FALSE(Decode(bomb).ok());
}

// Found by the fuzzer: a frame placed wholly beside the screen (here at x 1024 on a screen
// 516 wide) left an empty layer that the drawing and the resampling read from.
TEST(DecodeGIFTest, AFrameWhollyOffTheScreenLeavesItTransparent) {
  // Beside the screen, below it, and exactly at its corner: 516 and 4 are the first column and row
  // outside, where DecodeGIF's clipped width and height both come to 0.
  for (auto [left, top] : {std::pair{1024, 0}, std::pair{0, 900}, std::pair{516, 4}}) {
    const std::string gif = testsupport::GIFFrame(516, 4, left, top, 4, 4);
    Result<Image> img = Decode(gif);
    ASSERT_TRUE(img.ok()) << left << "," << top << ": " << img.error().message();
    EXPECT_EQ(img.value().width, 516);
    EXPECT_EQ(img.value().height, 4);
    EXPECT_EQ(img.value().pixels, std::vector<uint8_t>(516 * 4 * 4, 0)) << left << "," << top;
    // The fitted height is 4 * 128 / 516 = 0.99, which truncates to 0 and is raised to 1, so the
    // icon is a single row.
    Result<Image> icon = DecodeFitted(gif, 128);
    ASSERT_TRUE(icon.ok()) << icon.error().message();
    EXPECT_EQ(icon.value().width, 128);
    EXPECT_EQ(icon.value().pixels, std::vector<uint8_t>(icon.value().pixels.size(), 0));
  }
}

TEST(EncodePNGTest, RoundTripsExactly) {
  Image opaque = testsupport::PhotoLike(37, 19);
  Image translucent = Translucent(37, 19);
  // One pixel that is not opaque is enough to require RGBA, and alpha 0 is the value at which a
  // premultiplying encoder would lose the colour.
  translucent.pixels[3] = 0;  // one fully transparent pixel
  for (const Image* img : {&opaque, &translucent}) {
    Result<std::string> png = EncodePNG(*img);
    // The colour type is byte 25: 8 of signature, 4 of chunk length, 4 of chunk type, 4 each of
    // width and height, and 1 of bit depth come before it.
    ASSERT_TRUE(png.ok()) << png.error().message();
    // Colour type in IHDR: 2 (RGB) when opaque, 6 (RGBA) otherwise.
    EXPECT_EQ(png.value()[25], img == &opaque ? 2 : 6);
    Result<Image> back = Decode(png.value());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value().width, 37);
    EXPECT_EQ(back.value().height, 19);
    EXPECT_EQ(Compare(back.value(), *img).max, 0);
  }
}

TEST(EncodePNGTest, RefusesAMalformedImage) {
  // A 4 x 4 image needs 64 bytes, so an encoder that trusted the size would read past the 10
  // given.
  Image bad{4, 4, std::vector<uint8_t>(10)};
  Result<std::string> png = EncodePNG(bad);
  ASSERT_FALSE(png.ok());
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(png.error().message().rfind("png encode: ", 0), 0u);
  // Here the size and the pixel count agree, both being zero, yet an image without pixels must
  // still be refused.
  EXPECT_FALSE(EncodePNG(Image{}).ok());
}

}  // namespace
}  // namespace tallowmarch::image
