// Agent icons on the running binary: multipart uploads over the wire, every accepted
// format stored as a PNG within 128 by 128, the refusals, and the fetch.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/image/image.h"
#include "tests/e2e/harness.h"
#include "tests/support/form_body.h"
#include "tests/support/images.h"

namespace tallowmarch::e2e {
namespace {

namespace imgtest = testsupport;

// The form is split at this text, so it must not occur inside an uploaded file.
constexpr char kBoundary[] = "----e2eBoundary4f7Qx9";
// The tests' own copy of the server's upload limit; fixtures are sized against it.
constexpr size_t kLimit = 2 * 1024 * 1024;
// Compared byte for byte with the reply, accents and dash included; expectError adds the newline.
const char kSVGMessage[] = "SVG non supporté — utilisez PNG, JPG ou WEBP";

image::Image constant(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  return imgtest::Constant(w, h, r, g, b);
}

image::Image noise(int w, int h) { return imgtest::Noise(w, h, 7); }

// A failure is recorded without stopping, since ASSERT cannot be used in a function that returns a
// value; the caller then goes on with an empty string.
std::string pngOf(const image::Image& img) {
  Result<std::string> png = image::EncodePNG(img);
  EXPECT_TRUE(png.ok());
  return png.ok() ? png.value() : "";
}

using testsupport::FormBody;
using testsupport::FormPart;

std::string escape(const std::string& s) { return PercentEscape(s); }

// A field of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"), or -1.
int64_t procStatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line reads like "VmRSS:    5120 kB": stoll skips the blanks and stops before the unit, and
    // 5120 * 1024 gives 5242880 bytes. The colon keeps a field from matching a longer name.
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// All tests here share one server, and an icon stored by one test is still there for the next.
// Each test therefore uses agent ids of its own, and those that expect a 404 depend on no other
// test uploading under that id.
class IconsE2ETest : public SharedServerTest<IconsE2ETest> {
 protected:
  // Ids may hold blanks and UTF-8: "format jpeg" is fetched from /api/agents/format%20jpeg/icon.
  static std::string iconPath(const std::string& id) {
    return "/api/agents/" + escape(id) + "/icon";
  }
  // Sends the body as it is under any content type, so that a test can also send something that is
  // not a form.
  static HTTPReply post(const std::string& id, const std::string& body,
                        const std::string& contentType) {
    return HTTPDo(srv_->httpPort(), "POST", iconPath(id), body, {{"Content-Type", contentType}});
  }
  static HTTPReply postForm(const std::string& id, const std::vector<FormPart>& parts) {
    // The boundary in the header must be the one FormBody puts between the parts, or the server
    // finds no part.
    return post(id, FormBody(parts, kBoundary),
                std::string("multipart/form-data; boundary=") + kBoundary);
  }
  // Uploads data as the file part "icon".
  static HTTPReply upload(const std::string& id, const std::string& data,
                          std::optional<std::string> declared = "image/png") {
    // The file name is what makes this a file part; without one, the same data counts as a plain
    // form value.
    return postForm(id, {{"icon", data, "icon.bin", std::move(declared)}});
  }
  // Fetches the icon, checks the reply's form and decodes it.
  static image::Image fetch(const std::string& id) {
    HTTPReply r = HTTPDo(srv_->httpPort(), "GET", iconPath(id));
    EXPECT_EQ(r.status, 200) << id << ": " << r.body;
    EXPECT_EQ(header(r, "content-type"), "image/png") << id;
    EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n") << id;
    Result<image::Image> img = image::Decode(r.body);
    EXPECT_TRUE(img.ok()) << id << ": " << (img.ok() ? "" : img.error().message());
    // A failed decode yields an empty image, so the caller's size checks fail too instead of the
    // test crashing.
    return img.ok() ? img.value() : image::Image{};
  }
  static std::string header(const HTTPReply& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "<none>" : it->second;
  }
  static void expectStored(const HTTPReply& r, const std::string& what) {
    EXPECT_EQ(r.status, 204) << what << ": " << r.body;
    EXPECT_EQ(r.body, "") << what;
  }
  // Checks the whole reply, not just the status: the body has to be the message and one newline,
  // nothing more.
  static void expectError(const HTTPReply& r, int status, const std::string& message,
                          const std::string& what = "") {
    EXPECT_EQ(r.status, status) << what << ": " << r.body;
    EXPECT_EQ(r.body, message + "\n") << what;
    EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8") << what;
    EXPECT_EQ(header(r, "x-content-type-options"), "nosniff") << what;
  }
};

TEST_F(IconsE2ETest, EveryFormatIsStoredAsAPNG) {
  if (!imgtest::HaveConvert()) GTEST_SKIP() << "ImageMagick convert is not installed";
  imgtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  // 64 flat colours: exact in every palette format, and enough to need 8-bit indices.
  const image::Image src = imgtest::Blocks(300, 150, 64);
  // Every convert call below starts from this one file, so all formats carry the same pixels.
  ASSERT_TRUE(imgtest::WritePAM(dir.File("src.pam"), src));
  // Every lossless file must give the icon that the same pixels give as a PNG.
  expectStored(upload("format reference", pngOf(src)), "reference");
  const image::Image want = fetch("format reference");
  // 300 by 150 scaled to a longer side of 128 gives 150 * 128 / 300 = 64 rows. Each format must
  // reach the same size before pixels are compared.
  ASSERT_EQ(want.width, 128);
  ASSERT_EQ(want.height, 64);

  const struct {
    std::string name, args;  // convert arguments after the source, "%o" the output
    double maxMean;          // mean difference from the reference icon allowed
    int bmpBits;             // for BMP: the bits per pixel the fixture must have
  } cases[] = {
      {"jpeg", "-quality 95 %o.jpg", 3, 0},
      // A second, blue frame that must not show.
      {"gif", "-size 300x150 xc:blue -loop 0 %o.gif", 0, 0},
      {"bmp8", "-type Palette -compress None BMP3:%o.bmp", 0, 8},
      {"bmp24", "-type TrueColor BMP3:%o.bmp", 0, 24},
      {"bmp32", "-alpha set -type TrueColorAlpha BMP:%o.bmp", 0, 32},
      {"tiff", "%o.tif", 0, 0},
      {"webp", "-define webp:lossless=true %o.webp", 0, 0},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    const std::string out = dir.File(c.name);
    // Each args string holds "%o" once, and it becomes the path without extension: "BMP3:%o.bmp"
    // turns into "BMP3:<dir>/bmp24.bmp".
    args.replace(args.find("%o"), 2, out);
    ASSERT_TRUE(imgtest::Convert(dir.File("src.pam") + " " + args)) << c.name;
    // The extension is whatever follows the last dot of the arguments, so the output file name has
    // to stay at their end.
    const std::string data = imgtest::ReadFile(out + args.substr(args.rfind('.')));
    // Also keeps the read of bytes 28 and 29 below within the data.
    ASSERT_GT(data.size(), 30u) << c.name;
    if (c.bmpBits != 0) {
      uint16_t bits = 0;
      // In a BMP the bits per pixel are at byte 28: 14 bytes of file header, then 14 into the info
      // header. Copying them straight into an integer expects a little-endian host, as BMP fields
      // are.
      std::memcpy(&bits, data.data() + 28, 2);
      ASSERT_EQ(bits, c.bmpBits) << c.name << ": the fixture is not the form it claims";
    }
    // The declared type plays no part in the decoding.
    const std::string id = "format " + c.name;
    expectStored(upload(id, data, "application/octet-stream"), c.name);
    const image::Image got = fetch(id);
    ASSERT_EQ(got.width, 128) << c.name;
    ASSERT_EQ(got.height, 64) << c.name;
    const imgtest::Diff d = imgtest::Compare(got, want);
    // Zero asks for identical pixels, checked on the largest difference; only JPEG, being lossy,
    // gets a mean to stay under.
    if (c.maxMean == 0) {
      EXPECT_EQ(d.max, 0) << c.name;
    } else {
      EXPECT_LE(d.mean, c.maxMean) << c.name;
    }
  }
}

TEST_F(IconsE2ETest, FitsWithin128KeepingTheAspectRatio) {
  // The longer side becomes 128 and the other is rounded down, but never below 1: 299 * 128 / 300
  // = 127.57 gives 127, and 1 * 128 / 1000 = 0.128 gives 1.
  const struct {
    int w, h, wantW, wantH;
  } cases[] = {{64, 32, 64, 32},     {1000, 500, 128, 64}, {500, 1000, 64, 128},
               {200, 200, 128, 128}, {300, 299, 128, 127}, {1000, 1, 128, 1}};
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    const image::Image src = imgtest::PhotoLike(c.w, c.h);
    expectStored(upload("size-" + size, pngOf(src)), size);
    image::Image got = fetch("size-" + size);
    EXPECT_EQ(got.width, c.wantW) << size;
    EXPECT_EQ(got.height, c.wantH) << size;
    // A small image is neither enlarged nor touched.
    if (c.w == c.wantW && c.h == c.wantH) {
      EXPECT_EQ(imgtest::Compare(got, src).max, 0) << size;
    }
  }
}

TEST_F(IconsE2ETest, ResamplerKeepsConstantsAndMatchesAnIndependentLanczos3) {
  expectStored(upload("flat", pngOf(constant(1000, 500, 10, 200, 30))), "constant");
  // A single colour has to survive the reduction exactly, edges included, which fails if the
  // filter weights at some pixel do not add up to one.
  EXPECT_EQ(imgtest::Compare(fetch("flat"), constant(128, 64, 10, 200, 30)).max, 0);

  // The skip comes after the flat-colour check, so that part runs even without convert.
  if (!imgtest::HaveConvert()) GTEST_SKIP() << "ImageMagick convert is not installed";
  imgtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const image::Image src = imgtest::PhotoLike(1000, 500);
  ASSERT_TRUE(imgtest::WritePAM(dir.File("src.pam"), src));
  // The "!" makes convert produce exactly 128x64 instead of fitting the picture into that box.
  ASSERT_TRUE(imgtest::Convert(dir.File("src.pam") +
                               " -filter Lanczos -resize 128x64! PNG32:" + dir.File("ref.png")));
  Result<image::Image> ref = image::Decode(imgtest::ReadFile(dir.File("ref.png")));
  ASSERT_TRUE(ref.ok()) << ref.error().message();

  expectStored(upload("photo", pngOf(src)), "photo");
  imgtest::Diff d = imgtest::Compare(fetch("photo"), ref.value());
  // Lanczos-3 against Lanczos-3 differs by rounding only; a two-lobe kernel, Catmull-Rom or
  // bilinear filtering lands at a mean of 0.4 or more.
  EXPECT_LT(d.mean, 0.2);
  EXPECT_LE(d.max, 3);
}

TEST_F(IconsE2ETest, SVGIsJudgedByTheDeclaredTypeOnly) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
      "<rect width=\"10\" height=\"10\"/></svg>";
  // The same SVG bytes are sent each time. Only the exact lower-case type earns the SVG message;
  // under "image/png" or the upper-case spelling they reach the decoder and fail as an invalid
  // image.
  const struct {
    const char* declared;
    const char* message;
  } cases[] = {
      {"image/svg+xml", kSVGMessage},
      {"image/png", "image invalide"},
      {"IMAGE/SVG+XML", "image invalide"},
  };
  for (const auto& c : cases) {
    expectError(upload("svg", svg, c.declared), 400, c.message, c.declared);
  }
  // None of the three refusals may leave an icon behind.
  EXPECT_EQ(HTTPDo(srv_->httpPort(), "GET", iconPath("svg")).status, 404);
}

