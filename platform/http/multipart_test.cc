/*
 * Pins down what the multipart parser accepts, refuses and hands back. One table covers taking the
 * boundary out of a Content-Type value; the other tests parse bodies, then look at the parts or at
 * FirstFile, which finds an uploaded file by its field name. The browser form test goes through
 * ParseMultipartForm with a full Content-Type value, while the other body tests give
 * ParseMultipart the bare boundary. formOf builds the bodies where only the Content-Disposition
 * values or the line end vary.
 */
#include "platform/http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmarch::http {
namespace {

using namespace std::string_literals;

// The media type and the parameter name match in any letter case, and a quoted value may hold
// blanks, colons and equals signs. Length is tested on both sides of the limit: 70 characters
// pass, 71 fail. A repeated boundary parameter is refused rather than settled by taking the first
// or the last.
TEST(MultipartBoundaryTest, Table) {
  const struct {
    std::string contentType;
    std::string want;  // empty: must fail
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; Boundary=abc", "abc"},
      {"multipart/form-data;boundary=\"a b:c=d\"", "a b:c=d"},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundaryX",
       "----WebKitFormBoundaryX"},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"\"", ""},
      {"multipart/form-data; boundary=\"abc", ""},
      {"multipart/form-data; boundary=a; boundary=b", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"application/x-www-form-urlencoded", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> b = MultipartBoundary(c.contentType);
    // Empty can mark failure because an empty boundary is itself refused, so no successful result
    // could equal it.
    if (c.want.empty()) {
      EXPECT_FALSE(b.ok()) << c.contentType;
    } else {
      // ASSERT leaves the test here, so value() is not read from a failed result; later rows then
      // do not run.
      ASSERT_TRUE(b.ok()) << c.contentType << ": " << b.error().message();
      EXPECT_EQ(b.value(), c.want) << c.contentType;
    }
  }
}

TEST(ParseMultipartTest, BrowserForm) {
  // Binary content that holds near-misses of the delimiter, which must stay content.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\r\n--XyZ!\r\n--XyZ\t-\r\n--XyZy\r\n"s;
  // The line end before a delimiter belongs to the delimiter, not to the content. png ends in a
  // line end of its own, so two stand before the next delimiter and just one may be stripped. The
  // --XyZ line in the epilogue comes after the closing delimiter and must not open a fourth part.
  const std::string body =
      "preamble to ignore\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"agent\"\r\n"
      "\r\n"
      "host-1\r\n"
      "--XyZ  \r\n"  // transport padding after the boundary
      "content-disposition: form-data; name=\"icon\"; filename=\"my icon;1.png\"\r\n"
      "CONTENT-TYPE:  Image/SVG+xml \r\n"
      "\r\n" +
      png +
      "\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n--XyZ--\r\n"
      "epilogue to ignore\r\n--XyZ\r\n";
  Result<MultipartForm> form = ParseMultipartForm("multipart/form-data; boundary=XyZ", body);
  ASSERT_TRUE(form.ok()) << form.error().message();
  const auto& parts = form.value().parts;
  ASSERT_EQ(parts.size(), 3u);

  EXPECT_EQ(parts[0].name, "agent");
  EXPECT_FALSE(parts[0].IsFile());
  EXPECT_EQ(parts[0].data, "host-1");
  // Without a Content-Type header the field stays empty; no default type is filled in.
  EXPECT_EQ(parts[0].contentType, "");

  EXPECT_EQ(parts[1].name, "icon");
  // The semicolon stands inside quotes, so it must not end the parameter.
  EXPECT_EQ(parts[1].filename, "my icon;1.png");
  EXPECT_TRUE(parts[1].IsFile());
  EXPECT_EQ(parts[1].contentType, "Image/SVG+xml");  // as sent, case kept
  EXPECT_EQ(parts[1].data, png);
  ASSERT_EQ(parts[1].headers.size(), 2u);

  EXPECT_EQ(parts[2].name, "empty");
  EXPECT_EQ(parts[2].data, "");
  // Compares addresses: the result points into the form's own parts, so it must not outlive the
  // form.
  EXPECT_EQ(form.value().FirstFile("icon"), &parts[1]);
}

// Builds a body with boundary "b" and one part for each disposition. The parts hold "content 0",
// "content 1" and so on, so a test can tell from the data which part it was given. No line end
// follows the closing delimiter.
std::string formOf(const std::vector<std::string>& dispositions, std::string_view nl = "\r\n") {
  std::string body;
  int n = 0;
  for (const std::string& d : dispositions) {
    body += "--b" + std::string(nl) + "Content-Disposition: " + d + std::string(nl) +
            std::string(nl) + "content " + std::to_string(n++) + std::string(nl);
  }
  return body + "--b--";
}

