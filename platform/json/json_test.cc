#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace tallowmarch::json {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and can't be used in a function
// that returns a string. After a failure the caller gets whatever was appended, so its own
// comparison fails as well.
std::string floatText(double v) {
  std::string out;
  Status st = AppendFloat(&out, v);
  EXPECT_TRUE(st.ok()) << v;
  return out;
}

std::string stringText(std::string_view s) {
  std::string out;
  AppendString(&out, s);
  return out;
}

// On failure this still returns a default Value, whose kind is kNull. Callers that index into
// members or items must therefore ASSERT the kind or size first.
Value parseOK(std::string_view text, ParseMode mode = ParseMode::kWhole) {
  Result<Value> r = Parse(text, mode);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : Value{};
}

TEST(WriterTest, FloatsAreShortestInTheRightNotation) {
  struct Case {
    double in;
    const char* want;
  };
  // Most cases sit next to the two limits where the notation changes, 1e-6 and 1e21.
  // std::nextafter gives the neighbouring double just below each limit, so a comparison that is
  // off by one step shows up here.
  const Case cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {std::nextafter(1e-6, 0), "9.999999999999997e-7"},  // just below the plain range
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {std::nextafter(1e21, 0), "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {-1.5e21, "-1.5e+21"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456, "123.456"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(floatText(c.in), c.want) << c.want;
}

TEST(WriterTest, FloatsReadBackToTheSameBits) {
  // The fixed seed gives the same sequence of values on each run.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach all exponents, both signs and subnormal numbers, which drawing
    // from a numeric range would hardly do. About one pattern in 2048 has all exponent bits set
    // and is NaN or infinite, so roughly ten of the 20000 rounds are skipped.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string text = floatText(v);
    double back = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc()) << text;
    // Comparing bits and not values also catches a lost sign of zero, since -0.0 == 0.0 is true.
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v)) << text;
  }
}

TEST(WriterTest, NaNAndInfinityFailTheWholeText) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    std::string out;
    EXPECT_FALSE(AppendFloat(&out, v).ok()) << v;
    // The failed call must leave the output as it was, with no partial text.
    EXPECT_EQ(out, "");

    Writer w;
    w.BeginObject();
    w.Key("a");
    w.Float(v);
    // Valid calls after the bad float must not clear the error: ok() stays false and Finish gives
    // the error instead of a text.
    w.Key("b");
    w.Int(1);
    w.EndObject();
    EXPECT_FALSE(w.ok());
    Result<std::string> r = std::move(w).Finish();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("unsupported value"), std::string::npos);
  }
}

TEST(WriterTest, TextsAreEscaped) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/", R"("a\"b\\c/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"h\u00e9 \u20ac \U0001F600 \uFFFD", "\"h\u00e9 \u20ac \U0001F600 \uFFFD\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // truncated sequence at the end
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // each byte of a broken sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-8 encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(stringText(c.in), c.want) << c.want;
}

TEST(WriterTest, PlacesCommasAndColons) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  // The smallest int64 has to be built by subtraction: 9223372036854775808 alone does not fit the
  // type, and the minus sign is applied only afterwards.
  w.Int(-9223372036854775807 - 1);
  w.Bool(true);
  w.Null();
  // Empty containers inside a non-empty one check that closing the inner one restores the state of
  // the outer one, so that the next sibling still gets its comma.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b");
  w.String("x");
  w.Key("c");
  w.Float(0.5);
  w.EndObject();
  Result<std::string> r = std::move(w).Finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), R"({"a":[-9223372036854775808,true,null,{},[]],"b":"x","c":0.5})");
}

TEST(ParseTest, BuildsTheTree) {
  // The input mixes every kind with blanks around the value and uses the key "a" twice.
  Value v = parseOK(" {\"a\": [1, -2.5e3, true, false, null, \"s\"], \"a\": {}} \n");
  ASSERT_EQ(v.kind, Kind::kObject);
  ASSERT_EQ(v.members.size(), 2u);  // duplicates are kept for the record reader
  EXPECT_EQ(v.members[0].key, "a");
  const Value& arr = v.members[0].value;
  ASSERT_EQ(arr.kind, Kind::kArray);
  ASSERT_EQ(arr.items.size(), 6u);
  EXPECT_EQ(arr.items[0].kind, Kind::kNumber);
  EXPECT_EQ(arr.items[0].text, "1");
  // The literal keeps its spelling; it is not turned into -2500.
  EXPECT_EQ(arr.items[1].text, "-2.5e3");
  EXPECT_TRUE(arr.items[2].boolean);
  EXPECT_EQ(arr.items[3].kind, Kind::kBool);
  EXPECT_FALSE(arr.items[3].boolean);
  EXPECT_EQ(arr.items[4].kind, Kind::kNull);
  EXPECT_EQ(arr.items[5].text, "s");
  EXPECT_EQ(v.members[1].value.kind, Kind::kObject);
}

