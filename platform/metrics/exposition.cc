/*
 * Encodes metric families for a scrape. NegotiateFormat picks an encoding and an escaping scheme
 * from an Accept header, ContentType gives the matching media type, and WriteFamily appends one
 * family per call to the caller's string. The text format is written by hand, while the three
 * protobuf forms go through toProto and the library's own writers. FormatValue makes the number
 * text for the text format and, through FieldPrinter, for the protobuf text forms. Nothing is kept
 * between calls; the output gathers in the caller's string alone.
 */
#include "platform/metrics/exposition.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/encoding.h"
#include "platform/metrics/metrics.pb.h"

namespace tallowmarch::metrics {

namespace {

namespace pb = ::io::prometheus::client;

using http::ListEntry;

const std::string* param(const ListEntry& e, std::string_view name) {
  return http::ListParam(e, name);
}

// --- Text format -----------------------------------------------------------

void appendEscaped(std::string_view s, bool quoteToo, std::string* out) {
  // The backslash is escaped in help texts and label values alike; otherwise a backslash followed
  // by an n in the source would read back as a newline. quoteToo is set for label values, which
  // stand between quotes.
  for (char c : s) {
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '"':
        if (quoteToo)
          *out += "\\\"";
        else
          *out += c;
        break;
      default:
        *out += c;
    }
  }
}

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kUntyped:
      return "untyped";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when an enumerator is added and not handled.
  return "untyped";
}

// A labelled sample becomes a line like name{a="1",b="2"} 3. Metric and label names are written as
// they are, so they must already be valid; only help texts and label values are escaped.
void writeText(const Family& f, std::string* out) {
  if (!f.help.empty()) {
    *out += "# HELP " + f.name + " ";
    appendEscaped(f.help, /*quoteToo=*/false, out);
    *out += "\n";
  }
  *out += "# TYPE " + f.name + " " + typeName(f.type) + "\n";
  for (const Sample& s : f.samples) {
    *out += f.name;
    // A sample without labels gets no braces at all.
    if (!s.labels.empty()) {
      *out += "{";
      for (size_t i = 0; i < s.labels.size(); ++i) {
        if (i > 0) *out += ",";
        *out += s.labels[i].name + "=\"";
        appendEscaped(s.labels[i].value, /*quoteToo=*/true, out);
        *out += "\"";
      }
      *out += "}";
    }
    *out += " " + FormatValue(s.value) + "\n";
  }
}

// --- Protocol buffers ------------------------------------------------------

pb::MetricFamily toProto(const Family& f) {
  pb::MetricFamily m;
  m.set_name(f.name);
  // Set even when empty, whereas the text format drops the HELP line.
  m.set_help(f.help);
  switch (f.type) {
    case MetricType::kCounter:
      m.set_type(pb::COUNTER);
      break;
    case MetricType::kGauge:
      m.set_type(pb::GAUGE);
      break;
    case MetricType::kUntyped:
      m.set_type(pb::UNTYPED);
      break;
  }
  for (const Sample& s : f.samples) {
    // The new metric belongs to m; the pointer is only for filling it in.
    pb::Metric* metric = m.add_metric();
    for (const LabelPair& l : s.labels) {
      pb::LabelPair* p = metric->add_label();
      p->set_name(l.name);
      p->set_value(l.value);
    }
    // The value goes into the submessage that fits the family's type. This switch and the one
    // above must agree, or a reader would look for the value in a submessage that was not set.
    switch (f.type) {
      case MetricType::kCounter:
        metric->mutable_counter()->set_value(s.value);
        break;
      case MetricType::kGauge:
        metric->mutable_gauge()->set_value(s.value);
        break;
      case MetricType::kUntyped:
        metric->mutable_untyped()->set_value(s.value);
        break;
    }
  }
  return m;
}

