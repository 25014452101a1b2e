#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/json/json.h"

namespace tallowmarch::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes that a JSON string holds as they are: printable ASCII other than the quote, the
// backslash and the three characters escaped for HTML. One load a byte on the long runs.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

void appendEscape(std::string* out, unsigned code) {
  out->append("\\u");
  out->push_back(kHex[(code >> 12) & 0xF]);
  out->push_back(kHex[(code >> 8) & 0xF]);
  out->push_back(kHex[(code >> 4) & 0xF]);
  out->push_back(kHex[code & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when the bytes there
// are not one. Overlong forms, UTF-16 surrogates and code points above U+10FFFF are invalid.
size_t validSequence(std::string_view s, size_t i, unsigned* code) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds test comes before the read, so a sequence cut off by the end of s counts as
  // invalid.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned b0 = byte(i);
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so the two-byte leads begin at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return 0;
    *code = ((b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned c = ((b0 & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    // E0 80 80 decodes to 0, which is overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned c = ((b0 & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
                 (byte(i + 3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    *code = c;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Most text is plain ASCII that needs no escape: copy such runs whole.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out->append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t n = validSequence(s, i, &code);
    if (n == 0) {
      appendEscape(out, 0xFFFD);  // one replacement per invalid byte
      // Moving on by a single byte keeps a good character that follows a broken one: E2 82 41
      // gives two replacements and then A.
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      // Valid JSON, but they end a line in JavaScript source.
      appendEscape(out, code);
      i += n;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

void AppendInt(std::string* out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so the conversion always fits.
  std::array<char, 24> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out->append(buf.data(), r.ptr);
}

void AppendValue(std::string* out, const Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      *out += "null";
      return;
    case Kind::kBool:
      *out += v.boolean ? "true" : "false";
      return;
    case Kind::kNumber:
      *out += v.text;  // the literal as parsed, valid JSON
      return;
    case Kind::kString:
      AppendString(out, v.text);
      return;
    case Kind::kArray:
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i > 0) out->push_back(',');
        AppendValue(out, v.items[i]);
      }
      out->push_back(']');
      return;
    case Kind::kObject:
      out->push_back('{');
      for (size_t i = 0; i < v.members.size(); i++) {
        if (i > 0) out->push_back(',');
        AppendString(out, v.members[i].key);
        out->push_back(':');
        AppendValue(out, v.members[i].value);
      }
      out->push_back('}');
      return;
  }
}

// On NaN or infinity nothing has been appended yet, so the caller can still write something else
// in its place.
Status AppendFloat(std::string* out, double v) {
  if (std::isnan(v)) return Error("json: unsupported value: NaN");
  if (std::isinf(v)) {
    return Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }

  // The shortest round-trip digits come from to_chars in scientific form, "d.ddde±XX";
  // they are then laid out in the notation the magnitude calls for.
  std::array<char, 64> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<size_t>(r.ptr - buf.data()));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // 1234.5 arrives as 1.2345e+03 and leaves digits "12345" with exp10 3, so four digits go before
  // the point.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  bool expNegative = expText[0] == '-';
  // from_chars rejects a leading plus, so the sign is skipped here and applied by hand.
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp10);
  if (expNegative) exp10 = -exp10;

  if (negative) out->push_back('-');
  double mag = std::fabs(v);
  int n = static_cast<int>(digits.size());
  if (mag == 0 || (mag >= 1e-6 && mag < 1e21)) {
    if (exp10 >= n - 1) {
      out->append(digits);
      // 1500 is 1.5e+03: digits "15" and 3 - 1 = 2 zeros.
      out->append(static_cast<size_t>(exp10 - (n - 1)), '0');
    } else if (exp10 >= 0) {
      out->append(digits, 0, static_cast<size_t>(exp10 + 1));
      out->push_back('.');
      out->append(digits, static_cast<size_t>(exp10 + 1));
    } else {
      out->append("0.");
      // 0.00025 is 2.5e-04: three zeros after the point, then "25".
      out->append(static_cast<size_t>(-exp10 - 1), '0');
      out->append(digits);
    }
  } else {
    out->push_back(digits[0]);
    if (n > 1) {
      out->push_back('.');
      out->append(digits, 1);
    }
    out->push_back('e');
    out->push_back(exp10 < 0 ? '-' : '+');
    // AppendInt doesn't pad the exponent, so 1.5e-07 comes out as 1.5e-7.
    AppendInt(out, exp10 < 0 ? -exp10 : exp10);
  }
  return Status::OK();
}

// Must run before any value is written. After a key the comma is already out, so only the flag is
// cleared; otherwise a comma goes before every value but the first in its container. At top level
// first_ is empty and nothing is added.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  // Has to come before the push: the comma belongs to the enclosing container, not the new one.
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
}

void Writer::EndObject() {
  out_.push_back('}');
  // The parent's flag was cleared when this container opened, so the next sibling gets its comma.
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Key(std::string_view key) {
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
  AppendString(&out_, key);
  out_.push_back(':');
  // Keeps beforeValue from putting a comma between the colon and the value.
  afterKey_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(&out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  AppendInt(&out_, v);
}

void Writer::Float(double v) {
  beforeValue();
  if (Status st = AppendFloat(&out_, v); !st.ok()) {
    // The first error wins; later ones are dropped.
    if (!error_) error_ = st.error();
    out_.append("null");  // keeps the text well formed; Finish fails anyway
  }
}

void Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

void Writer::Reset() {
  out_.clear();
  first_.clear();
  afterKey_ = false;
  error_.reset();
}

Result<std::string> Writer::Finish() && {
  // The error takes precedence, so text holding a substituted null is never returned.
  if (error_) return *error_;
  return std::move(out_);
}

}  // namespace tallowmarch::json
