#include "server/handlers/icons/icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/image.h"
#include "server/db/db.h"
#include "server/handlers/common/testing/handler_testing.h"
#include "tests/support/form_body.h"
#include "tests/support/images.h"

namespace tallowmarch::icons {
namespace {

using handlertesting::ContentType;
using handlertesting::MakeRequest;
namespace imgtest = testsupport;

// Used both to build the body and in the Content-Type header. The two must agree, or the parser
// finds no parts and every upload ends as a missing file.
constexpr char kBoundary[] = "----tmBoundary7MA4YWxkTrZu0gW";

using imgtest::Constant;

image::Image Noise(int w, int h) { return imgtest::Noise(w, h, 99); }

// Returns an empty string when encoding fails; the handler then refuses the upload as an invalid
// image, so the test cannot pass by accident.
std::string PNGOf(const image::Image& img) {
  Result<std::string> png = image::EncodePNG(img);
  EXPECT_TRUE(png.ok());
  return png.ok() ? png.value() : "";
}

using testsupport::FormPart;

std::string formBody(const std::vector<FormPart>& parts) {
  return testsupport::FormBody(parts, kBoundary);
}

// Both handlers share one database, so an icon stored through upload_ is what get_ serves.
class IconsTest : public ::testing::Test {
 protected:
  http::Request uploadOf(const std::string& id, const std::vector<FormPart>& parts) {
    http::Request req = MakeRequest("POST", "/api/agents/" + id + "/icon", "", formBody(parts));
    // The parser takes the boundary from this header, so without it the body is not read as a
    // form.
    req.headers.push_back(
        {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary});
    return req;
  }
  // Uploads data as the file part "icon" and returns the response.
  http::Response upload(const std::string& id, const std::string& data,
                        std::optional<std::string> declared = "image/png") {
    // The file name makes this part a file and not a plain value. A declared type of nullopt
    // leaves the part without a type.
    return upload_(uploadOf(id, {{"icon", data, "icon.bin", std::move(declared)}}));
  }
  // Fetches the icon, checks the reply's form, and decodes it.
  image::Image fetch(const std::string& id) {
    http::Response resp = get_(MakeRequest("GET", "/api/agents/" + id + "/icon"));
    EXPECT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(ContentType(resp), "image/png");
    // The first eight bytes are the PNG signature, checked apart from the header so that a wrong
    // media type and wrong content can be told apart.
    EXPECT_EQ(resp.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
    Result<image::Image> img = image::Decode(resp.body);
    EXPECT_TRUE(img.ok()) << (img.ok() ? "" : img.error().message());
    return img.ok() ? img.value() : image::Image{};
  }
  static void expectError(const http::Response& resp, int status, const std::string& msg,
                          const std::string& what = "") {
    EXPECT_EQ(resp.status, status) << what;
    // Takes msg without the newline that error replies end with, and adds it here.
    EXPECT_EQ(resp.body, msg + "\n") << what;
    EXPECT_EQ(ContentType(resp), "text/plain; charset=utf-8") << what;
  }

  // Declared before the handlers, which keep a reference to its database and so have to be
  // destroyed first.
  handlertesting::TempDB tmp_;
  // The form without an executor: the image work runs inside the call, so the reply is final when
  // it returns.
  http::Handler upload_ = IconUploadHandler(tmp_.db());
  http::Handler get_ = IconGetHandler(tmp_.db());
};

TEST_F(IconsTest, FitsEverySizeWithin128) {
  // The longer side becomes 128 and the other is scaled by the same factor, rounded down but never
  // below 1. 300x299 gives 299 * 128 / 300 = 127.57, so 127, and 1000x1 gives 0.128, raised to 1.
  // 64x32 already fits and is not enlarged.
  const struct {
    int w, h, wantW, wantH;
  } cases[] = {{64, 32, 64, 32},     {1000, 500, 128, 64}, {500, 1000, 64, 128},
               {200, 200, 128, 128}, {300, 299, 128, 127}, {1000, 1, 128, 1}};
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
    const image::Image src = imgtest::PhotoLike(c.w, c.h);
    http::Response resp = upload("sizes", PNGOf(src));
    ASSERT_EQ(resp.status, 204) << what << ": " << resp.body;
    EXPECT_EQ(resp.body, "");
    image::Image got = fetch("sizes");
    EXPECT_EQ(got.width, c.wantW) << what;
    EXPECT_EQ(got.height, c.wantH) << what;
    // Not resized means not touched at all.
    if (c.w == c.wantW && c.h == c.wantH) {
      EXPECT_EQ(imgtest::Compare(got, src).max, 0) << what;
    }
  }
}

TEST_F(IconsTest, EveryFormatIsStoredAsPNG) {
  // The source files come from an external program, so a machine without it skips the test and
  // does not fail it.
  if (!imgtest::HaveConvert()) GTEST_SKIP() << "ImageMagick convert is not installed";
  imgtest::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string colour = "xc:\"rgb(200,40,90)\"";
  // Only JPEG may differ from the source colour, by up to 3 per channel, because it is lossy; the
  // other formats must match exactly. The animated GIF has a blue second frame, so storing the
  // wrong frame would show.
  const struct {
    std::string name, args;
    int tolerance;
  } cases[] = {
      {"jpeg", "-size 300x150 " + colour + " -quality 95 %o.jpg", 3},
      {"gif_animated", "-size 300x150 " + colour + " -size 300x150 xc:blue -loop 0 %o.gif", 0},
      {"bmp8", "-size 300x150 " + colour + " -type Palette -compress None BMP3:%o.bmp", 0},
      {"bmp24", "-size 300x150 " + colour + " -type TrueColor BMP3:%o.bmp", 0},
      {"bmp32", "-size 300x150 " + colour + " -alpha set -type TrueColorAlpha BMP:%o.bmp", 0},
      {"tiff", "-size 300x150 " + colour + " %o.tif", 0},
      {"webp", "-size 300x150 " + colour + " -define webp:lossless=true %o.webp", 0},
  };
  for (const auto& c : cases) {
    std::string args = c.args;
    const std::string out = dir.File(c.name);
    args.replace(args.find("%o"), 2, out);
    // Rebuilds the name of the written file: the output path that replaced %o, plus the extension,
    // which is whatever follows the last dot in the arguments.
    const std::string path = out + args.substr(args.rfind('.'));
    ASSERT_TRUE(imgtest::Convert(args)) << c.name;
    // The generic declared type gives no hint, so the format has to be recognised from the
    // content.
    http::Response resp = upload(c.name, imgtest::ReadFile(path), "application/octet-stream");
    ASSERT_EQ(resp.status, 204) << c.name << ": " << resp.body;
    image::Image got = fetch(c.name);
    ASSERT_EQ(got.width, 128) << c.name;
    // 300x150 scaled to a width of 128 gives 150 * 128 / 300 = 64.
    ASSERT_EQ(got.height, 64) << c.name;
    // The colour of the first frame, everywhere.
    EXPECT_LE(imgtest::Compare(got, Constant(128, 64, 200, 40, 90)).max, c.tolerance) << c.name;
  }
}

TEST_F(IconsTest, DeclaredSVGIsRefusedWithItsOwnMessage) {
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" "
      "height=\"10\"/></svg>";
  const std::string png = PNGOf(Constant(4, 4, 1, 2, 3));
  const std::string svgMessage = "SVG non supporté — utilisez PNG, JPG ou WEBP";
  // The check looks for lowercase "svg" in the declared type before any decoding. A real PNG
  // declared as image/svg+xml is refused, while the same PNG declared in capitals is decoded and
  // stored. SVG text that gets past the check fails in the decoder with the general message.
  const struct {
    std::string data;
    std::optional<std::string> declared;
    int status;
    std::string message;
  } cases[] = {
      {svg, "image/svg+xml", 400, svgMessage},    {svg, "image/svg", 400, svgMessage},
      {png, "image/svg+xml", 400, svgMessage},  // the declared type alone decides
      {svg, "image/png", 400, "image invalide"},  {svg, "IMAGE/SVG+XML", 400, "image invalide"},
      {svg, std::nullopt, 400, "image invalide"}, {png, "IMAGE/SVG+XML", 204, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.declared.value_or("(no type)");
    http::Response resp = upload("svg", c.data, c.declared);
    if (c.status == 204) {
      EXPECT_EQ(resp.status, 204) << what << ": " << resp.body;
    } else {
      expectError(resp, c.status, c.message, what);
    }
  }
}

TEST_F(IconsTest, NoFilePartIsAMissingFile) {
  const std::string png = PNGOf(Constant(4, 4, 1, 2, 3));
  auto withType = [](http::Request req, std::string type) {
    // Removes the multipart header set by uploadOf, so an empty type leaves the request with no
    // Content-Type at all.
    req.headers.clear();
    if (!type.empty()) req.headers.push_back({"Content-Type", std::move(type)});
    return req;
  };
  const std::string path = "/api/agents/a/icon";
  const struct {
    std::string what;
    http::Request req;
  } cases[] = {
      {"plain value named icon", uploadOf("a", {{"icon", png, std::nullopt, std::nullopt}})},
      {"file under another name", uploadOf("a", {{"picture", png, "p.png", "image/png"}})},
      {"empty file name", uploadOf("a", {{"icon", png, "", "image/png"}})},
      {"not multipart", withType(MakeRequest("POST", path, "", png), "image/png")},
      {"urlencoded form",
       withType(MakeRequest("POST", path, "", "icon=abc"), "application/x-www-form-urlencoded")},
      {"no content type", withType(uploadOf("a", {{"icon", png, "i.png", "image/png"}}), "")},
      {"cut-off form",
       [&] {
         http::Request req = uploadOf("a", {{"icon", png, "i.png", "image/png"}});
         // Cuts into the closing boundary. The icon part before it is complete, but a form that
         // does not parse counts as having no file.
         req.body.resize(req.body.size() - 10);
         return req;
       }()},
      {"empty body", uploadOf("a", {})},
  };
  for (const auto& c : cases) expectError(upload_(c.req), 400, "fichier manquant", c.what);
  // A plain value before the file does not hide it.
  http::Response ok = upload_(uploadOf(
      "a", {{"icon", "text", std::nullopt, std::nullopt}, {"icon", png, "i.png", "image/png"}}));
  // The search by name passes over plain values, so the second part called "icon" is the one used.
  EXPECT_EQ(ok.status, 204) << ok.body;
}

TEST_F(IconsTest, UndecodableContentIsAnInvalidImage) {
  const std::string png = PNGOf(imgtest::PhotoLike(50, 50));
  // Both damaged PNGs start with a valid signature, so recognising the format is not enough to
  // accept them. The corrupt one keeps 40 bytes, which covers the 8-byte signature and the 25-byte
  // header chunk, and has everything after that overwritten.
  const struct {
    std::string what, data;
  } cases[] = {
      {"empty", ""},
      {"text", "not an image at all"},
      {"cut png", png.substr(0, png.size() / 2)},
      {"corrupt png", png.substr(0, 40) + std::string(png.size() - 40, '\x55')},
  };
  for (const auto& c : cases) expectError(upload("bad", c.data), 400, "image invalide", c.what);
}

TEST_F(IconsTest, OnlyTheFirst2MiBReachTheDecoder) {
  // Incompressible PNGs just under and well over the limit: the same kind of file is
  // accepted whole and refused once the limit cuts it.
  const std::string small = PNGOf(Noise(700, 700));    // about 1.4 MiB
  const std::string large = PNGOf(Noise(1024, 1024));  // about 3 MiB
  ASSERT_LT(small.size(), kMaxIconBytes);
  ASSERT_GT(large.size(), kMaxIconBytes);
  EXPECT_EQ(upload("limit", small).status, 204);
  expectError(upload("limit", large), 400, "image invalide", "png over 2 MiB");

  // An uncompressed BMP whose pixel rows run past the limit.
  const std::string bmp = imgtest::UncompressedBMP(1000, 1000, 24, '\x7f');
  expectError(upload("limit", bmp), 400, "image invalide", "bmp over 2 MiB");
  // The accepted icon is still the one stored.
  EXPECT_EQ(fetch("limit").width, 128);
}

TEST_F(IconsTest, HugeDeclaredSizeIsRefusedWithoutAllocating) {
  // A small file whose header claims 100000 x 100000 pixels, which at three bytes each would take
  // 30 GB. The decoder must refuse it from the declared size.
  const std::string png = imgtest::PNGDeclaring(100000, 100000);
  // Measured after the PNG is built, so its own memory is not counted.
  const int64_t before = imgtest::ResidentBytes();
  expectError(upload("huge", png), 400, "image invalide");
  // Leaves 8 MiB for the form body and ordinary allocator growth, far below what the declared
  // pixels would need.
  EXPECT_LT(imgtest::ResidentBytes() - before, int64_t{8} << 20);
}

TEST_F(IconsTest, ASecondUploadReplacesTheFirstAndAFailedOneKeepsIt) {
  ASSERT_EQ(upload("pc", PNGOf(Constant(10, 10, 255, 0, 0))).status, 204);
  // The second image differs in both width and colour, so the checks below can tell which of the
  // two is stored.
  ASSERT_EQ(upload("pc", PNGOf(Constant(20, 10, 0, 0, 255))).status, 204);
  image::Image got = fetch("pc");
  EXPECT_EQ(got.width, 20);
  EXPECT_EQ(imgtest::Compare(got, Constant(20, 10, 0, 0, 255)).max, 0);

  // One upload fails in the decoder and the next at the type check. Both happen before anything is
  // saved, so the 20-pixel icon has to survive.
  expectError(upload("pc", "garbage"), 400, "image invalide");
  expectError(upload("pc", "<svg/>", "image/svg+xml"), 400,
              "SVG non supporté — utilisez PNG, JPG ou WEBP");
  EXPECT_EQ(fetch("pc").width, 20);
}

TEST_F(IconsTest, UploadForAnUnknownAgentMakesAPlaceholder) {
  // The space and the non-ASCII letter show that the identity goes from the path to the agent row
  // and back unchanged.
  const std::string id = "new host é";
  ASSERT_EQ(upload(id, PNGOf(Constant(8, 8, 9, 9, 9))).status, 204);
  auto agents = tmp_.db().GetAgents();
  ASSERT_TRUE(agents.ok()) << agents.error().message();
  ASSERT_TRUE(agents.value().has_value());
  ASSERT_EQ(agents.value()->size(), 1u);
  EXPECT_EQ(agents.value()->at(0).ID, id);
  EXPECT_EQ(agents.value()->at(0).Status, "offline");
  EXPECT_EQ(agents.value()->at(0).LastSeen, 0);
  // The 8x8 icon is found under the same identity, so the placeholder and the icon belong
  // together.
  EXPECT_EQ(fetch(id).width, 8);
}

TEST_F(IconsTest, FetchWithoutIconAndShortPaths) {
  expectError(get_(MakeRequest("GET", "/api/agents/nobody/icon")), 404, "not found");
  // None of these has the four segments required, and a trailing slash after the identity does not
  // make up for the missing one.
  for (const char* path : {"/api/agents/x", "/api/agents/x/", "/api/agents/", "/"}) {
    expectError(get_(MakeRequest("GET", path)), 400, "invalid path", path);
    http::Request req =
        uploadOf("x", {{"icon", PNGOf(Constant(2, 2, 0, 0, 0)), "i.png", "image/png"}});
    // The form itself is valid, so the path is the only possible reason for the refusal.
    req.path = path;
    expectError(upload_(req), 400, "invalid path", path);
  }
  // Segments after the fourth are not examined; the identity is the third.
  http::Request req =
      uploadOf("x", {{"icon", PNGOf(Constant(3, 3, 0, 0, 0)), "i.png", "image/png"}});
  req.path = "/api/agents/deep/a/b/icon";
  EXPECT_EQ(upload_(req).status, 204);
  // The icon is found at the ordinary path for "deep", so the extra segments did not become part
  // of the identity.
  EXPECT_EQ(fetch("deep").width, 3);
}

TEST_F(IconsTest, ListNamesTheAgentsWithAnIconInByteOrder) {
  http::Handler list = IconListHandler(tmp_.db());
  http::Response empty = list(MakeRequest("GET", "/api/icons"));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(ContentType(empty), "application/json");
  EXPECT_EQ(empty.body, "[]\n");
  for (const char* id : {"zeta", "<a&b>", "Alpha"}) {
    ASSERT_EQ(upload(id, PNGOf(Constant(2, 2, 1, 1, 1))).status, 204) << id;
  }
  // An agent without an icon is not listed; texts are escaped as every reply escapes them.
  ASSERT_EQ(tmp_.db().DeleteAgent("zeta").ok(), true);
  http::Response resp = list(MakeRequest("POST", "/api/icons"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "[\"\\u003ca\\u0026b\\u003e\",\"Alpha\"]\n");
}

}  // namespace
}  // namespace tallowmarch::icons