// The field printer of the protobuf text forms. Protobuf's own writes doubles
// with up to 17 significant digits; this one writes the same shortest text as
// the text format, so a value reads the same in every format (the parser takes
// "inf", "-inf" and "nan"). Strings keep UTF-8 as it is (help texts carry
// accents) and escape only what the parser needs.
class FieldPrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintDouble(double v,
                   google::protobuf::TextFormat::BaseTextGenerator* generator) const override {
    // FormatValue spells these NaN, +Inf and -Inf, so they are caught before it is called.
    if (std::isnan(v)) {
      generator->PrintString("nan");
    } else if (std::isinf(v)) {
      generator->PrintString(v > 0 ? "inf" : "-inf");
    } else {
      generator->PrintString(FormatValue(v));
    }
  }
  void PrintString(const std::string& v,
                   google::protobuf::TextFormat::BaseTextGenerator* generator) const override {
    // The generator writes its text as given, so quote supplies the surrounding quotes as well as
    // the escapes.
    generator->PrintString(quote(v));
  }
  void PrintBytes(const std::string& v,
                  google::protobuf::TextFormat::BaseTextGenerator* generator) const override {
    generator->PrintString(quote(v));
  }

 private:
  static std::string quote(std::string_view v) {
    std::string out = "\"";
    for (char c : v) {
      // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
      // being below 0x20. The unsigned copy keeps such bytes out of the octal branch.
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (u < 0x20 || u == 0x7f) {
            // Three digits are written every time, so a digit that follows in the text is not
            // taken for part of the escape. 0x1B gives \033 and 0x7f gives \177. The array has no
            // terminating zero, hence the explicit length in append.
            const char octal[] = {'\\', static_cast<char>('0' + (u >> 6)),
                                  static_cast<char>('0' + ((u >> 3) & 7)),
                                  static_cast<char>('0' + (u & 7))};
            out.append(octal, sizeof octal);
          } else {
            out += c;
          }
      }
    }
    return out + "\"";
  }
};

Status writeProtoText(const Family& f, bool singleLine, std::string* out) {
  google::protobuf::TextFormat::Printer printer;
  // The printer takes ownership of the field printer.
  printer.SetDefaultFieldValuePrinter(new FieldPrinter());
  printer.SetSingleLineMode(singleLine);
  // The message is built in a local string first, so a failure leaves *out untouched.
  std::string text;
  if (!printer.PrintToString(toProto(f), &text)) {
    return Error("encode " + f.name + " as protobuf text failed");
  }
  if (singleLine) {
    // The single-line printer ends every field with a blank, the last one
    // included; the message ends with a newline instead.
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  // A multi-line message already ends with a newline; the extra one leaves a
  // blank line between messages.
  *out += text + "\n";
  return Status::OK();
}

// The decimal exponent of to_chars' scientific form "d[.ddd]e±XX".
int decimalExponent(std::string_view sci) {
  // For "1.5e-07" e is 3, the sign is at 4 and the digits start at 5, giving 7 and then -7.
  // from_chars does not take a plus sign, so the sign is skipped and applied afterwards. The text
  // must contain an 'e', so infinities and NaN may not come here.
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);
  return sci[e + 1] == '-' ? -exp : exp;
}

}  // namespace

std::string Format::ContentType() const {
  std::string base;
  switch (encoding) {
    case Encoding::kText:
      base = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Encoding::kProtoDelimited:
      base =
          "application/vnd.google.protobuf; "
          "proto=io.prometheus.client.MetricFamily; "
          "encoding=delimited";
      break;
    case Encoding::kProtoText:
      base =
          "application/vnd.google.protobuf; "
          "proto=io.prometheus.client.MetricFamily; "
          "encoding=text";
      break;
    case Encoding::kProtoCompactText:
      base =
          "application/vnd.google.protobuf; "
          "proto=io.prometheus.client.MetricFamily; "
          "encoding=compact-text";
      break;
  }
  // The scheme is named for every encoding, as in "text/plain; version=0.0.4; charset=utf-8;
  // escaping=underscores".
  return base + "; escaping=" + escaping;
}

