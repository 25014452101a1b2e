/*
 * Pins both media type lookups with fixed inputs: extensions against the table, and short byte
 * strings against the signature tests. The samples hold just enough leading bytes to trigger a
 * rule, or to miss it narrowly.
 */
#include "platform/http/mime.h"

#include <gtest/gtest.h>

namespace tallowmarch::http {
namespace {

using namespace std::string_literals;

// The known extensions are built in, and built-in entries win, so the results do not vary with the
// /etc/mime.types of the machine. The unknown one has to be missing from that file as well.
TEST(MimeTest, TypeByExtension) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".json"), "application/json");
  EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".wasm"), "application/wasm");
  EXPECT_EQ(TypeByExtension(".woff2"), "font/woff2");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension(""), "");
}

TEST(MimeTest, DetectContentTypeByContent) {
  // Samples with zero bytes carry the s suffix, as a plain literal would be cut at the first one.
  // The MP4 sample declares 0x18 bytes and is exactly 24 long, the least that holds its whole box.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"just words\n", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<b>bold", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // a tag must end in a blank or ">"
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0"s, "application/ogg"},
      {"wOF2\0\1"s, "font/woff2"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"abc\x01\x02", "application/octet-stream"},
      {std::string(600, 'a') + "\x01", "text/plain; charset=utf-8"},  // only 512 bytes count
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace tallowmarch::http
