#include <charconv>
#include <system_error>
#include <type_traits>

#include "platform/base/text.h"
#include "platform/json/json.h"

namespace tallowmarch::json {
namespace {

constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// Appends code point c as UTF-8.
void appendUTF8(std::string* out, unsigned c) {
  // Expects a code point that is not a surrogate, because the three-byte branch would encode one
  // without complaint; parseString replaces lone surrogates first. Example: U+20AC takes the
  // three-byte branch and gives E2 82 AC.
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

constexpr unsigned kReplacement = 0xFFFD;

// Decodes the UTF-8 sequence at s[*i] and advances past it. An invalid byte gives
// kReplacement and advances by one, so each bad byte becomes one replacement.
unsigned decodeUTF8(std::string_view s, size_t* i) {
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
  // fail the range checks below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bounds check comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past the end.
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  size_t p = *i;
  // The caller must make sure that *i is below s.size(); this first read is not checked.
  unsigned b0 = byte(p);
  if (b0 < 0x80) {
    *i = p + 1;
    return b0;
  }
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which must
  // take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(p + 1)) {
    *i = p + 2;
    return ((b0 & 0x1F) << 6) | (byte(p + 1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(p + 1) && cont(p + 2)) {
    unsigned c = ((b0 & 0x0F) << 12) | ((byte(p + 1) & 0x3F) << 6) | (byte(p + 2) & 0x3F);
    // The lower limit refuses overlong forms such as E0 80 AF, and the second test refuses encoded
    // surrogates. A refused sequence falls through to the replacement at the end.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      *i = p + 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(p + 1) && cont(p + 2) && cont(p + 3)) {
    unsigned c = ((b0 & 0x07) << 18) | ((byte(p + 1) & 0x3F) << 12) | ((byte(p + 2) & 0x3F) << 6) |
                 (byte(p + 3) & 0x3F);
    // A lead byte F4 can go past the last code point: F4 90 80 80 would be 0x110000.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      *i = p + 4;
      return c;
    }
  }
  *i = p + 1;
  // Callers can tell this from a genuine U+FFFD in the text by the advance, one byte here against
  // three there.
  return kReplacement;
}

// A byte as error texts show it: 'x', or '\n', '\x01' and the like when not printable.
std::string quoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  // Printable ASCII is shown as it is; the single quote was handled above so that it can't be
  // confused with the surrounding quotes.
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
}

// Returns -1 for a character that is no hex digit; callers must test for it before shifting the
// value in.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one text once. It holds only a view, so the text must outlive Run. Each parse method
// starts with pos_ on the first byte of its construct and on success leaves it just past the last
// one. When one returns false, error_ has been set, and callers pass the false up without reading
// on.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Value> Run(ParseMode mode) {
    Value v;
    skipSpace();
    // Dereferencing error_ relies on every false from parseValue having gone through fail.
    if (!parseValue(&v, 0)) return *error_;
    if (mode == ParseMode::kWhole) {
      skipSpace();
      if (pos_ < s_.size()) {
        return Error("invalid character " + quoteChar(peek()) + " after top-level value");
      }
    }
    return v;
  }

 private:
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Returns false so that a caller can record the error and leave in a single return statement.
  bool fail(std::string message) {
    if (!error_) error_ = Error(std::move(message));
    return false;
  }
  bool failEnd() { return fail(std::string(kUnexpectedEnd)); }
  // pos_ must be on the offending byte, as that is the one quoted. At the end of the text there is
  // none, so the end-of-input message replaces the context.
  bool failAt(std::string_view context) {
    if (atEnd()) return failEnd();
    return fail("invalid character " + quoteChar(peek()) + " " + std::string(context));
  }

