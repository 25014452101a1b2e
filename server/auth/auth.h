// Optional access tokens. Without an administrator token every request is allowed, exactly as
// on a trusted network; with one, changes need it, and with a read token as well, reads of the
// API, the live feed and the scrape endpoint need one of the two. Dashboard files stay public.
#ifndef TALLOWMARCH_SERVER_AUTH_AUTH_H_
#define TALLOWMARCH_SERVER_AUTH_AUTH_H_

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace tallowmarch::auth {

// Shorter secrets are refused at start-up rather than warned about.
inline constexpr size_t kMinTokenLength = 16;

// The subprotocol a browser offers beside its token on /ws, and the one the server selects:
// the token itself travels as "bearer.<base64url of the token>", never echoed back.
inline constexpr char kWSProtocol[] = "tallowmarch";
inline constexpr char kWSBearerPrefix[] = "bearer.";

// Read-only after construction.
struct Tokens {
  std::string admin;  // empty: no access control at all
  std::string read;   // empty: reads stay open
};

// Refuses a token shorter than kMinTokenLength and a read token without an administrator
// token (it would protect nothing the user expects). The message names the variable, never
// the value.
Status Validate(const Tokens& t);

// What a request needs.
enum class Access { kOpen, kRead, kAdmin };

// PUT, POST and DELETE on "/api/..." need the administrator token; any other request on
// "/api/...", "/ws" and "/metrics" needs a read or administrator token when a read token is
// set; everything else (the dashboard's files) is open. path is the cleaned, decoded path.
Access Needed(const Tokens& t, std::string_view method, std::string_view path);

// Which token a request presented.
enum class Credential { kNone, kWrong, kRead, kAdmin };

// Compares a presented token with both configured tokens in constant time (the time depends
// only on the lengths, never on where the bytes differ).
Credential Identify(const Tokens& t, std::string_view presented);

// The token of an "Authorization: Bearer <token>" value (scheme compared without regard to
// case), or nullopt when the header holds some other scheme or is malformed.
std::optional<std::string> BearerToken(std::string_view authorization);

// The token carried by a Sec-WebSocket-Protocol offer ("tallowmarch, bearer.<base64url>"),
// or nullopt when the offer holds none or it does not decode.
std::optional<std::string> SubprotocolToken(std::string_view offer);

// Whether cred satisfies need.
bool Allowed(Access need, Credential cred);

// Equality of two byte strings whose running time does not depend on their contents.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tallowmarch::auth

#endif  // TALLOWMARCH_SERVER_AUTH_AUTH_H_