TEST_F(IconsE2ETest, FormsWithoutAFilePartMissTheFile) {
  const std::string png = pngOf(constant(4, 4, 1, 2, 3));
  // The part has the right name and a valid PNG but no file name, so it is a value and not a file.
  expectError(postForm("nofile", {{"icon", png, std::nullopt, std::nullopt}}), 400,
              "fichier manquant", "plain value named icon");
  expectError(post("nofile", png, "image/png"), 400, "fichier manquant", "no multipart body");
  EXPECT_EQ(HTTPDo(srv_->httpPort(), "GET", iconPath("nofile")).status, 404);

  // A quoted boundary, a plain value first and a file under another name: the form is read
  // as a whole and the "icon" file part found.
  const std::string boundary = "a quoted:boundary";
  const std::string body =
      FormBody({{"note", "hello", std::nullopt, std::nullopt},
                {"picture", png, "p.png", "image/png"},
                {"icon", pngOf(constant(6, 3, 9, 8, 7)), "i.png", "image/png"}},
               boundary);
  // The quotes are required: a boundary with blanks and a colon is not a valid unquoted parameter.
  expectStored(post("withfile", body, "multipart/form-data; boundary=\"" + boundary + "\""),
               "quoted boundary");
  // Size and colour both differ from the 4 by 4 "picture" part, so a match shows that the "icon"
  // part was the one stored.
  EXPECT_EQ(imgtest::Compare(fetch("withfile"), constant(6, 3, 9, 8, 7)).max, 0);
}

