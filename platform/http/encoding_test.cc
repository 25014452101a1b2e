#include "platform/http/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gzip.h"

namespace tallowmarch::http {
namespace {

Request withAcceptEncoding(const char* value) {
  Request req;
  req.method = "GET";
  if (value != nullptr) req.headers.push_back({"Accept-Encoding", value});
  return req;
}

TEST(CompressJSONTest, OnlyLargeJSONForClientsThatChooseGzip) {
  const std::string large = "[" + std::string(2000, '1') + "]";
  const std::string small = "[" + std::string(kMinCompressedBytes - 3, '1') + "]";  // + "\n"
  struct Case {
    std::string name;
    const char* acceptEncoding;  // nullptr: no header
    Response reply;
    bool compressed;
  } cases[] = {
      {"gzip, large JSON", "gzip", JSONReply(large), true},
      {"gzip among others", "br;q=1, gzip;q=0.8", JSONReply(large), true},
      {"exactly the threshold", "gzip", JSONReply(small), true},
      {"no header", nullptr, JSONReply(large), false},
      {"identity only", "identity", JSONReply(large), false},
      {"gzip refused", "gzip;q=0", JSONReply(large), false},
      {"equal weights keep it plain", "gzip, identity", JSONReply(large), false},
      {"small JSON", "gzip", JSONReply(small.substr(1)), false},
      {"not JSON", "gzip", ErrorReply(500, large), false},
  };
  for (Case& c : cases) {
    const Response before = c.reply;
    CompressJSON(withAcceptEncoding(c.acceptEncoding), &c.reply);
    if (!c.compressed) {
      EXPECT_EQ(c.reply.body, before.body) << c.name;
      EXPECT_EQ(c.reply.headers.size(), before.headers.size()) << c.name;
      EXPECT_FALSE(c.reply.HeaderValue("Vary")) << c.name;
      continue;
    }
    EXPECT_EQ(c.reply.HeaderValue("Content-Encoding"), "gzip") << c.name;
    EXPECT_EQ(c.reply.HeaderValue("Vary"), "Accept-Encoding") << c.name;
    EXPECT_EQ(c.reply.HeaderValue("Content-Type"), "application/json") << c.name;
    EXPECT_LT(c.reply.body.size(), before.body.size()) << c.name;
    EXPECT_EQ(testsupport::Gunzip(c.reply.body), before.body) << c.name;
  }
}

TEST(CompressJSONTest, RepliesThatAreAlreadyEncodedOrStreamedStayAsTheyAre) {
  Response encoded = JSONReply(std::string(4096, ' '));
  encoded.SetHeader("Content-Encoding", "br");
  Response copy = encoded;
  CompressJSON(withAcceptEncoding("gzip"), &encoded);
  EXPECT_EQ(encoded.body, copy.body);
  EXPECT_EQ(encoded.HeaderValue("Content-Encoding"), "br");
}

TEST(HeaderListTest, RepeatedHeadersJoinAsOneList) {
  Request req;
  req.headers = {{"Accept-Encoding", "identity;q=0.5"}, {"X", "y"}, {"accept-encoding", "gzip"}};
  EXPECT_EQ(HeaderList(req, "Accept-Encoding"), "identity;q=0.5, gzip");
  EXPECT_EQ(NegotiateCompression(HeaderList(req, "Accept-Encoding")), Compression::kGzip);
  std::vector<ListEntry> entries = ParseHeaderList("text/plain;Version=\"0.0.4\";q=0.5, bad;x");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "text/plain");
  EXPECT_EQ(entries[0].q, 0.5);
  ASSERT_NE(ListParam(entries[0], "version"), nullptr);
  EXPECT_EQ(*ListParam(entries[0], "version"), "0.0.4");
}

}  // namespace
}  // namespace tallowmarch::http