  // depth is the number of containers already open around this value, 0 at the top; only objects
  // and arrays add to it. v must be freshly constructed, because strings, items and members are
  // appended to what it holds.
  bool parseValue(Value* v, int depth) {
    if (atEnd()) return failEnd();
    switch (s_[pos_]) {
      case '{':
        return parseObject(v, depth + 1);
      case '[':
        return parseArray(v, depth + 1);
      case '"':
        v->kind = Kind::kString;
        return parseString(&v->text);
      case 't':
        v->kind = Kind::kBool;
        v->boolean = true;
        return parseLiteral("true");
      case 'f':
        v->kind = Kind::kBool;
        v->boolean = false;
        return parseLiteral("false");
      case 'n':
        v->kind = Kind::kNull;
        return parseLiteral("null");
      default:
        if (s_[pos_] == '-' || isDigit(s_[pos_])) {
          v->kind = Kind::kNumber;
          return parseNumber(&v->text);
        }
        return failAt("looking for beginning of value");
    }
  }

  // Looks no further than the word itself. In "truex" the literal succeeds, and the caller then
  // reports the x as unexpected.
  bool parseLiteral(std::string_view word) {
    for (char c : word) {
      if (atEnd()) return failEnd();
      if (s_[pos_] != c) {
        return failAt("in literal " + std::string(word) + " (expecting '" + c + "')");
      }
      ++pos_;
    }
    return true;
  }