TEST_F(IconsE2ETest, OnlyTheFirst2MiBReachTheDecoder) {
  const std::string small = pngOf(noise(700, 700));    // about 1.4 MiB
  const std::string large = pngOf(noise(1024, 1024));  // about 3 MiB
  ASSERT_LT(small.size(), kLimit);
  ASSERT_GT(large.size(), kLimit);
  expectStored(upload("limit", small), "under the limit");
  expectError(upload("limit", large), 400, "image invalide", "png cut by the limit");

  // An uncompressed BMP whose pixel rows run past the limit.
  const std::string bmp = imgtest::UncompressedBMP(1000, 1000, 24, '\x7f');
  expectError(upload("limit", bmp), 400, "image invalide", "bmp cut by the limit");

  // The refused uploads left the accepted icon in place.
  image::Image kept = fetch("limit");
  EXPECT_EQ(kept.width, 128);
  EXPECT_EQ(kept.height, 128);
}

TEST_F(IconsE2ETest, ASecondUploadReplacesTheFirst) {
  expectStored(upload("twice", pngOf(constant(10, 10, 255, 0, 0))), "first");
  expectStored(upload("twice", pngOf(constant(20, 10, 0, 0, 255))), "second");
  image::Image got = fetch("twice");
  // The two uploads differ in width as well as colour, so a leftover of the first would show.
  EXPECT_EQ(got.width, 20);
  EXPECT_EQ(imgtest::Compare(got, constant(20, 10, 0, 0, 255)).max, 0);
}

