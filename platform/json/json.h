// A small JSON reader and writer.
//
// The writer gives compact text (no blanks) with HTML-safe string escapes and the shortest
// round-trip form of floats. The reader parses text into a small document tree that keeps
// numbers as their literal text, so that each field can decide what it accepts; FieldReader
// then fills record fields from that tree by the record rules: keys matched exactly, then
// without regard to case; the first wrong-kind or out-of-range value is reported after the
// remaining fields are filled.
//
// Nothing here throws; failures are Error values. Every function is safe to call from any
// thread; a Writer or FieldReader object belongs to one thread at a time.
#ifndef TALLOWMARCH_PLATFORM_JSON_JSON_H_
#define TALLOWMARCH_PLATFORM_JSON_JSON_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace tallowmarch::json {

// --- Writing ----------------------------------------------------------------------------

// Appends s as a quoted JSON string: quote and backslash escaped, \b \f \n \r \t, other
// bytes below 0x20 as \u00xx (lower-case hex), "<" ">" "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, every byte that is not part of valid UTF-8 as
// \ufffd; everything else as it is.
void AppendString(std::string* out, std::string_view s);

// Appends v in decimal.
void AppendInt(std::string* out, int64_t v);

// Appends the shortest text that reads back as v: plain notation when v is 0 or
// 1e-6 <= |v| < 1e21 (integral values without a fraction, -0 as "-0"), exponent notation
// otherwise ("1e-7", "1.5e+21"). Fails, appending nothing, when v is NaN or infinite
// ("json: unsupported value: NaN").
Status AppendFloat(std::string* out, double v);

// Builds one compact JSON text. Commas and colons are placed automatically: inside an
// object call Key before each value; inside an array just write the values. A NaN or
// infinite float makes the whole text fail; Finish reports the first such failure.
//
//   Writer w;
//   w.BeginObject(); w.Key("a"); w.Int(1); w.EndObject();
//   Result<std::string> text = std::move(w).Finish();   // {"a":1}
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();

  // Whether every value so far could be written.
  bool ok() const { return !error_.has_value(); }
  // The text written so far (meaningful only when ok()).
  const std::string& text() const { return out_; }
  // The text, or the first error.
  Result<std::string> Finish() &&;
  // Starts a new text, keeping the memory the last one took.
  void Reset();

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// --- Reading ----------------------------------------------------------------------------

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// The kind's name as errors print it: "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

struct Member;

// One parsed JSON value.
struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;         // kBool
  std::string text;             // kString: the decoded UTF-8 text; kNumber: the literal
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, in input order, duplicates kept
};

struct Member {
  std::string key;  // decoded
  Value value;
};

// How Parse treats text after the first value.
enum class ParseMode {
  kWhole,   // exactly one value, white space around it allowed
  kStream,  // the first value; whatever follows it is ignored
};

// Containers nest at most this deep; deeper input is refused rather than risking the stack.
inline constexpr int kMaxDepth = 1000;

// Parses strict JSON (RFC 8259). Escapes are decoded, surrogate pairs joined; unpaired
// surrogate escapes and bytes of invalid UTF-8 inside strings become U+FFFD. Empty input is
// an error in both modes. Errors read like "unexpected end of JSON input" or
// "invalid character 'x' after top-level value".
Result<Value> Parse(std::string_view text, ParseMode mode);

// The value of the first member of v named key exactly; nullptr when v is not an object or
// has no such member.
const Value* Find(const Value& v, std::string_view key);

// Writes a parsed value back as compact JSON: members in their input order, duplicates kept,
// numbers with the literal text they were parsed from.
void AppendValue(std::string* out, const Value& v);

// Index of the name that key matches: an exact match first, otherwise one without regard to
// case by Unicode simple case folding. names must be ASCII; for them folding means ASCII
// letter case, plus U+212A KELVIN SIGN for k and U+017F LATIN SMALL LETTER LONG S for s.
// Returns nullopt when nothing matches.
std::optional<size_t> MatchKey(std::string_view key, std::span<const std::string_view> names);

// Fills record fields from parsed values and keeps the first error.
//
// Scalars: null leaves a plain field unchanged and makes an optional field absent. A value of
// the wrong kind, an integer field given a fraction, an exponent or a number outside int64,
// or a float field given a number outside the double range, leaves the field unchanged and
// records an error such as "json: cannot unmarshal string into field memory_used of type
// int64". Later calls go on filling; status() gives the first error.
class FieldReader {
 public:
  void Read(const Value& v, bool* out);
  void Read(const Value& v, int64_t* out);
  void Read(const Value& v, double* out);
  void Read(const Value& v, std::string* out);
  void Read(const Value& v, std::optional<bool>* out);
  void Read(const Value& v, std::optional<int64_t>* out);
  void Read(const Value& v, std::optional<double>* out);
  void Read(const Value& v, std::optional<std::string>* out);

  // Reads an object into a record of type typeName whose field keys are names: for each
  // member in input order whose key matches a name (see MatchKey), calls
  // onField(index, value) with that field's name as the context of errors. null calls
  // nothing and is no error; any other kind records an error. Returns whether v was an
  // object.
  template <typename Fn>
  bool ReadObject(const Value& v, std::string_view typeName,
                  std::span<const std::string_view> names, Fn&& onField) {
    if (!CheckObject(v, typeName)) return false;
    for (const Member& m : v.members) {
      std::optional<size_t> i = MatchKey(m.key, names);
      if (!i) continue;
      path_.push_back(names[*i]);
      onField(*i, m.value);
      path_.pop_back();
    }
    return true;
  }

  // Whether v is an object. null gives false without error; other kinds record a
  // wrong-kind error for typeName and give false.
  bool CheckObject(const Value& v, std::string_view typeName);

  // Records err unless an error is already recorded.
  void Fail(Error err);
  // Records "json: cannot unmarshal <what> into field <path> of type <typeName>".
  void FailType(std::string_view what, std::string_view typeName);

  Status status() const;

 private:
  std::vector<std::string_view> path_;  // keys of the fields being read, outermost first
  std::optional<Error> error_;
};

}  // namespace tallowmarch::json

#endif  // TALLOWMARCH_PLATFORM_JSON_JSON_H_