  bool parseNumber(std::string* out) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (atEnd()) return failEnd();
    // A leading zero is the whole integer part, so in "01" the number ends here and the 1 is left
    // for the caller to refuse.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (isDigit(s_[pos_])) {
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    } else {
      return failAt("in numeric literal");
    }
    if (!atEnd() && s_[pos_] == '.') {
      ++pos_;
      if (atEnd()) return failEnd();
      if (!isDigit(s_[pos_])) return failAt("after decimal point in numeric literal");
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      // The sign is optional, but at least one digit must follow, so "1e" and "1e+" both fail.
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return failEnd();
      if (!isDigit(s_[pos_])) return failAt("in exponent of numeric literal");
      while (!atEnd() && isDigit(s_[pos_])) ++pos_;
    }
    // Copies the literal with its spelling. The converters hand it to std::from_chars, which also
    // takes forms that JSON forbids, such as ".5" or "inf", so the grammar has to be enforced
    // here.
    out->assign(s_.substr(start, pos_ - start));
    return true;
  }

  // Reads four hex digits at pos_ into *code.
  bool parseHex4(unsigned* code) {
    // Each digit shifts the earlier ones up by four bits: 20AC builds 2, 20, 20A, 20AC. *code is
    // set only when all four digits are good.
    unsigned c = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) return failEnd();
      int h = hexValue(s_[pos_]);
      if (h < 0) return failAt("in \\u hexadecimal character escape");
      c = (c << 4) | static_cast<unsigned>(h);
      ++pos_;
    }
    *code = c;
    return true;
  }

  // Whether "\uXXXX" with a low surrogate starts at pos_; if so consumes it into *low.
  bool takeLowSurrogate(unsigned* low) {
    // The length check covers all six bytes read below. When the result is false pos_ has not
    // moved, so parseString reads the same text again as an ordinary escape and reports a bad hex
    // digit there.
    if (pos_ + 6 > s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return false;
    unsigned c = 0;
    for (size_t k = 2; k < 6; ++k) {
      int h = hexValue(s_[pos_ + k]);
      if (h < 0) return false;
      c = (c << 4) | static_cast<unsigned>(h);
    }
    if (c < 0xDC00 || c > 0xDFFF) return false;
    pos_ += 6;
    *low = c;
    return true;
  }

  bool parseString(std::string* out) {
    ++pos_;  // opening quote
    while (true) {
      if (atEnd()) return failEnd();
      unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Control characters must be escaped in JSON, so a raw line break inside a string ends up
      // here.
      if (c < 0x20) return failAt("in string literal");
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return failEnd();
        char e = s_[pos_++];
        switch (e) {
          case '"':
            out->push_back('"');
            break;
          case '\\':
            out->push_back('\\');
            break;
          case '/':
            out->push_back('/');
            break;
          case 'b':
            out->push_back('\b');
            break;
          case 'f':
            out->push_back('\f');
            break;
          case 'n':
            out->push_back('\n');
            break;
          case 'r':
            out->push_back('\r');
            break;
          case 't':
            out->push_back('\t');
            break;
          case 'u': {
            unsigned code = 0;
            if (!parseHex4(&code)) return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
              unsigned low = 0;
              if (takeLowSurrogate(&low)) {
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
              } else {
                code = kReplacement;
              }
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
              code = kReplacement;
            }
            appendUTF8(out, code);
            break;
          }
          default:
            // Goes back to the escape letter, so that the error quotes it and not the character
            // after it.
            --pos_;
            return failAt("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t from = pos_;
      unsigned code = decodeUTF8(s_, &pos_);
      // An advance of one byte marks an invalid byte, which must not be copied into the tree. A
      // genuine U+FFFD takes three bytes and is copied like other valid text.
      if (code == kReplacement && pos_ == from + 1) {
        appendUTF8(out, kReplacement);
      } else {
        out->append(s_.substr(from, pos_ - from));
      }
    }
  }

  bool enter(int depth) {
    // depth includes the container being entered, so level 1000 passes and level 1001 fails. The
    // check runs before any further recursion, which bounds the stack used by hostile or broken
    // input alike.
    if (depth > kMaxDepth) {
      return fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  }

  bool parseObject(Value* v, int depth) {
    if (!enter(depth)) return false;
    v->kind = Kind::kObject;
    ++pos_;  // '{'
    skipSpace();
    // The closing brace is accepted without a key only here. After a comma the loop insists on a
    // key, which is how {"a":1,} gets refused.
    if (!atEnd() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      if (atEnd()) return failEnd();
      if (s_[pos_] != '"') return failAt("looking for beginning of object key string");
      // The reference stays valid while the member is parsed, because nested calls grow the
      // vectors inside m.value and not this one. A member left half filled by an error is dropped
      // with the whole tree in Run.
      Member& m = v->members.emplace_back();
      if (!parseString(&m.key)) return false;
      skipSpace();
      if (atEnd()) return failEnd();
      if (s_[pos_] != ':') return failAt("after object key");
      ++pos_;
      skipSpace();
      // depth goes on unchanged; parseValue adds one if the member is itself a container.
      if (!parseValue(&m.value, depth)) return false;
      skipSpace();
      if (atEnd()) return failEnd();
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return failAt("after object key:value pair");
      ++pos_;
      skipSpace();
    }
  }

  bool parseArray(Value* v, int depth) {
    if (!enter(depth)) return false;
    v->kind = Kind::kArray;
    ++pos_;  // '['
    skipSpace();
    // As with objects, only an empty array may close here. In "[1,]" the bracket after the comma
    // reaches parseValue and is reported as a bad start of a value.
    if (!atEnd() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      // The element is built in place. Its address holds for the call, since this vector does not
      // grow until the next element.
      if (!parseValue(&v->items.emplace_back(), depth)) return false;
      skipSpace();
      if (atEnd()) return failEnd();
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return failAt("after array element");
      ++pos_;
      skipSpace();
    }
  }

  std::string_view s_;
  // The next unread byte. It may equal s_.size(), so atEnd has to be checked before s_[pos_] is
  // read.
  size_t pos_ = 0;
  // Empty until the first failure; Run returns it when parseValue gives false.
  std::optional<Error> error_;
};

// Whether key equals the ASCII name under simple case folding.
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    unsigned r = decodeUTF8(key, &i);
    char ln = text::LowerASCII(n);
    if (r < 0x80) {
      if (text::LowerASCII(static_cast<char>(r)) != ln) return false;
    } else if (r == 0x212A) {  // KELVIN SIGN folds to k
      if (ln != 'k') return false;
    } else if (r == 0x017F) {  // LATIN SMALL LETTER LONG S folds to s
      if (ln != 's') return false;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Shows at most this much of a number literal in an error text.
constexpr size_t kMaxQuoted = 64;

std::string numberWhat(const std::string& literal) {
  // A literal of up to 64 characters is shown whole; a longer one is cut there and marked with
  // dots, so that huge input can't blow up the message.
  if (literal.size() <= kMaxQuoted) return "number " + literal;
  return "number " + literal.substr(0, kMaxQuoted) + "...";
}

// Whether a JSON number literal that from_chars found out of range is too large (rather
// than too close to zero). Estimates the decimal exponent of its leading digit.
bool overflows(std::string_view lit) {
  // Finds the power of ten of the first nonzero digit and adds the exponent; zero or more means
  // too large. A rough answer is enough, because out-of-range literals lie hundreds of powers of
  // ten away from 1. For 0.001e312 lead is -3 and the sum 309, so it overflows; for 1e-400 the sum
  // is -400, so it doesn't.
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  int64_t lead = 0;
  bool nonzero = false;
  int64_t intDigits = 0;
  for (; i < lit.size() && isDigit(lit[i]); ++i) {
    if (nonzero || lit[i] != '0') {
      nonzero = true;
      ++intDigits;
    }
  }
  if (nonzero) {
    // The first digit of a three-digit integer part stands for hundreds, so lead is 2.
    lead = intDigits - 1;
  }
  if (i < lit.size() && lit[i] == '.') {
    int64_t zeros = 0;
    for (++i; i < lit.size() && isDigit(lit[i]); ++i) {
      if (!nonzero) {
        if (lit[i] == '0') {
          ++zeros;
        } else {
          nonzero = true;
          // Two zeros after the point put the first nonzero digit in third place, 10 to the power
          // -3. Later digits don't change lead.
          lead = -(zeros + 1);
        }
      }
    }
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    // Steps over either sign and notes whether it was a minus.
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size() && isDigit(lit[i]); ++i) {
      // Further digits are dropped once exp has reached 1e9. It therefore stays below 1e10 and
      // can't overflow, however long the exponent is.
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // A literal with only zero digits is zero whatever its exponent, so it doesn't overflow.
  return nonzero && lead + exp >= 0;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only for a value outside the enumerators. As the switch has no default, a compiler can
  // warn when a new Kind lacks a name.
  return "value";
}

// The tree holds its own copies of keys, strings and literals, so text may go away once this
// returns.
Result<Value> Parse(std::string_view text, ParseMode mode) { return Parser(text).Run(mode); }

std::optional<size_t> MatchKey(std::string_view key, std::span<const std::string_view> names) {
  // A full pass for exact matches comes first, so that an exact name late in the list beats an
  // earlier one that differs only in case. In the second pass the lowest index wins.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (foldEqual(key, names[i])) return i;
  }
  return std::nullopt;
}

// --- FieldReader ------------------------------------------------------------------------

void FieldReader::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

void FieldReader::FailType(std::string_view what, std::string_view typeName) {
  // Only the first error is kept, so the message isn't built for later ones.
  if (error_) return;
  std::string into = "value";
  if (!path_.empty()) {
    into = "field ";
    // Nested ReadObject calls on one reader push one key each, so an inner field prints as
    // outer.inner.
    for (size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) into.push_back('.');
      into.append(path_[i]);
    }
  }
  Fail(Error("json: cannot unmarshal " + std::string(what) + " into " + into + " of type " +
             std::string(typeName)));
}

Status FieldReader::status() const {
  if (error_) return *error_;
  return Status::OK();
}

bool FieldReader::CheckObject(const Value& v, std::string_view typeName) {
  if (v.kind == Kind::kObject) return true;
  // A false result alone doesn't tell null from a wrong kind; only the latter leaves an error.
  if (v.kind != Kind::kNull) FailType(KindName(v.kind), typeName);
  return false;
}

namespace {

// Converters from a non-null value. Each returns false, with *what naming the offending
// value for the error text, when the value has the wrong kind or is out of range; *out is
// then unchanged.
bool convert(const Value& v, bool* out, std::string* what) {
  // Nothing is coerced: the number 1 and the string "true" are both refused.
  if (v.kind != Kind::kBool) {
    *what = KindName(v.kind);
    return false;
  }
  *out = v.boolean;
  return true;
}

bool convert(const Value& v, int64_t* out, std::string* what) {
  if (v.kind != Kind::kNumber) {
    *what = KindName(v.kind);
    return false;
  }
  const std::string& lit = v.text;
  int64_t x = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
  // from_chars would read 1 from "1.5" or "1e2" and call it a success, so the literal must be free
  // of a fraction and an exponent and be used up to its end. A number outside int64 shows up in
  // r.ec.
  if (lit.find_first_of(".eE") != std::string::npos || r.ec != std::errc() ||
      r.ptr != lit.data() + lit.size()) {
    *what = numberWhat(lit);
    return false;
  }
  *out = x;
  return true;
}

bool convert(const Value& v, double* out, std::string* what) {
  if (v.kind != Kind::kNumber) {
    *what = KindName(v.kind);
    return false;
  }
  const std::string& lit = v.text;
  double x = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), x);
  // from_chars uses the same error code for too large and too close to zero, so overflows has to
  // tell them apart.
  bool tiny = r.ec == std::errc::result_out_of_range && !overflows(lit);
  if (tiny) {
    // Reading the first character needs a non-empty literal, which parseNumber ensures. -1e-400
    // becomes -0.0 and keeps its sign.
    x = lit[0] == '-' ? -0.0 : 0.0;  // too close to zero: rounds to zero, as IEEE reading does
  } else if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
    *what = numberWhat(lit);
    return false;
  }
  *out = x;
  return true;
}