TEST_F(IconsE2ETest, UnknownAgentGetsAPlaceholderAndOtherMethodsAreNotIconCalls) {
  // A blank and the two UTF-8 bytes of "é" test the escaping in the path and the way back out of
  // it in the agent list.
  const std::string id = "new host \xC3\xA9";
  expectStored(upload(id, pngOf(constant(8, 8, 9, 9, 9))), id);
  HTTPReply list = HTTPDo(srv_->httpPort(), "GET", "/api/agents");
  // The upload alone makes the agent appear, with its id as host name and no report yet. This is a
  // plain text search, so key order and spacing have to match too.
  EXPECT_NE(list.body.find("{\"id\":\"" + id + "\",\"hostname\":\"" + id +
                           "\",\"ip\":\"\",\"status\":\"offline\",\"last_seen\":0}"),
            std::string::npos)
      << list.body;
  EXPECT_EQ(fetch(id).width, 8);

  // An agent without an icon is answered by the icon handler, with "not found"; the methods below
  // get the router's "404 page not found" instead.
  expectError(HTTPDo(srv_->httpPort(), "GET", iconPath("no icon here")), 404, "not found");
  for (const char* method : {"PUT", "PATCH"}) {
    expectError(HTTPDo(srv_->httpPort(), method, iconPath(id), "x"), 404, "404 page not found",
                method);
  }
  // The icon must be unchanged by the refused PUT and PATCH.
  EXPECT_EQ(fetch(id).width, 8);
}

