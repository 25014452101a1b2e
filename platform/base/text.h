// Small text helpers for protocol parsing: ASCII case folding, HTTP's optional white space,
// comma-separated lists, and strict decimal integers. Pure functions; safe from any thread.
#ifndef TALLOWMARCH_PLATFORM_BASE_TEXT_H_
#define TALLOWMARCH_PLATFORM_BASE_TEXT_H_

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace tallowmarch::text {

// c with A-Z turned into a-z; every other byte unchanged.
constexpr char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// s with A-Z turned into a-z; every other byte unchanged.
inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

// True when a and b are equal without regard to ASCII letter case.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

// s without the spaces and horizontal tabs (HTTP's OWS) at either end.
constexpr std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(item) for each element of a comma-separated list, OWS trimmed, empty elements
// included, in order; stops early when f returns true, and returns whether it did.
template <typename F>
constexpr bool AnyListItem(std::string_view list, F f) {
  for (;;) {
    size_t comma = list.find(',');
    if (f(TrimOWS(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// Whether a comma-separated list holds token (ASCII case ignored).
constexpr bool ListHasToken(std::string_view list, std::string_view token) {
  return AnyListItem(list, [token](std::string_view item) { return EqualFoldASCII(item, token); });
}

// The whole of s as a decimal integer of type T: digits only (a leading "-" for signed T),
// no blanks, no "+", no other text around it; nullopt when s is anything else or out of
// range.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  static_assert(std::is_integral_v<T>);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// As ParseDecimal for a signed T, with an optional "+" in place of the "-": "+5", "-5" and
// "5", but not "+-5".
template <typename T>
std::optional<T> ParseSignedDecimal(std::string_view s) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  return ParseDecimal<T>(s);
}

}  // namespace tallowmarch::text

#endif  // TALLOWMARCH_PLATFORM_BASE_TEXT_H_