TEST(ParseTest, DecodesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The case with two high surrogates followed by a low one shows that a failed pairing uses up
  // nothing of the second escape: the first becomes U+FFFD, and the second still pairs with the
  // low one. The raw-byte cases expect one U+FFFD for each invalid byte, so a surrogate encoded as
  // three bytes gives three.
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\u00e9\u20ac"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},         // lone high surrogate
      {R"("\ude00x")", "\uFFFDx"},       // lone low surrogate
      {R"("\ud83d\u0041")", "\uFFFDA"},  // high surrogate not followed by a low one
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"\"a\xffz\"", "a\uFFFDz"},  // invalid UTF-8 inside a string
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"h\u00e9\U0001F600\"", "h\u00e9\U0001F600"},
  };
  for (const Case& c : cases) {
    Value v = parseOK(c.in);
    EXPECT_EQ(v.kind, Kind::kString) << c.in;
    EXPECT_EQ(v.text, c.want) << c.in;
  }
}

TEST(ParseTest, RefusesBadSyntax) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Input that stops too early gives one common message wherever it stops. "01" counts as the
  // value 0 followed by a stray 1, because a leading zero ends the integer part. A trailing comma
  // is reported as a missing key or value, since the parser goes straight on to the next member or
  // element. A byte order mark is not skipped, so its first byte is the invalid character.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}{}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Result<Value> r = Parse(c.in, ParseMode::kWhole);
    // ASSERT stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
  }
}

TEST(ParseTest, ValuesWrittenBackCompactWithTheirLiterals) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {" null ", "null"},
      {"[true, false]", "[true,false]"},
      {"1.50e+3", "1.50e+3"},  // a number keeps the text it was parsed from
      {"\"a\\u00e9\\n\"", "\"a\u00e9\\n\""},
      {"{\"b\": [1, {}], \"a\": \"x\", \"b\": []}", "{\"b\":[1,{}],\"a\":\"x\",\"b\":[]}"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(&out, parseOK(c.in));
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(ParseTest, FindGivesTheFirstMemberOfThatExactName) {
  const Value v = parseOK(R"({"a": 1, "B": 2, "a": 3})");
  ASSERT_NE(Find(v, "a"), nullptr);
  EXPECT_EQ(Find(v, "a")->text, "1");
  EXPECT_EQ(Find(v, "b"), nullptr);  // no case folding here, unlike MatchKey
  EXPECT_EQ(Find(parseOK("[1]"), "a"), nullptr);
}

TEST(ParseTest, StreamModeReadsOnlyTheFirstValue) {
  Value v = parseOK("{\"a\":1} trailing {garbage", ParseMode::kStream);
  ASSERT_EQ(v.kind, Kind::kObject);
  EXPECT_EQ(v.members.size(), 1u);
  EXPECT_FALSE(Parse("{\"a\":1} trailing", ParseMode::kWhole).ok());

  // Stream mode relaxes only what follows the value. Empty or blank text, a truncated value and a
  // stray bracket are still errors.
  for (const char* bad : {"", "   ", "{\"a\":", "]"}) {
    EXPECT_FALSE(Parse(bad, ParseMode::kStream).ok()) << bad;
  }
}

TEST(ParseTest, BoundsNesting) {
  // nested(3) gives "[[[]]]", so depth is the number of arrays open at the innermost point.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxDepth levels must pass and one more must fail, which pins the limit from both
  // sides.
  EXPECT_TRUE(Parse(nested(kMaxDepth), ParseMode::kWhole).ok());
  Result<Value> deep = Parse(nested(kMaxDepth + 1), ParseMode::kWhole);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("nesting"), std::string::npos);
  // Far beyond the bound: refused without exhausting the stack.
  EXPECT_FALSE(Parse(std::string(1'000'000, '['), ParseMode::kWhole).ok());
  // Objects recurse through a different method than arrays, so deep nesting of them gets its own
  // run.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects, ParseMode::kWhole).ok());
}