bool convert(const Value& v, std::string* out, std::string* what) {
  if (v.kind != Kind::kString) {
    *what = KindName(v.kind);
    return false;
  }
  *out = v.text;
  return true;
}

template <typename T>
constexpr std::string_view typeName() {
  // These names appear in error messages, where double is called float64. An optional field passes
  // the type it holds, so it gets the same name as a plain one.
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, std::string>) return "string";
}

template <typename T>
void readPlain(FieldReader& r, const Value& v, T* out) {
  // null has to be caught before convert, which would report it as a wrong kind.
  if (v.kind == Kind::kNull) return;
  std::string what;
  if (!convert(v, out, &what)) r.FailType(what, typeName<T>());
}

template <typename T>
void readOptional(FieldReader& r, const Value& v, std::optional<T>* out) {
  if (v.kind == Kind::kNull) {
    out->reset();
    return;
  }
  // Converts into a temporary, so that a failure leaves the optional as it was: one holding 7
  // still holds 7 after a wrong-kind value.
  T x{};
  std::string what;
  if (convert(v, &x, &what)) {
    *out = std::move(x);
  } else {
    r.FailType(what, typeName<T>());
  }
}

}  // namespace

// The overloads only choose the template by field type; the rules for null and errors are in
// readPlain and readOptional, so a change there reaches all of them.
void FieldReader::Read(const Value& v, bool* out) { readPlain(*this, v, out); }
void FieldReader::Read(const Value& v, int64_t* out) { readPlain(*this, v, out); }
void FieldReader::Read(const Value& v, double* out) { readPlain(*this, v, out); }
void FieldReader::Read(const Value& v, std::string* out) { readPlain(*this, v, out); }
void FieldReader::Read(const Value& v, std::optional<bool>* out) { readOptional(*this, v, out); }
void FieldReader::Read(const Value& v, std::optional<int64_t>* out) { readOptional(*this, v, out); }
void FieldReader::Read(const Value& v, std::optional<double>* out) { readOptional(*this, v, out); }
void FieldReader::Read(const Value& v, std::optional<std::string>* out) {
  readOptional(*this, v, out);
}

const Value* Find(const Value& v, std::string_view key) {
  for (const Member& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace tallowmarch::json