// A part counts as a file only with a file name that is not empty, in the plain or the extended
// form. In the last row the first part has a file name but no field name, so the search must pass
// over it and give index 1.
TEST(ParseMultipartTest, WhichPartIsTheFile) {
  const struct {
    std::string what;
    std::vector<std::string> dispositions;
    int want;  // index of the content FirstFile("icon") must give, -1 for none
  } cases[] = {
      {"plain value only", {"form-data; name=\"icon\""}, -1},
      {"value then file",
       {"form-data; name=\"icon\"", "form-data; name=\"icon\"; filename=\"a\""},
       1},
      {"two files",
       {"form-data; name=\"icon\"; filename=a", "form-data; name=\"icon\"; filename=b"},
       0},
      {"other name", {"form-data; name=\"icons\"; filename=\"a\""}, -1},
      {"name case matters", {"form-data; name=\"Icon\"; filename=\"a\""}, -1},
      {"empty file name", {"form-data; name=\"icon\"; filename=\"\""}, -1},
      {"extended file name", {"form-data; name=\"icon\"; filename*=UTF-8''ic%C3%B4ne.png"}, 0},
      {"not form-data", {"attachment; name=\"icon\"; filename=\"a\""}, -1},
      {"malformed parameters", {"form-data; name=\"icon\"; filename=\"a"}, -1},
      {"no name", {"form-data; filename=\"a\"", "form-data; name=icon; filename=b"}, 1},
  };
  for (const auto& c : cases) {
    const std::string body = formOf(c.dispositions);  // the parts are views into it
    Result<MultipartForm> form = ParseMultipart(body, "b");
    // Holds for the malformed row too: a bad disposition hides its part from FirstFile but does
    // not fail the form.
    ASSERT_TRUE(form.ok()) << c.what << ": " << form.error().message();
    const MultipartPart* p = form.value().FirstFile("icon");
    if (c.want < 0) {
      EXPECT_EQ(p, nullptr) << c.what;
    } else {
      ASSERT_NE(p, nullptr) << c.what;
      EXPECT_EQ(p->data, "content " + std::to_string(c.want)) << c.what;
    }
  }
}

TEST(ParseMultipartTest, BareLineFeeds) {
  const std::string body = formOf({"form-data; name=x", "form-data; name=icon; filename=f"}, "\n");
  Result<MultipartForm> form = ParseMultipart(body, "b");
  ASSERT_TRUE(form.ok()) << form.error().message();
  ASSERT_EQ(form.value().parts.size(), 2u);
  // The lone line feed before the closing delimiter is stripped just as a CRLF would be.
  EXPECT_EQ(form.value().parts[1].data, "content 1");
}

TEST(ParseMultipartTest, EmptyContentRightBeforeTheDelimiter) {
  // Some clients omit the line end of an empty part.
  Result<MultipartForm> form =
      ParseMultipart("--b\r\nContent-Disposition: form-data; name=a\r\n\r\n--b--", "b");
  ASSERT_TRUE(form.ok()) << form.error().message();
  // The blank line that ends the headers is followed at once by the delimiter, so its line end has
  // to serve for both.
  ASSERT_EQ(form.value().parts.size(), 1u);
  EXPECT_EQ(form.value().parts[0].data, "");
}

TEST(ParseMultipartTest, MalformedBodiesFailWhole) {
  std::string manyParts;
  // The <= makes one part more than the limit allows.
  for (size_t i = 0; i <= kMaxMultipartParts; ++i) manyParts += "--b\r\n\r\nx\r\n";
  manyParts += "--b--";
  const struct {
    std::string what, body;
  } cases[] = {
      {"empty", ""},
      {"not multipart", "icon=abc&x=1"},
      {"other boundary", "--c\r\n\r\nx\r\n--c--"},
      {"boundary prefix only", "--bb\r\n\r\nx\r\n--bb--"},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nabc"},
      {"cut inside the closing line",
       "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nabc\r\n--b"},
      {"unterminated headers", "--b\r\nContent-Disposition: form-data; name=a"},
      {"header without colon", "--b\r\nContent-Disposition form-data\r\n\r\nabc\r\n--b--"},
      {"headers too long",
       "--b\r\nX: " + std::string(kMaxPartHeaderBytes, 'x') + "\r\n\r\na\r\n--b--"},
      {"too many parts", manyParts},
  };
  for (const auto& c : cases) {
    // There is no partial result: in the row cut inside the closing line, the part "abc" is
    // complete, yet the caller gets an error.
    EXPECT_FALSE(ParseMultipart(c.body, "b").ok()) << c.what;
  }
  // A closing delimiter right away is a valid, empty form.
  Result<MultipartForm> empty = ParseMultipart("--b--\r\n", "b");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().parts.empty());
}

// A line that starts with a space or a tab continues the header above it. Read as headers of their
// own, these lines would have no colon and fail the parse.
TEST(ParseMultipartTest, FoldedHeaderLines) {
  Result<MultipartForm> form = ParseMultipart(
      "--b\r\nContent-Disposition: form-data;\r\n name=\"icon\";\r\n\tfilename=\"a.png\"\r\n"
      "\r\ndata\r\n--b--",
      "b");
  ASSERT_TRUE(form.ok()) << form.error().message();
  ASSERT_NE(form.value().FirstFile("icon"), nullptr);
  EXPECT_EQ(form.value().FirstFile("icon")->data, "data");
}

}  // namespace
}  // namespace tallowmarch::http