TEST_F(IconsE2ETest, HugeDeclaredSizeIsRefusedWithoutGrowingTheServer) {
  const pid_t pid = srv_->pid();
  // Reset the peak so that it measures this request alone (kernels since 4.0). Where the
  // reset does not take, the resident size after the request is the measure instead.
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  // The base that growth is measured from; it is read after the reset and before the upload.
  const int64_t before = procStatusBytes(pid, "VmRSS");
  ASSERT_GT(before, 0);
  // The reset is taken to have worked when the peak lies less than 1 MiB above the resident size;
  // otherwise an older, higher peak would be blamed on this upload.
  [[maybe_unused]] const bool peakReset =
      procStatusBytes(pid, "VmHWM") - before < (int64_t{1} << 20);
  expectError(upload("huge", imgtest::PNGDeclaring(100000, 100000)), 400, "image invalide");
  const int64_t after = procStatusBytes(pid, peakReset ? "VmHWM" : "VmRSS");
  // At 4 bytes per pixel the declared image would need 40 GB. Staying under 8 MiB of growth means
  // it is refused from its header, before memory for the pixels is used.
  EXPECT_LT(after - before, int64_t{8} << 20)
      << (peakReset ? "peak " : "resident ") << after << ", before " << before;
  EXPECT_EQ(HTTPDo(srv_->httpPort(), "GET", iconPath("huge")).status, 404);
}

TEST_F(IconsE2ETest, ATurnedPhotoIsStoredUpright) {
  if (!imgtest::HaveConvert()) GTEST_SKIP() << "ImageMagick convert is not installed";
  imgtest::TempDir dir;
  ASSERT_TRUE(imgtest::WritePAM(dir.File("p.pam"), imgtest::PhotoLike(200, 100)));
  ASSERT_TRUE(imgtest::Convert(dir.File("p.pam") + " -quality 90 " + dir.File("p.jpg")));
  const std::string jpeg = imgtest::ReadFile(dir.File("p.jpg"));
  // EXIF orientations 1 and 3 keep the sides, 6 and 8 are quarter turns that swap them. The 200 by
  // 100 photo thus gives 128 by 64 for the first two and 64 by 128 for the others.
  for (int o : {1, 3, 6, 8}) {
    const std::string id = "turned" + std::to_string(o);
    expectStored(upload(id, imgtest::JPEGWithOrientation(jpeg, o), "image/jpeg"), id);
    image::Image got = fetch(id);
    EXPECT_EQ(got.width, o >= 5 ? 64 : 128) << o;
    EXPECT_EQ(got.height, o >= 5 ? 128 : 64) << o;
  }
}

