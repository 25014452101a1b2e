// Error values: the one way failures travel between modules. Nothing throws across a
// module boundary; a function that can fail returns Status or Result<T>.
#ifndef TALLOWMARCH_PLATFORM_BASE_ERROR_H_
#define TALLOWMARCH_PLATFORM_BASE_ERROR_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tallowmarch {

// An error: its full text, an optional numeric code that the layer which made it may
// define (SQLite's extended result code, for instance), and the error it wraps, if any.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  // The full text, prefixes of every wrapping layer included.
  const std::string& message() const { return message_; }
  // The code of this error or, for a wrapped error, of the innermost cause.
  int code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // Returns "prefix: " followed by cause's text; the cause stays reachable.
  friend Error Wrap(std::string_view prefix, const Error& cause);

 private:
  std::string message_;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

inline Error Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message(), cause.code());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// Success, or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;                        // success
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose
  static Status OK() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value of type T, or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit on purpose

  bool ok() const { return std::holds_alternative<T>(v_); }
  // Only when ok().
  const T& value() const& { return std::get<T>(v_); }
  T& value() & { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  // Only when !ok().
  const Error& error() const { return std::get<Error>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tallowmarch

#endif  // TALLOWMARCH_PLATFORM_BASE_ERROR_H_