TEST(ParseTest, SurvivesMutatedInput) {
  // The seed holds escapes, a surrogate pair, an exponent, nested containers and literals, so a
  // few random edits can reach many branches of the parser.
  const std::string seed =
      R"({"hostname":"pi\u00e9\ud83d\ude00","cpu_percent":-1.5e-3,"smart":{"passed":true,)"
      R"("wear_level":null},"list":[1,[2,{"a":"b"}],"\n"]})";
  ASSERT_TRUE(Parse(seed, ParseMode::kWhole).ok());
  std::mt19937 rng(7);
  // Mostly characters with a meaning in JSON, plus bytes that are invalid UTF-8 on their own. The
  // sizeof(alphabet) - 1 below leaves out the terminating NUL.
  const char alphabet[] = "{}[]\",:\\u0123456789abcdefeE.-+ \ntrufalsn\x80\xc3\xff";
  for (int i = 0; i < 20000; ++i) {
    // Each round starts again from the seed, so edits don't pile up until nothing parses.
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    // One to four edits. The check for an empty string guards the remainder below, which would
    // otherwise divide by zero.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      size_t at = rng() % s.size();
      char c = alphabet[rng() % (sizeof(alphabet) - 1)];
      switch (rng() % 3) {
        case 0:
          s[at] = c;
          break;
        case 1:
          s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          s.erase(at, 1);
          break;
      }
    }
    // Must never crash; whatever parses must hold only valid UTF-8 strings, which the
    // writer then copies without replacement.
    Result<Value> r = Parse(s, i % 2 ? ParseMode::kWhole : ParseMode::kStream);
    if (r.ok() && r.value().kind == Kind::kObject && !r.value().members.empty()) {
      const std::string& key = r.value().members[0].key;
      EXPECT_EQ(stringText(key).find("\\ufffd"), std::string::npos) << s;
    }
  }
}

TEST(MatchKeyTest, ExactThenWithoutCase) {
  // Two names differ only in case, so the returned index shows which of the matching rules was
  // used.
  const std::array<std::string_view, 4> names = {"hostname", "Hostname", "kind", "status"};
  struct Case {
    std::string key;
    std::optional<size_t> want;
  };
  // "hostnam" ends before the name does, and "hostnamee" has a character left over; both must
  // fail. The stray byte \xff decodes to U+FFFD, which folds to no ASCII letter.
  const Case cases[] = {
      {"hostname", 0},
      {"Hostname", 1},  // exact match wins over an earlier case-insensitive one
      {"HOSTNAME", 0},
      {"hOsTnAmE", 0},
      {"\u212Aind", 2},    // KELVIN SIGN folds to k
      {"\u017Ftatus", 3},  // LONG S folds to s
      {"\u017FTATU\u017F", 3},
      {"hostnam", std::nullopt},
      {"hostnamee", std::nullopt},
      {"h\u00f3stname", std::nullopt},
      {"host_name", std::nullopt},
      {"\xffind", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchKey(c.key, names), c.want) << c.key;
}

// A record with one field of each scalar kind, read the way the record readers do.
struct Sample {
  // The numeric and text defaults are values that a failed or skipped read can be recognised by.
  // OI starts present and OF absent, so tests can see an optional both cleared and left empty.
  int64_t I = 7;
  double F = 7;
  bool B = false;
  std::string S = "seven";
  std::optional<int64_t> OI = 7;
  std::optional<double> OF;
};

// Returns the syntax error if the text doesn't parse, otherwise the first error of the record
// reader. Fields that could be read are filled in *out even when the status is an error.
Status readSample(std::string_view text, Sample* out) {
  Result<Value> v = Parse(text, ParseMode::kWhole);
  if (!v.ok()) return v.error();
  // The position in this array is the idx passed to the callback, so the case numbers below must
  // follow the same order.
  static constexpr std::array<std::string_view, 6> kNames = {"i", "f", "b", "s", "oi", "of"};
  FieldReader r;
  // The bool result is ignored: a top-level null gives false without being an error, and wrong
  // kinds show up in status().
  r.ReadObject(v.value(), "Sample", kNames, [&](size_t idx, const Value& m) {
    switch (idx) {
      case 0:
        r.Read(m, &out->I);
        break;
      case 1:
        r.Read(m, &out->F);
        break;
      case 2:
        r.Read(m, &out->B);
        break;
      case 3:
        r.Read(m, &out->S);
        break;
      case 4:
        r.Read(m, &out->OI);
        break;
      case 5:
        r.Read(m, &out->OF);
        break;
    }
  });
  return r.status();
}

TEST(FieldReaderTest, IntegerRange) {
  struct Case {
    const char* lit;
    bool ok;
    int64_t want;
  };
  // The spelling decides, not the value: 1.0 and 1e2 are whole numbers but are refused because
  // they have a fraction or an exponent. The two limits of int64 pass, and the next number beyond
  // each fails.
  const Case cases[] = {
      {"9223372036854775807", true, 9223372036854775807},
      {"-9223372036854775808", true, -9223372036854775807 - 1},
      {"-0", true, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"1E2", false, 0},
  };
  for (const Case& c : cases) {
    Sample s;
    Status st = readSample(std::string("{\"i\":") + c.lit + "}", &s);
    EXPECT_EQ(st.ok(), c.ok) << c.lit;
    // After a refusal the field must still hold its default of 7.
    EXPECT_EQ(s.I, c.ok ? c.want : 7) << c.lit;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), std::string("json: cannot unmarshal number ") + c.lit +
                                          " into field i of type int64");
    }
  }
}