// The largest declaration each format may make, as small files: what costs the server
// most memory per upload.
std::vector<std::pair<std::string, std::string>> worstCaseUploads(const imgtest::TempDir& dir) {
  std::vector<std::pair<std::string, std::string>> bombs;
  const int side = 4096;  // side * side is the pixel bound
  bombs.emplace_back(
      "png", pngOf(image::Image{side, side, std::vector<uint8_t>(size_t{side} * side * 4, 0)}));
  bombs.emplace_back("gif screen", imgtest::GIFFrame(16384, 4096, 0, 0, 1, 1));
  bombs.emplace_back("gif frame", imgtest::GIFFrame(side, side, 0, 0, side, side, true));
  {  // TIFF, deflate, strips of 4 MiB.
    const std::string path = dir.File("bomb.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (t != nullptr) {
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 256);
      std::vector<uint8_t> row(size_t{side} * 4, 0x40);
      for (int y = 0; y < side; ++y) TIFFWriteScanline(t, row.data(), y, 0);
      TIFFClose(t);
      bombs.emplace_back("tiff", imgtest::ReadFile(path));
    }
  }
  {  // Lossless WEBP: libwebp keeps a copy of every pixel, so the budget allows 3/4 of it.
    const int h = side * 3 / 4;
    std::vector<uint8_t> px(size_t{side} * h * 4, 0x80);
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(px.data(), side, h, side * 4, &out);
    if (n > 0) bombs.emplace_back("webp", std::string(reinterpret_cast<char*>(out), n));
    WebPFree(out);
  }
  if (imgtest::HaveConvert()) {
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"jpeg", "-size 4096x4096 xc:gray60 -quality 50"},
             {"jpeg progressive", "-size 3000x3000 xc:gray60 -quality 50 -interlace JPEG"}}) {
      const std::string path = dir.File("bomb.jpg");
      if (imgtest::Convert(args + " " + path)) bombs.emplace_back(name, imgtest::ReadFile(path));
    }
  }
  {  // BMP cannot be compressed: 1 bit per pixel, as many rows as the 2 MiB let through.
    std::string bmp = imgtest::UncompressedBMP(side, side - 1, 1, '\x55');
    if (bmp.size() <= kLimit) bombs.emplace_back("bmp", std::move(bmp));
  }
  return bombs;
}

TEST_F(IconsE2ETest, SixteenWorstCaseUploadsAtOnceStayWithinTheMemoryBound) {
  imgtest::TempDir dir;
  const auto bombs = worstCaseUploads(dir);
  // Eight files are possible, so no more than one may be missing.
  ASSERT_GE(bombs.size(), 7u);
  const pid_t pid = srv_->pid();
  { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
  const int64_t before = procStatusBytes(pid, "VmRSS");
  ASSERT_GT(before, 0);
  // Used only in the measurement at the end, which AddressSanitizer builds leave out; the
  // attribute prevents an unused-variable warning there.
  [[maybe_unused]] const bool peakReset =
      procStatusBytes(pid, "VmHWM") - before < (int64_t{1} << 20);

  constexpr int kUploads = 16;
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // never moves.
  std::vector<HTTPReply> replies(kUploads);
  std::vector<std::thread> uploaders;
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop changes it while the threads run; bombs is
    // only read.
    uploaders.emplace_back([&, i] {
      // With eight files, 16 uploads send each of them twice.
      const auto& [name, data] = bombs[i % bombs.size()];
      replies[i] = upload("bomb" + std::to_string(i), data);
    });
  }
  // The API keeps answering while the uploads are decoded.
  HTTPReply agents = HTTPDo(srv_->httpPort(), "GET", "/api/agents");
  // The replies may be read only after every thread has finished.
  for (std::thread& t : uploaders) t.join();
  EXPECT_EQ(agents.status, 200);

  for (int i = 0; i < kUploads; ++i) {
    const std::string& name = bombs[i % bombs.size()].first;
    // The uploads are large but within the rules, so each must succeed, even if it has to wait for
    // its turn; being turned away is a failure.
    EXPECT_EQ(replies[i].status, 204) << name << ": " << replies[i].body;
    if (replies[i].status == 204) {
      image::Image icon = fetch("bomb" + std::to_string(i));
      EXPECT_LE(icon.width, 128) << name;
      EXPECT_LE(icon.height, 128) << name;
    }
  }
  // AddressSanitizer keeps freed memory in its quarantine (256 MB by default), so only the
  // plain builds can tell what the bound holds.
#if !defined(__SANITIZE_ADDRESS__)
  const int64_t after = procStatusBytes(pid, peakReset ? "VmHWM" : "VmRSS");
  // One decoded 4096 by 4096 RGBA image takes 64 MiB, so four of them alone reach the 256 MiB
  // allowed here. Sixteen held at once would need 1 GiB, so the bound fails if the server decodes
  // them all side by side.
  EXPECT_LT(after - before, int64_t{256} << 20)
      << (peakReset ? "peak " : "resident ") << after << ", before " << before;
#endif
}

}  // namespace
}  // namespace tallowmarch::e2e
