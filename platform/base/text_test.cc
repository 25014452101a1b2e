/*
 * Pins down the edges of the text helpers, where a lenient parser would accept too much. The
 * folding and list tests separate near matches from real ones, and the number tests separate a
 * whole valid integer from one with something before or after it. The tests share no state and can
 * run in any order.
 */
#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowmarch::text {
namespace {

TEST(TextTest, EqualFoldASCIIFoldsLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},                // 0x5b and 0x7b differ by the case bit but are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(TextTest, TrimOWSAndListTokens) {
  EXPECT_EQ(TrimOWS(" \t a b \t"), "a b");
  // The line feed at the end is not OWS, so trimming stops there and only the leading space goes.
  EXPECT_EQ(TrimOWS(" \r\n"), "\r\n");
  EXPECT_TRUE(ListHasToken("keep-alive, Upgrade", "upgrade"));
  EXPECT_TRUE(ListHasToken("foo/2,\twebsocket ", "websocket"));
  // Items are compared whole, so a longer word that starts with the token does not count.
  EXPECT_FALSE(ListHasToken("upgraded, websockets", "upgrade"));
  EXPECT_FALSE(ListHasToken("", "x"));
  std::vector<std::string> items;
  // Returning false keeps the walk going to the end of the list. The last comma is followed by an
  // empty item, which is reported too.
  AnyListItem(" a,,b ,", [&](std::string_view s) {
    items.emplace_back(s);
    return false;
  });
  EXPECT_EQ(items, (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(TextTest, ParseDecimalTakesTheWholeTextOnly) {
  EXPECT_EQ(ParseDecimal<int64_t>("-42"), -42);
  EXPECT_EQ(ParseDecimal<uint16_t>("65535"), 65535);
  // "1x" and "0x10" do start with a number; they fail because parsing stops before the end of the
  // text.
  for (std::string_view bad : {"", "+1", " 1", "1 ", "1x", "0x10", "-"}) {
    EXPECT_FALSE(ParseDecimal<int64_t>(bad).has_value()) << bad;
  }
  EXPECT_FALSE(ParseDecimal<uint16_t>("65536").has_value());
  EXPECT_FALSE(ParseDecimal<uint64_t>("-1").has_value());
}

TEST(TextTest, ParseSignedDecimalTakesOnePlusOrMinus) {
  const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"+42", 42},
      {"-42", -42},
      {"42", 42},
      {"+0", 0},
      {"+9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"+9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"++5", std::nullopt},
      {"+ 5", std::nullopt},
      {"+5x", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseSignedDecimal<int64_t>(text), want) << text;
  }
  // 128 is one more than int8_t can hold, so the range check still applies once the "+" is
  // removed.
  EXPECT_FALSE(ParseSignedDecimal<int8_t>("+128").has_value());
}

}  // namespace
}  // namespace tallowmarch::text
