#include "platform/metrics/exposition.h"

#include <google/protobuf/text_format.h>
#include <zlib.h>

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

#include "platform/base/text.h"
#include "platform/metrics/metrics.pb.h"

namespace tallowmarch::metrics {

namespace {

namespace pb = ::io::prometheus::client;

// --- Header lists ----------------------------------------------------------

// One entry of a comma-separated header list such as Accept or Accept-Encoding:
// its leading token, lower-cased, and its parameters, names lower-cased, values
// unquoted.
struct ListEntry {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  double q = 1;
};

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), text::LowerASCII);
  return out;
}

using text::TrimOWS;

// Splits on sep outside double-quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// A quality value: a number from 0 to 1 (at most three decimals by the HTTP
// rules, but a longer fraction is taken as written). Anything else is
// malformed.
std::optional<double> parseQuality(std::string_view v) {
  if (v.empty() || !(v[0] == '0' || v[0] == '1')) return std::nullopt;
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q, std::chars_format::fixed);
  if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return std::nullopt;
  return q;
}

// Parses a header list; malformed entries are dropped.
std::vector<ListEntry> parseList(std::string_view header) {
  std::vector<ListEntry> entries;
  for (std::string_view part : splitOutsideQuotes(header, ',')) {
    std::vector<std::string_view> fields = splitOutsideQuotes(part, ';');
    ListEntry e;
    e.value = toLower(TrimOWS(fields[0]));
    if (e.value.empty()) continue;
    bool ok = true;
    for (size_t i = 1; i < fields.size() && ok; ++i) {
      std::string_view f = TrimOWS(fields[i]);
      if (f.empty()) continue;
      size_t eq = f.find('=');
      if (eq == std::string_view::npos) {
        ok = false;
        break;
      }
      std::string name = toLower(TrimOWS(f.substr(0, eq)));
      std::string value = unquote(TrimOWS(f.substr(eq + 1)));
      if (name == "q") {
        std::optional<double> q = parseQuality(value);
        if (!q)
          ok = false;
        else
          e.q = *q;
      } else {
        e.params.emplace_back(std::move(name), std::move(value));
      }
    }
    if (ok) entries.push_back(std::move(e));
  }
  return entries;
}

const std::string* param(const ListEntry& e, std::string_view name) {
  for (const auto& [k, v] : e.params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// --- Text format -----------------------------------------------------------

void appendEscaped(std::string_view s, bool quoteToo, std::string* out) {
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
  return "untyped";
}

void writeText(const Family& f, std::string* out) {
  if (!f.help.empty()) {
    *out += "# HELP " + f.name + " ";
    appendEscaped(f.help, /*quoteToo=*/false, out);
    *out += "\n";
  }
  *out += "# TYPE " + f.name + " " + typeName(f.type) + "\n";
  for (const Sample& s : f.samples) {
    *out += f.name;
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
    pb::Metric* metric = m.add_metric();
    for (const LabelPair& l : s.labels) {
      pb::LabelPair* p = metric->add_label();
      p->set_name(l.name);
      p->set_value(l.value);
    }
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

void appendVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    *out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *out += static_cast<char>(v);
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
  return base + "; escaping=" + escaping;
}

Format NegotiateFormat(std::string_view accept) {
  std::vector<ListEntry> entries = parseList(accept);
  auto specificity = [](const ListEntry& e) {
    size_t slash = e.value.find('/');
    std::string_view type = std::string_view(e.value).substr(0, slash);
    std::string_view sub =
        slash == std::string::npos ? "*" : std::string_view(e.value).substr(slash + 1);
    return std::tuple(type != "*", sub != "*", e.params.size());
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const ListEntry& a, const ListEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    return specificity(a) > specificity(b);
  });
  Format f;
  for (const ListEntry& e : entries) {
    if (e.q <= 0) continue;
    // Every examined entry may name the escaping scheme, a later one overriding
    // an earlier one, up to and including the entry that decides.
    if (const std::string* esc = param(e, "escaping");
        esc != nullptr &&
        (*esc == "allow-utf-8" || *esc == "underscores" || *esc == "dots" || *esc == "values")) {
      f.escaping = *esc;
    }
    std::optional<Encoding> chosen;
    if (e.value == "text/plain") {
      const std::string* version = param(e, "version");
      if (version == nullptr || *version == "0.0.4") chosen = Encoding::kText;
    } else if (e.value == "application/vnd.google.protobuf") {
      const std::string* proto = param(e, "proto");
      const std::string* enc = param(e, "encoding");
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
  return f;
}

Compression NegotiateCompression(std::string_view acceptEncoding) {
  const std::vector<ListEntry> entries = parseList(acceptEncoding);
  Compression best = Compression::kIdentity;
  double bestQ = -1;
  for (auto [offer, name] :
       {std::pair(Compression::kIdentity, "identity"), std::pair(Compression::kGzip, "gzip")}) {
    for (const ListEntry& e : entries) {
      if (e.q > bestQ && (e.value == "*" || e.value == name)) {
        bestQ = e.q;
        best = offer;
      }
    }
  }
  return bestQ == 0 ? Compression::kIdentity : best;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  const int exp = decimalExponent(s);
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

Status WriteFamily(const Family& family, Encoding encoding, std::string* out) {
  if (family.samples.empty()) return Status::OK();
  switch (encoding) {
    case Encoding::kText:
      writeText(family, out);
      return Status::OK();
    case Encoding::kProtoDelimited: {
      std::string bytes;
      if (!toProto(family).SerializeToString(&bytes)) {
        return Error("encode " + family.name + " as protobuf failed");
      }
      appendVarint(bytes.size(), out);
      *out += bytes;
      return Status::OK();
    }
    case Encoding::kProtoText:
      return writeProtoText(family, /*singleLine=*/false, out);
    case Encoding::kProtoCompactText:
      return writeProtoText(family, /*singleLine=*/true, out);
  }
  return Error("unknown encoding");
}

Result<std::string> Gzip(std::string_view data) {
  if (data.size() > 0xffffffffu / 2) return Error("gzip: input too large");
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib
  // one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error("gzip: " + std::string(zs.msg != nullptr ? zs.msg : "init failed"));
  }
  std::string out;
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: deflate failed (" + std::to_string(rc) + ")");
  out.resize(written);
  return out;
}

}  // namespace tallowmarch::metrics
