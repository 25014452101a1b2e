#include "platform/metrics/exposition.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/metrics/testing/read_exposition.h"

namespace tallowmarch::metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Cases sit on both sides of the switch to exponent form: 123456 has decimal exponent 5 and stays
// plain, 1e6 has 6 and becomes 1e+06; 0.0001 has -4 and stays plain, 0.00001 has -5. 999999.5 must
// stay plain too, although rounding it to six digits would reach 1e+06. 9007199254740993 is 2^53 +
// 1, which no double holds, so the cast gives 2^53 and the same text as the line before it.
TEST(FormatValueTest, ShortestFormThatReadsBack) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {-42, "-42"},
      {0.1, "0.1"},
      {0.25, "0.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {static_cast<double>(9007199254740993LL), "9.007199254740992e+15"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    const std::string got = FormatValue(c.v);
    EXPECT_EQ(got, c.text);
    // A plain == would not do here: NaN differs from itself, and -0.0 compares equal to 0.0
    // although their texts differ.
    EXPECT_TRUE(testing::SameValue(std::strtod(got.c_str(), nullptr), c.v)) << got;
  }
}

// Help and label values follow different rules: both escape backslash and newline, but a double
// quote is escaped only in a label value, where it would end the string. Samples and labels come
// out in the order given, as sorting is done when families are gathered, and a sample without
// labels is written without braces.
TEST(TextFormatTest, EscapesHelpAndLabelValues) {
  Family f{"odd_family",
           "back\\slash \"quoted\"\nsecond line",
           MetricType::kGauge,
           {Sample{{{"agent", "we\"ird\\host\nx"}, {"zone", "plain"}}, 2.5}, Sample{{}, -kInf}}};
  // The empty help text means that no HELP line is expected, only TYPE.
  Family c{"count_total", "", MetricType::kCounter, {Sample{{}, 3}}};
  // One string takes all three families, which also shows that WriteFamily appends and does not
  // replace what is there.
  std::string out;
  ASSERT_TRUE(WriteFamily(f, Encoding::kText, &out).ok());
  ASSERT_TRUE(WriteFamily(c, Encoding::kText, &out).ok());
  // A family without samples succeeds but leaves no trace, not even HELP or TYPE, so the expected
  // text ends with count_total.
  ASSERT_TRUE(
      WriteFamily(Family{"empty", "h", MetricType::kGauge, {}}, Encoding::kText, &out).ok());
  EXPECT_EQ(out,
            "# HELP odd_family back\\\\slash \"quoted\"\\nsecond line\n"
            "# TYPE odd_family gauge\n"
            "odd_family{agent=\"we\\\"ird\\\\host\\nx\",zone=\"plain\"} 2.5\n"
            "odd_family -Inf\n"
            "# TYPE count_total counter\n"
            "count_total 3\n");
}