Format NegotiateFormat(std::string_view accept) {
  std::vector<ListEntry> entries = http::ParseHeaderList(accept);
  auto specificity = [](const ListEntry& e) {
    size_t slash = e.value.find('/');
    std::string_view type = std::string_view(e.value).substr(0, slash);
    std::string_view sub =
        slash == std::string::npos ? "*" : std::string_view(e.value).substr(slash + 1);
    return std::tuple(type != "*", sub != "*", e.params.size());
  };
  // The sort is stable, so entries equal in q and specificity keep the order of the header.
  std::stable_sort(entries.begin(), entries.end(), [&](const ListEntry& a, const ListEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    return specificity(a) > specificity(b);
  });
  Format f;
  for (const ListEntry& e : entries) {
    // A q of 0 means "not acceptable", so the entry is skipped before its escaping parameter can
    // count.
    if (e.q <= 0) continue;
    // Every examined entry may name the escaping scheme, a later one overriding
    // an earlier one, up to and including the entry that decides.
    if (const std::string* esc = param(e, "escaping");
        esc != nullptr &&
        (*esc == "allow-utf-8" || *esc == "underscores" || *esc == "dots" || *esc == "values")) {
      // A name outside the four leaves the earlier choice in place.
      f.escaping = *esc;
    }
    std::optional<Encoding> chosen;
    if (e.value == "text/plain") {
      const std::string* version = param(e, "version");
      // A missing version is taken as 0.0.4. Any other version leaves chosen empty, and the search
      // goes on to the next entry.
      if (version == nullptr || *version == "0.0.4") chosen = Encoding::kText;
    } else if (e.value == "application/vnd.google.protobuf") {
      const std::string* proto = param(e, "proto");
      const std::string* enc = param(e, "encoding");
      // Both parameters are required; the bare protobuf media type selects nothing.
      if (proto != nullptr && *proto == "io.prometheus.client.MetricFamily" && enc != nullptr) {
        if (*enc == "delimited")
          chosen = Encoding::kProtoDelimited;
        else if (*enc == "text")
          chosen = Encoding::kProtoText;
        else if (*enc == "compact-text")
          chosen = Encoding::kProtoCompactText;
      }
    }
    if (chosen) {
      f.encoding = *chosen;
      return f;
    }
  }
  // No entry decided, so the encoding is still the default, though an examined entry may have set
  // the escaping.
  return f;
}

// Plain notation is used for exponents from -4 to 5 and scientific outside that range: 123456
// stays "123456", 1000000 becomes "1e+06", 0.0001 stays as it is and 0.00001 becomes "1e-05". Zero
// has exponent 0 and gives "0".
std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double. 64
  // bytes hold that in scientific form, and also in the fixed form below, which is used for a
  // narrow range of exponents only.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  const int exp = decimalExponent(s);
  if (exp < -4 || exp >= 6) return std::string(s);
  // This overwrites the buffer that s points into, so s must not be used from here on; the
  // exponent has already been taken from it.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

Status WriteFamily(const Family& family, Encoding encoding, std::string* out) {
  // A family without samples writes nothing, not even its HELP and TYPE lines, and counts as
  // success.
  if (family.samples.empty()) return Status::OK();
  switch (encoding) {
    case Encoding::kText:
      writeText(family, out);
      return Status::OK();
    case Encoding::kProtoDelimited: {
      // Appended in place; a failure cuts *out back to what it was.
      const size_t had = out->size();
      bool written = false;
      {
        // The stream writes straight into *out, so it is confined to this block and gone before
        // the resize below changes the same string.
        google::protobuf::io::StringOutputStream stream(out);
        // The delimited form puts each message's length before it, so a reader can tell messages
        // apart when families are appended one after another.
        written =
            google::protobuf::util::SerializeDelimitedToZeroCopyStream(toProto(family), &stream);
      }
      if (!written) {
        out->resize(had);
        return Error("encode " + family.name + " as protobuf failed");
      }
      return Status::OK();
    }
    case Encoding::kProtoText:
      return writeProtoText(family, /*singleLine=*/false, out);
    case Encoding::kProtoCompactText:
      return writeProtoText(family, /*singleLine=*/true, out);
  }
  return Error("unknown encoding");
}

}  // namespace tallowmarch::metrics
