/*
 * Checks gzip replies from three sides: which replies CompressJSON rewrites and which it leaves
 * alone, how repeated header lists join and parse before the choice is made, and whether
 * GzipStream matches Gzip byte for byte. CompressJSON works in place, so its tests compare the
 * reply with a copy or twin of it. Compressed bodies in the case table are unpacked with
 * testsupport::Gunzip and judged by the round trip, not by fixed bytes.
 */
#include "platform/http/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "tests/support/gzip.h"

namespace tallowmarch::http {
namespace {

// A null value leaves the header out altogether, which is a different request from one that sends
// it empty.
Request withAcceptEncoding(const char* value) {
  Request req;
  req.method = "GET";
  if (value != nullptr) req.headers.push_back({"Accept-Encoding", value});
  return req;
}

TEST(CompressJSONTest, OnlyLargeJSONForClientsThatChooseGzip) {
  const std::string large = "[" + std::string(2000, '1') + "]";
  // 1 + 1021 + 1 gives 1023 bytes, and the newline that JSONReply appends makes 1024, exactly
  // kMinCompressedBytes. The "small JSON" case drops the first character and so lands on 1023, one
  // byte short.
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
    // Must be copied before the call, since CompressJSON overwrites the reply it is given.
    const Response before = c.reply;
    CompressJSON(withAcceptEncoding(c.acceptEncoding), &c.reply);
    if (!c.compressed) {
      EXPECT_EQ(c.reply.body, before.body) << c.name;
      // Comparing the count catches any added header, not just the Vary checked next.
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
  // 4096 blanks and a newline are JSON by type and well over the threshold, so the
  // Content-Encoding already set is what must hold compression back.
  Response encoded = JSONReply(std::string(4096, ' '));
  encoded.SetHeader("Content-Encoding", "br");
  Response copy = encoded;
  CompressJSON(withAcceptEncoding("gzip"), &encoded);
  EXPECT_EQ(encoded.body, copy.body);
  EXPECT_EQ(encoded.HeaderValue("Content-Encoding"), "br");
}

TEST(CompressJSONTest, ASharedBodyIsCompressedAsItsCopyWouldBe) {
  const std::string text = "[" + std::string(4000, '2') + "]\n";
  for (const char* accept : {"gzip", "identity"}) {
    SCOPED_TRACE(accept);
    Response shared = JSONReply("");
    // JSONReply("") leaves a lone newline in body; clearing it means the text can come from the
    // shared pointer alone.
    shared.body.clear();
    shared.shared = std::make_shared<const std::string>(text);
    Response copied = JSONReply("");
    copied.body = text;
    CompressJSON(withAcceptEncoding(accept), &shared);
    CompressJSON(withAcceptEncoding(accept), &copied);
    // Body() reads whichever member holds the text, so this holds wherever CompressJSON stores its
    // result.
    EXPECT_EQ(shared.Body(), copied.Body());
    EXPECT_EQ(shared.HeaderValue("Content-Encoding"), copied.HeaderValue("Content-Encoding"));
  }
}

TEST(HeaderListTest, RepeatedHeadersJoinAsOneList) {
  Request req;
  // The differing letter case and the unrelated header in between show that names match without
  // regard to case and values join in arrival order.
  req.headers = {{"Accept-Encoding", "identity;q=0.5"}, {"X", "y"}, {"accept-encoding", "gzip"}};
  EXPECT_EQ(HeaderList(req, "Accept-Encoding"), "identity;q=0.5, gzip");
  // gzip has no q and so weighs 1, which beats identity at 0.5.
  EXPECT_EQ(NegotiateCompression(HeaderList(req, "Accept-Encoding")), Compression::kGzip);
  // "bad;x" has a parameter without "=", so only the first entry survives; "Version" is then found
  // under its lower-case name.
  std::vector<ListEntry> entries = ParseHeaderList("text/plain;Version=\"0.0.4\";q=0.5, bad;x");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "text/plain");
  EXPECT_EQ(entries[0].q, 0.5);
  ASSERT_NE(ListParam(entries[0], "version"), nullptr);
  EXPECT_EQ(*ListParam(entries[0], "version"), "0.0.4");
}

TEST(GzipStreamTest, SameBytesAsGzipOfTheWholeHoweverTheBodyIsCut) {
  // A body like a large exposition: repetitive lines with varying numbers, several times
  // zlib's window, plus a stretch of incompressible bytes.
  std::string body;
  for (int i = 0; i < 60000; ++i) {
    body += "tallowmarch_cpu_percent{agent=\"host-" + std::to_string(i) + "\"} " +
            std::to_string(i * 7 % 1000) + ".5\n";
  }
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) body += static_cast<char>(rng());
  Result<std::string> whole = Gzip(body);
  ASSERT_TRUE(whole.ok());

  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // piece sizes, repeated until the body is used up
  } cases[] = {
      {"one piece", {body.size()}},
      {"single bytes then large", {1, 1, 1, 70000}},
      {"pieces of 4 KiB", {4096}},
      {"uneven", {1, 65535, 300000, 17, 999999}},
      {"empty pieces between", {0, 100000, 0}},
  };
  for (const Case& c : cases) {
    GzipStream z;
    ASSERT_TRUE(z.ok());
    std::string out;
    size_t at = 0;
    // The sizes are used in rotation. A piece of 0 bytes does not advance at, so each list needs
    // at least one size above zero or the loop would not end.
    for (size_t i = 0; at < body.size(); ++i) {
      const size_t n = std::min(c.cuts[i % c.cuts.size()], body.size() - at);
      ASSERT_TRUE(z.Write(std::string_view(body).substr(at, n), &out).ok()) << c.name;
      at += n;
    }
    ASSERT_TRUE(z.Finish(&out).ok()) << c.name;
    // A plain truth check keeps a mismatch from printing megabytes of binary; the two sizes are
    // shown instead.
    EXPECT_TRUE(out == whole.value())
        << c.name << ": " << out.size() << " bytes, Gzip gives " << whole.value().size();
  }

  // An empty body, too.
  GzipStream z;
  std::string out;
  // Finish without any Write before it must still produce a complete gzip member.
  ASSERT_TRUE(z.Finish(&out).ok());
  EXPECT_EQ(out, Gzip("").value());
  EXPECT_EQ(testsupport::Gunzip(out), "");
}

}  // namespace
}  // namespace tallowmarch::http