TEST(NegotiateFormatTest, AcceptTable) {
  // Not acceptable by itself: without an encoding parameter the entry is skipped, so the cases
  // append one.
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
  struct Case {
    // A std::string, unlike the header in the compression table, because many cases are built by
    // concatenation and a pointer into such a temporary would dangle.
    std::string accept;
    Encoding encoding;
    const char* escaping;
  } cases[] = {
      {"", Encoding::kText, "underscores"},
      {"text/plain", Encoding::kText, "underscores"},
      {"text/plain;version=0.0.4", Encoding::kText, "underscores"},
      {"TEXT/Plain; Version=0.0.4", Encoding::kText, "underscores"},
      {proto + ";encoding=delimited", Encoding::kProtoDelimited, "underscores"},
      {proto + ";encoding=text", Encoding::kProtoText, "underscores"},
      {proto + ";encoding=compact-text", Encoding::kProtoCompactText, "underscores"},
      {"application/"
       "vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";"
       "encoding=\"delimited\"",
       Encoding::kProtoDelimited, "underscores"},
      // Not supported: another proto, no encoding, an unknown encoding, another
      // text version.
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Encoding::kText,
       "underscores"},
      {proto, Encoding::kText, "underscores"},
      {proto + ";encoding=json", Encoding::kText, "underscores"},
      {"text/plain;version=1.0.0", Encoding::kText, "underscores"},
      {"text/html, image/png", Encoding::kText, "underscores"},
      // Quality decides, whatever the order in the header.
      {"text/plain;q=0.3, " + proto + ";encoding=delimited;q=0.7", Encoding::kProtoDelimited,
       "underscores"},
      {proto + ";encoding=delimited;q=0.2, text/plain;q=0.9", Encoding::kText, "underscores"},
      // The usual scraper header.
      {proto + ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Encoding::kProtoDelimited, "underscores"},
      // An unsupported entry ranked first does not decide; the next supported
      // one does.
      {"text/plain;version=1.0.0, " + proto + ";encoding=text;q=0.5", Encoding::kProtoText,
       "underscores"},
      // OpenMetrics is never offered.
      {"application/openmetrics-text;version=1.0.0, " + proto + ";encoding=compact-text;q=0.1",
       Encoding::kProtoCompactText, "underscores"},
      // Equal quality: the more specific entry is examined first.
      {"text/*, " + proto + ";encoding=delimited", Encoding::kProtoDelimited, "underscores"},
      {"text/plain, " + proto + ";encoding=delimited", Encoding::kProtoDelimited, "underscores"},
      {proto + ";encoding=text, text/plain;version=0.0.4", Encoding::kProtoText, "underscores"},
      // Equal quality and specificity: header order.
      {"text/plain;version=0.0.4;escaping=dots, " + proto + ";encoding=text", Encoding::kText,
       "dots"},
      {proto + ";encoding=text, text/plain;version=0.0.4;escaping=dots", Encoding::kProtoText,
       "underscores"},
      // Quality 0 means not acceptable; a malformed quality makes the entry
      // unusable.
      {proto + ";encoding=delimited;q=0, text/plain;q=0.1", Encoding::kText, "underscores"},
      {proto + ";encoding=delimited;q=high", Encoding::kText, "underscores"},
      // The escaping parameter of the deciding entry is announced.
      {"text/plain;version=0.0.4;escaping=allow-utf-8", Encoding::kText, "allow-utf-8"},
      {"text/plain;escaping=dots", Encoding::kText, "dots"},
      {proto + ";encoding=delimited;escaping=values", Encoding::kProtoDelimited, "values"},
      {"text/plain;escaping=underscores", Encoding::kText, "underscores"},
      {"text/plain;escaping=bogus", Encoding::kText, "underscores"},
      // Entries examined before the deciding one count too; those after it do
      // not.
      {"text/plain;escaping=dots;q=0.1, " + proto + ";encoding=text", Encoding::kProtoText,
       "underscores"},
      {"text/plain;version=1.0.0;escaping=dots, " + proto + ";encoding=text;q=0.5",
       Encoding::kProtoText, "dots"},
      {"text/plain;version=1.0.0;escaping=dots", Encoding::kText, "dots"},
      {"text/plain;version=1.0.0;escaping=dots, "
       "text/plain;escaping=values;q=0.5",
       Encoding::kText, "values"},
      {"text/plain;version=1.0.0;escaping=dots, "
       "text/plain;escaping=bogus;q=0.5",
       Encoding::kText, "dots"},
      // What a current Prometheus server sends.
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.5,"
       "application/openmetrics-text;version=0.0.1;q=0.4,"
       "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.3,"
       "text/plain;version=0.0.4;q=0.2,*/*;q=0.1",
       Encoding::kText, "allow-utf-8"},
  };
  for (const Case& c : cases) {
    Format f = NegotiateFormat(c.accept);
    // EXPECT lets the remaining rows run after a mismatch, and the streamed header tells which row
    // failed.
    EXPECT_EQ(f.encoding, c.encoding) << c.accept;
    EXPECT_EQ(f.escaping, c.escaping) << c.accept;
  }
}