TEST(FieldReaderTest, FloatRange) {
  struct Case {
    const char* lit;
    bool ok;
    double want;
  };
  // 0.001e312 is 1e309 and must overflow despite its small leading part. -0.0000e-999 has only
  // zero digits, so it is a zero that keeps its sign, whatever the exponent.
  const Case cases[] = {
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"-12", true, -12},
      {"1e-400", true, 0},  // underflow reads as zero, like any IEEE rounding
      {"-0.0000e-999", true, -0.0},
      {"5e-324", true, 5e-324},
      {"123456789012345678901234567890", true, 1.2345678901234568e29},
      {"1e309", false, 0},
      {"-1e309", false, 0},
      {"1.8e308", false, 0},
      {"0.001e312", false, 0},
  };
  for (const Case& c : cases) {
    Sample s;
    // The same literal goes into the plain and the optional field. For a bad one both reads fail,
    // and the message names f because it comes first.
    Status st = readSample(std::string("{\"f\":") + c.lit + ",\"of\":" + c.lit + "}", &s);
    EXPECT_EQ(st.ok(), c.ok) << c.lit;
    if (c.ok) {
      EXPECT_EQ(s.F, c.want) << c.lit;
      // Needed because -0.0 == 0.0 would let a wrong sign through.
      EXPECT_EQ(std::signbit(s.F), std::signbit(c.want)) << c.lit;
      EXPECT_EQ(s.OF, c.want) << c.lit;
    } else {
      EXPECT_EQ(s.F, 7) << c.lit;
      EXPECT_FALSE(s.OF.has_value()) << c.lit;
      EXPECT_EQ(st.error().message(), std::string("json: cannot unmarshal number ") + c.lit +
                                          " into field f of type float64");
    }
  }
}

TEST(FieldReaderTest, WrongKindsKeepTheFieldAndTheFirstErrorWins) {
  Sample s;
  // Six members have the wrong kind, but only the one for i is reported. The final "S" matches the
  // name "s" without regard to case and fills the field that the earlier 5 left alone.
  Status st = readSample(R"({"i":"12","f":true,"b":1,"s":5,"oi":[1],"of":{},"S":"last"})", &s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field i of type int64");
  EXPECT_EQ(s.I, 7);
  EXPECT_EQ(s.F, 7);
  EXPECT_FALSE(s.B);
  EXPECT_EQ(s.OI, 7);
  EXPECT_FALSE(s.OF.has_value());
  EXPECT_EQ(s.S, "last");  // members after the errors are still filled

  struct Case {
    const char* text;
    const char* want;
  };
  // For an optional field the message names the type inside it, int64 for oi. When the record
  // itself has the wrong kind there is no field path, so the text says "value".
  const Case cases[] = {
      {R"({"f":"1"})", "json: cannot unmarshal string into field f of type float64"},
      {R"({"b":"true"})", "json: cannot unmarshal string into field b of type bool"},
      {R"({"s":false})", "json: cannot unmarshal bool into field s of type string"},
      {R"({"oi":{}})", "json: cannot unmarshal object into field oi of type int64"},
      {"[]", "json: cannot unmarshal array into value of type Sample"},
      {"12", "json: cannot unmarshal number into value of type Sample"},
      {"\"x\"", "json: cannot unmarshal string into value of type Sample"},
  };
  for (const Case& c : cases) {
    Sample other;
    Status e = readSample(c.text, &other);
    ASSERT_FALSE(e.ok()) << c.text;
    EXPECT_EQ(e.error().message(), c.want);
  }
}

TEST(FieldReaderTest, NullsDuplicatesAndUnknownMembers) {
  Sample s;
  // The member "x" matches no name, so its nested value is passed over without an error.
  ASSERT_TRUE(
      readSample(R"({"i":null,"f":null,"b":null,"s":null,"oi":null,"of":1.5,"of":null,"x":[{}]})",
                 &s)
          .ok());
  EXPECT_EQ(s.I, 7);
  EXPECT_EQ(s.F, 7);
  EXPECT_EQ(s.S, "seven");
  EXPECT_FALSE(s.OI.has_value());  // null makes an optional absent
  EXPECT_FALSE(s.OF.has_value());  // a later null beats an earlier value

  Sample d;
  // "I" and "i" both reach the first field, and the later one in the input wins, giving 2. The
  // long s folds to s, so "S" then replaces its text.
  ASSERT_TRUE(readSample(R"({"I":1,"i":2,"\u017F":"long s","S":"x"})", &d).ok());
  EXPECT_EQ(d.I, 2);
  EXPECT_EQ(d.S, "x");

  Sample n;
  // null in place of the whole record calls no field and keeps all the defaults.
  ASSERT_TRUE(readSample(" null ", &n).ok());
  EXPECT_EQ(n.S, "seven");
}

}  // namespace
}  // namespace tallowmarch::json
