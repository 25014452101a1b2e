#include "platform/metrics/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/http/encoding.h"

namespace tallowmarch::metrics {

namespace {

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
//
// io.prometheus.client.MetricFamily (metrics.proto, which the tests decode these bytes
// with), written here without the protobuf library: a family of this registry sets name,
// help, type and its metrics, and a metric its labels and one value, so the encoder is a few
// fields; the library would be mapped into the server from its start for them (1.8 MiB of
// its idle resident memory). Fields go out in field-number order and every field the model
// sets is written, empty or zero ones too (proto2 presence), as the library writes them.

// Field numbers of metrics.proto.
constexpr uint32_t kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr uint32_t kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricUntyped = 5;
constexpr uint32_t kLabelName = 1, kLabelValue = 2;
constexpr uint32_t kValue = 1;  // Gauge, Counter and Untyped

constexpr uint32_t kVarint = 0, kFixed64 = 1, kLength = 2;

void appendVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void appendTag(uint32_t field, uint32_t wire, std::string* out) {
  appendVarint((uint64_t{field} << 3) | wire, out);
}

void appendBytes(uint32_t field, std::string_view v, std::string* out) {
  appendTag(field, kLength, out);
  appendVarint(v.size(), out);
  out->append(v);
}

void appendDouble(uint32_t field, double v, std::string* out) {
  appendTag(field, kFixed64, out);
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(bits >> (8 * i)));
}

// What metrics.proto calls a family's type (the MetricType value and its name), and the
// Metric field that holds a sample's value (named as the text format names the type).
struct ProtoKind {
  uint64_t type;
  const char* typeName;
  uint32_t valueField;
};

ProtoKind protoKind(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return {0, "COUNTER", kMetricCounter};
    case MetricType::kGauge:
      return {1, "GAUGE", kMetricGauge};
    case MetricType::kUntyped:
      break;
  }
  return {3, "UNTYPED", kMetricUntyped};
}

// One MetricFamily message, length-delimited (its size as a varint first).
void writeProtoDelimited(const Family& f, std::string* out) {
  std::string msg;
  appendBytes(kFamilyName, f.name, &msg);
  appendBytes(kFamilyHelp, f.help, &msg);
  const ProtoKind kind = protoKind(f.type);
  appendTag(kFamilyType, kVarint, &msg);
  appendVarint(kind.type, &msg);
  std::string metric, label, value;
  for (const Sample& s : f.samples) {
    metric.clear();
    for (const LabelPair& l : s.labels) {
      label.clear();
      appendBytes(kLabelName, l.name, &label);
      appendBytes(kLabelValue, l.value, &label);
      appendBytes(kMetricLabel, label, &metric);
    }
    value.clear();
    appendDouble(kValue, s.value, &value);
    appendBytes(kind.valueField, value, &metric);
    appendBytes(kFamilyMetric, metric, &msg);
  }
  appendVarint(msg.size(), out);
  out->append(msg);
}

// A string field's value in the text forms: UTF-8 kept as it is (help texts carry accents),
// only what the parser needs escaped.
void appendProtoString(std::string_view v, std::string* out) {
  out->push_back('"');
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        *out += "\\\\";
        break;
      case '"':
        *out += "\\\"";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          const char octal[] = {'\\', static_cast<char>('0' + (u >> 6)),
                                static_cast<char>('0' + ((u >> 3) & 7)),
                                static_cast<char>('0' + (u & 7))};
          out->append(octal, sizeof octal);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

// A double in the text forms: the same shortest text as the text format, so a value reads
// the same in every format (the parser takes "inf", "-inf" and "nan").
std::string protoDouble(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return FormatValue(v);
}

// The protobuf text form of one MetricFamily as protobuf's printer lays it out: a field a
// line, two blanks of indent a level, or in single-line form every field followed by a blank.
class ProtoTextWriter {
 public:
  ProtoTextWriter(bool singleLine, std::string* out) : singleLine_(singleLine), out_(out) {}

  void Field(std::string_view name, std::string_view value) {
    indent();
    *out_ += name;
    *out_ += ": ";
    *out_ += value;
    end();
  }
  void StringField(std::string_view name, std::string_view value) {
    indent();
    *out_ += name;
    *out_ += ": ";
    appendProtoString(value, out_);
    end();
  }
  void Open(std::string_view name) {
    indent();
    *out_ += name;
    *out_ += " {";
    end();
    depth_++;
  }
  void Close() {
    depth_--;
    indent();
    *out_ += "}";
    end();
  }

 private:
  void indent() {
    if (!singleLine_) out_->append(2 * depth_, ' ');
  }
  void end() { out_->push_back(singleLine_ ? ' ' : '\n'); }

  const bool singleLine_;
  std::string* out_;
  size_t depth_ = 0;
};

void writeProtoText(const Family& f, bool singleLine, std::string* out) {
  std::string text;
  ProtoTextWriter w(singleLine, &text);
  w.StringField("name", f.name);
  w.StringField("help", f.help);
  w.Field("type", protoKind(f.type).typeName);
  for (const Sample& s : f.samples) {
    w.Open("metric");
    for (const LabelPair& l : s.labels) {
      w.Open("label");
      w.StringField("name", l.name);
      w.StringField("value", l.value);
      w.Close();
    }
    w.Open(typeName(f.type));
    w.Field("value", protoDouble(s.value));
    w.Close();
    w.Close();
  }
  if (singleLine) {
    // The single-line form ends every field with a blank, the last one included; the
    // message ends with a newline instead.
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  // A multi-line message already ends with a newline; the extra one leaves a blank line
  // between messages.
  *out += text + "\n";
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
  if (family.samples.empty()) return Status::OK();
  switch (encoding) {
    case Encoding::kText:
      writeText(family, out);
      return Status::OK();
    case Encoding::kProtoDelimited:
      writeProtoDelimited(family, out);
      return Status::OK();
    case Encoding::kProtoText:
      writeProtoText(family, /*singleLine=*/false, out);
      return Status::OK();
    case Encoding::kProtoCompactText:
      writeProtoText(family, /*singleLine=*/true, out);
      return Status::OK();
  }
  return Error("unknown encoding");
}

}  // namespace tallowmarch::metrics