// The default Format is what negotiation falls back to, so its header is the one sent to a client
// that asks for nothing.
TEST(NegotiateFormatTest, ContentTypes) {
  EXPECT_EQ(Format{}.ContentType(),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
  // the comma inside Format{...} would otherwise split the macro's arguments.
  EXPECT_EQ((Format{Encoding::kProtoDelimited, "allow-utf-8"}.ContentType()),
            "application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=allow-utf-8");
  EXPECT_EQ((Format{Encoding::kProtoText, "underscores"}.ContentType()),
            "application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; "
            "encoding=text; escaping=underscores");
  EXPECT_EQ((Format{Encoding::kProtoCompactText, "dots"}.ContentType()),
            "application/vnd.google.protobuf; "
            "proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text; escaping=dots");
}

// Gzip must be named and strictly preferred. At equal quality identity wins, as in "gzip,
// identity", but an identity that the header leaves out does not compete, so "br;q=1, gzip;q=0.8"
// gives gzip. A lone "*" does not bring gzip in, and identity remains the answer even when the
// header refuses it with q=0, as there is nothing else to fall back to.
TEST(NegotiateCompressionTest, AcceptEncodingTable) {
  struct Case {
    const char* header;
    Compression want;
  } cases[] = {
      {"", Compression::kIdentity},
      {"gzip", Compression::kGzip},
      {"GZip", Compression::kGzip},
      {"*", Compression::kIdentity},
      {"gzip, identity", Compression::kIdentity},
      {"identity;q=0.5, gzip;q=0.5", Compression::kIdentity},
      {"gzip;q=1.0, identity;q=0.5", Compression::kGzip},
      {"gzip;q=0.4, identity;q=0.5", Compression::kIdentity},
      {"gzip;q=0.5, *;q=0.1", Compression::kGzip},
      {"deflate, br", Compression::kIdentity},
      {"br;q=1, gzip;q=0.8", Compression::kGzip},
      {"gzip, deflate, br", Compression::kGzip},
      {"gzip;q=0", Compression::kIdentity},
      {"identity;q=0", Compression::kIdentity},
      {"*;q=0", Compression::kIdentity},
      {"gzip;q=oops", Compression::kIdentity},
  };
  for (const Case& c : cases) EXPECT_EQ(NegotiateCompression(c.header), c.want) << c.header;
}

// Families whose values and texts stress every format.
std::vector<Family> trickyFamilies() {
  // The label values hold what a writer could break on: quotes, backslashes, newlines, control
  // bytes and UTF-8. The numbers include 2^53, 2^64, a negative zero, NaN and both infinities,
  // which need exact digits or special spellings. The last family has neither help nor labels,
  // covering the parts that may be absent.
  return {
      Family{"a_counter_total",
             "Counts \"things\" \\ with\nnewlines and accents: utilisée",
             MetricType::kCounter,
             {Sample{{{"code", "200"}}, 0}, Sample{{{"code", "500"}}, 12345678}}},
      Family{
          "b_gauge",
          "RAM utilisée en octets",
          MetricType::kGauge,
          {Sample{{{"agent", "h\"q\\b\nn"}}, 9007199254740992.0}, Sample{{{"agent", "neg"}}, -3.25},
           Sample{{{"agent", "tiny"}}, 1e-300}, Sample{{{"agent", "tenth"}}, 0.1},
           Sample{{{"agent", "ctl\t\x01\x7f\r"}}, 2}, Sample{{{"agent", "sum"}}, 0.1 + 0.2},
           Sample{{{"agent", "nan"}}, std::nan("")}, Sample{{{"agent", "inf"}}, kInf},
           Sample{{{"agent", "ninf"}}, -kInf}, Sample{{{"agent", "negzero"}}, -0.0},
           Sample{{{"agent", "\xc3\xa9t\xc3\xa9"}}, 1.8446744073709552e19}}},
      Family{"c_untyped", "", MetricType::kUntyped, {Sample{{}, 42}}},
  };
}

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function that returns a
// string. After a failed write the test is marked failed and the other families are still written.
std::string writeAll(const std::vector<Family>& fams, Encoding e) {
  std::string out;
  for (const Family& f : fams) EXPECT_TRUE(WriteFamily(f, e, &out).ok());
  return out;
}

// Writes the same families in each encoding and reads them back, so an escape or a digit lost by
// one writer shows up as a difference from the input.
TEST(ProtoFormatTest, EveryEncodingReadsBackTheSameFamilies) {
  const std::vector<Family> want = trickyFamilies();

  auto text = testing::ParseText(writeAll(want, Encoding::kText));
  EXPECT_TRUE(testing::SameFamilies(text, want)) << testing::Describe(text);

  auto delimited = testing::ParseDelimited(writeAll(want, Encoding::kProtoDelimited));
  // ASSERT, because dereferencing an empty optional on the next line would be undefined.
  ASSERT_TRUE(delimited.has_value());
  EXPECT_TRUE(testing::SameFamilies(*delimited, want)) << testing::Describe(*delimited);

  // The separator is the blank line that ends each message in this form.
  auto protoText = testing::ParseProtoText(writeAll(want, Encoding::kProtoText), "\n\n");
  ASSERT_TRUE(protoText.has_value());
  EXPECT_TRUE(testing::SameFamilies(*protoText, want)) << testing::Describe(*protoText);

  // Messages are split at single newlines here, so a newline in a help text or label value that
  // was not escaped would cut its message in two.
  auto compact = testing::ParseProtoText(writeAll(want, Encoding::kProtoCompactText), "\n");
  ASSERT_TRUE(compact.has_value());
  EXPECT_TRUE(testing::SameFamilies(*compact, want)) << testing::Describe(*compact);
}

// The same family as protobuf's generated classes hold it, every field the writer sets.
io::prometheus::client::MetricFamily asMessage(const Family& f) {
  namespace pb = ::io::prometheus::client;
  pb::MetricFamily m;
  m.set_name(f.name);
  m.set_help(f.help);
  m.set_type(f.type == MetricType::kCounter ? pb::COUNTER
             : f.type == MetricType::kGauge ? pb::GAUGE
                                            : pb::UNTYPED);
  for (const Sample& s : f.samples) {
    pb::Metric* metric = m.add_metric();
    for (const LabelPair& l : s.labels) {
      pb::LabelPair* p = metric->add_label();
      p->set_name(l.name);
      p->set_value(l.value);
    }
    if (f.type == MetricType::kCounter) metric->mutable_counter()->set_value(s.value);
    if (f.type == MetricType::kGauge) metric->mutable_gauge()->set_value(s.value);
    if (f.type == MetricType::kUntyped) metric->mutable_untyped()->set_value(s.value);
  }
  return m;
}

// The writer's delimited bytes are the protobuf library's own for the same message: field
// order, empty and zero fields, and lengths of more than one varint byte (a long help, a
// family of many samples).
TEST(ProtoFormatTest, DelimitedBytesAreTheProtobufLibrarys) {
  std::vector<Family> fams = trickyFamilies();
  Family big{"many", std::string(300, 'h'), MetricType::kGauge, {}};
  for (int i = 0; i < 2000; ++i) {
    big.samples.push_back(
        Sample{{{"agent", "a" + std::to_string(i)}, {"k", std::string(i % 150, 'v')}}, i * 0.5});
  }
  fams.push_back(big);
  fams.push_back(Family{"", "", MetricType::kCounter, {Sample{{{"", ""}}, 0}}});
  for (const Family& f : fams) {
    std::string want;
    {
      google::protobuf::io::StringOutputStream stream(&want);
      ASSERT_TRUE(
          google::protobuf::util::SerializeDelimitedToZeroCopyStream(asMessage(f), &stream));
    }
    std::string got = "before";
    ASSERT_TRUE(WriteFamily(f, Encoding::kProtoDelimited, &got).ok());
    EXPECT_EQ(got, "before" + want) << f.name;
  }
}

// Finite values are spelled as FormatValue spells them, but the special ones follow protobuf text:
// -inf and nan where the text format has -Inf and NaN. The accented help text must come through as
// plain UTF-8, not as escaped bytes.
TEST(ProtoFormatTest, TextFormsWriteValuesLikeTheTextFormat) {
  Family f{"g",
           "RAM utilisée",
           MetricType::kGauge,
           {Sample{{{"agent", "a"}}, 9007199254740992.0}, Sample{{{"agent", "b"}}, 0.1},
            Sample{{{"agent", "c"}}, -kInf}, Sample{{{"agent", "d"}}, std::nan("")}}};
  std::string compact;
  ASSERT_TRUE(WriteFamily(f, Encoding::kProtoCompactText, &compact).ok());
  EXPECT_EQ(compact,
            "name: \"g\" help: \"RAM utilisée\" type: GAUGE "
            "metric { label { name: \"agent\" value: \"a\" } gauge { value: "
            "9.007199254740992e+15 } } "
            "metric { label { name: \"agent\" value: \"b\" } gauge { value: 0.1 } } "
            "metric { label { name: \"agent\" value: \"c\" } gauge { value: -inf } } "
            "metric { label { name: \"agent\" value: \"d\" } gauge { value: nan } "
            "}\n");

  // A sample without labels yields a metric block holding only its value, and the closing empty
  // line is part of the output.
  std::string multi;
  ASSERT_TRUE(WriteFamily(Family{"h", "x", MetricType::kCounter, {Sample{{}, 1e6}}},
                          Encoding::kProtoText, &multi)
                  .ok());
  EXPECT_EQ(multi,
            "name: \"h\"\n"
            "help: \"x\"\n"
            "type: COUNTER\n"
            "metric {\n"
            "  counter {\n"
            "    value: 1e+06\n"
            "  }\n"
            "}\n"
            "\n");
}

// Covers the empty input, which must still give a complete gzip stream, and 18,890 bytes of
// repetitive lines.
TEST(GzipTest, RoundTrips) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += "line " + std::to_string(i) + "\n";
  for (const std::string& in : {std::string(), data}) {
    Result<std::string> z = Gzip(in);
    ASSERT_TRUE(z.ok());
    // Must stop the test on failure, since the next lines index the first two bytes.
    ASSERT_GE(z.value().size(), 2u);
    // The casts matter where char is signed: there the byte 0x8b would read as -117 and not match
    // 139.
    EXPECT_EQ(static_cast<unsigned char>(z.value()[0]), 0x1f);  // gzip magic
    EXPECT_EQ(static_cast<unsigned char>(z.value()[1]), 0x8b);
    EXPECT_EQ(testing::Gunzip(z.value()), in);
  }
}

}  // namespace
}  // namespace tallowmarch::metrics
