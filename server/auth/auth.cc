/*
 * Decides whether a request may go ahead. Needed turns method and path into an access level,
 * BearerToken or SubprotocolToken takes the presented token out of a header value, Identify
 * matches it with the configured pair, and Allowed weighs the two results. Validate belongs before
 * all of these, because Needed opens everything when the administrator token is empty, even if a
 * read token is set. No state is kept between calls.
 */
#include "server/auth/auth.h"

#include <array>
#include <cstdint>

#include "platform/base/text.h"

namespace tallowmarch::auth {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The slash in the prefix keeps paths such as "/apiary" out.
bool isAPI(std::string_view path) { return path == "/api" || startsWith(path, "/api/"); }

// RFC 4648 base64url, padding optional.
std::optional<std::string> decodeBase64URL(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Only the low `bits` bits are still to be written; older ones drop off the top. For "YT4" the
    // values 24 and 19 make 12 bits, which give 0x61 and leave 4; 56 then makes 10, which give
    // 0x3E and leave 2.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone trailing character encodes no byte
  return out;
}

}  // namespace

Status Validate(const Tokens& t) {
  if (!t.admin.empty() && t.admin.size() < kMinTokenLength) {
    return Error("ADMIN_TOKEN must be at least 16 characters long");
  }
  if (!t.read.empty() && t.read.size() < kMinTokenLength) {
    return Error("READ_TOKEN must be at least 16 characters long");
  }
  if (!t.read.empty() && t.admin.empty()) {
    return Error("READ_TOKEN needs ADMIN_TOKEN to be set as well");
  }
  return Status::OK();
}

Access Needed(const Tokens& t, std::string_view method, std::string_view path) {
  if (t.admin.empty()) return Access::kOpen;
  const bool api = isAPI(path);
  // Tested before the read token, so these changes need the administrator token whether or not
  // reads are open.
  if (api && (method == "PUT" || method == "POST" || method == "DELETE")) return Access::kAdmin;
  if (t.read.empty()) return Access::kOpen;
  if (api || path == "/ws" || path == "/metrics") return Access::kRead;
  return Access::kOpen;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of the presented value is visited whatever the configured one holds; the
  // length difference is folded into the result instead of returning early.
  const size_t n = a.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    // The index wraps round b, so the number of steps follows a alone. "abcabc" against "abc"
    // finds no differing byte, and only the length bit in diff tells them apart.
    const unsigned char y = b.empty() ? 0 : static_cast<unsigned char>(b[i % b.size()]);
    diff |= static_cast<unsigned char>(x ^ y);
  }
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char sink = diff;
  return sink == 0 && n == b.size();
}

Credential Identify(const Tokens& t, std::string_view presented) {
  if (presented.empty()) return Credential::kNone;
  // Both comparisons always run, so timing does not tell which token was close.
  const bool admin = !t.admin.empty() && ConstantTimeEquals(presented, t.admin);
  const bool read = !t.read.empty() && ConstantTimeEquals(presented, t.read);
  // If both tokens are configured alike, the stronger credential wins.
  if (admin) return Credential::kAdmin;
  if (read) return Credential::kRead;
  return Credential::kWrong;
}

std::optional<std::string> BearerToken(std::string_view authorization) {
  std::string_view v = text::TrimOWS(authorization);
  constexpr std::string_view kScheme = "bearer";
  // A value no longer than the scheme is refused here, which keeps the read of the separator below
  // in range.
  if (v.size() <= kScheme.size() || !text::EqualFoldASCII(v.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  if (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t') return std::nullopt;
  std::string_view token = text::TrimOWS(v.substr(kScheme.size() + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<std::string> SubprotocolToken(std::string_view offer) {
  while (!offer.empty()) {
    size_t comma = offer.find(',');
    std::string_view item = text::TrimOWS(offer.substr(0, comma));
    if (startsWith(item, kWSBearerPrefix)) {
      // The first item with the prefix decides, even if it fails to decode and another follows.
      // sizeof counts the terminating NUL, hence the -1. A bare "bearer." gives an empty token,
      // which Identify reports as kNone.
      return decodeBase64URL(item.substr(sizeof(kWSBearerPrefix) - 1));
    }
    if (comma == std::string_view::npos) break;
    offer.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

bool Allowed(Access need, Credential cred) {
  switch (need) {
    case Access::kOpen:
      return true;
    case Access::kRead:
      return cred == Credential::kRead || cred == Credential::kAdmin;
    case Access::kAdmin:
      return cred == Credential::kAdmin;
  }
  // Reached only for a value outside the enum, which is denied.
  return false;
}

}  // namespace tallowmarch::auth
