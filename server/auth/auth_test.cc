/*
 * Checks the access rules with three fixed configurations: no tokens, an administrator token
 * alone, and both tokens. Tables cover the configuration check and the access a request needs;
 * direct calls cover matching a token, weighing it against a need and taking it out of header
 * values. The functions are called one by one, not chained into a whole request.
 */
#include "server/auth/auth.h"

#include <gtest/gtest.h>

namespace tallowmarch::auth {
namespace {

const Tokens kOff{};
// The tokens used here are 22 and 21 characters long, so both clear the minimum of 16.
const Tokens kAdminOnly{"admin-token-0123456789", ""};
const Tokens kBoth{"admin-token-0123456789", "read-token-0123456789"};

// The rows of 16 and 15 characters pin the limit as inclusive. The lone read token is long enough
// and is refused only because no administrator token goes with it.
TEST(AuthTest, ValidateRefusesWeakOrOrphanTokens) {
  struct Case {
    Tokens t;
    bool ok;
  } cases[] = {
      {kOff, true},
      {kAdminOnly, true},
      {kBoth, true},
      {{"short", ""}, false},
      {{"admin-token-0123456789", "short"}, false},
      {{"", "read-token-0123456789"}, false},
      {{"exactly16chars!!", ""}, true},
      {{"only15chars!!!!", ""}, false},
  };
  for (const Case& c : cases) {
    Status s = Validate(c.t);
    EXPECT_EQ(s.ok(), c.ok) << c.t.admin << " / " << c.t.read;
    // The message names the variable and never carries the secret.
    if (!s.ok()) {
      const std::string& msg = s.error().message();
      // Searching for an empty string succeeds at position 0, so an unset token has to be skipped
      // or the check would fail.
      if (!c.t.admin.empty()) {
        EXPECT_EQ(msg.find(c.t.admin), std::string::npos);
      }
      if (!c.t.read.empty()) {
        EXPECT_EQ(msg.find(c.t.read), std::string::npos);
      }
    }
  }
}

// "/apiary" and "/metrics/x" are near misses that must stay open. Lower-case "delete" is not taken
// as a change, and comes out open because kAdminOnly has no read token; with kBoth it would need
// kRead.
TEST(AuthTest, NeededByTokensMethodAndPath) {
  struct Case {
    const Tokens* t;
    const char* method;
    const char* path;
    Access want;
  } cases[] = {
      {&kOff, "DELETE", "/api/agents/a", Access::kOpen},
      {&kOff, "GET", "/metrics", Access::kOpen},
      {&kAdminOnly, "DELETE", "/api/agents/a", Access::kAdmin},
      {&kAdminOnly, "PUT", "/api/config", Access::kAdmin},
      {&kAdminOnly, "POST", "/api/agents/a/icon", Access::kAdmin},
      {&kAdminOnly, "GET", "/api/agents", Access::kOpen},
      {&kAdminOnly, "GET", "/ws", Access::kOpen},
      {&kAdminOnly, "delete", "/api/agents/a", Access::kOpen},  // methods are case-sensitive
      {&kAdminOnly, "PUT", "/index.html", Access::kOpen},
      {&kBoth, "GET", "/api/agents", Access::kRead},
      {&kBoth, "HEAD", "/api/config", Access::kRead},
      {&kBoth, "GET", "/ws", Access::kRead},
      {&kBoth, "GET", "/metrics", Access::kRead},
      {&kBoth, "PUT", "/api/agents/a/config", Access::kAdmin},
      {&kBoth, "GET", "/", Access::kOpen},
      {&kBoth, "GET", "/app.js", Access::kOpen},
      {&kBoth, "GET", "/apiary", Access::kOpen},
      {&kBoth, "GET", "/metrics/x", Access::kOpen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Needed(*c.t, c.method, c.path), c.want) << c.method << " " << c.path;
  }
}

TEST(AuthTest, IdentifyAndAllowed) {
  EXPECT_EQ(Identify(kBoth, ""), Credential::kNone);
  EXPECT_EQ(Identify(kBoth, "admin-token-0123456789"), Credential::kAdmin);
  EXPECT_EQ(Identify(kBoth, "read-token-0123456789"), Credential::kRead);
  EXPECT_EQ(Identify(kBoth, "admin-token-0123456780"), Credential::kWrong);  // right length
  // One character too many, then a bare prefix: neither may pass for the whole token.
  EXPECT_EQ(Identify(kBoth, "admin-token-01234567890"), Credential::kWrong);
  EXPECT_EQ(Identify(kBoth, "admin-token"), Credential::kWrong);
  // With no read token configured, Identify skips that comparison and the token is simply wrong.
  EXPECT_EQ(Identify(kAdminOnly, "read-token-0123456789"), Credential::kWrong);

  EXPECT_TRUE(Allowed(Access::kOpen, Credential::kNone));
  // An open path accepts even a wrong token, since the credential is not looked at.
  EXPECT_TRUE(Allowed(Access::kOpen, Credential::kWrong));
  EXPECT_TRUE(Allowed(Access::kRead, Credential::kRead));
  EXPECT_TRUE(Allowed(Access::kRead, Credential::kAdmin));
  EXPECT_FALSE(Allowed(Access::kRead, Credential::kNone));
  EXPECT_FALSE(Allowed(Access::kRead, Credential::kWrong));
  EXPECT_TRUE(Allowed(Access::kAdmin, Credential::kAdmin));
  EXPECT_FALSE(Allowed(Access::kAdmin, Credential::kRead));
}

TEST(AuthTest, ConstantTimeEquals) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcabc"));  // a repeat of the shorter one
  EXPECT_FALSE(ConstantTimeEquals("abcabc", "abc"));
  // An empty second argument must not reach the modulo by its size; each byte is compared with 0
  // instead.
  EXPECT_FALSE(ConstantTimeEquals("abc", ""));
  // Here the loop has nothing to visit, so the result rests on the lengths alone.
  EXPECT_FALSE(ConstantTimeEquals("", "abc"));
}

TEST(AuthTest, BearerAndSubprotocolTokens) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("bearer   abc  "), "abc");
  EXPECT_EQ(BearerToken("BEARER\tabc"), "abc");
  EXPECT_EQ(BearerToken("Basic abc"), std::nullopt);
  EXPECT_EQ(BearerToken("Bearer"), std::nullopt);
  EXPECT_EQ(BearerToken("Bearer "), std::nullopt);
  // The character right after the scheme is "a", neither a space nor a tab.
  EXPECT_EQ(BearerToken("Bearerabc"), std::nullopt);

  // "read-token-0123456789" in base64url, with and without padding.
  EXPECT_EQ(SubprotocolToken("tallowmarch, bearer.cmVhZC10b2tlbi0wMTIzNDU2Nzg5"),
            "read-token-0123456789");
  // The token may come before or after the protocol name, with or without a space.
  EXPECT_EQ(SubprotocolToken("bearer.cmVhZC10b2tlbi0wMTIzNDU2Nzg5,tallowmarch"),
            "read-token-0123456789");
  // Each "_" counts as 63: "YT4_" decodes to 0x61 0x3E 0x3F and "fvv_" to 0x7E 0xFB 0xFF, so bytes
  // outside ASCII come through as well.
  EXPECT_EQ(SubprotocolToken("bearer.YT4_fvv_"), "a>?~\xfb\xff");  // the URL-safe alphabet
  EXPECT_EQ(SubprotocolToken("bearer.+/8="), std::nullopt);  // the standard alphabet is not it
  EXPECT_EQ(SubprotocolToken("tallowmarch"), std::nullopt);
  EXPECT_EQ(SubprotocolToken(""), std::nullopt);
  // The space is outside the alphabet and refuses the whole token; the part decoded before it is
  // dropped.
  EXPECT_EQ(SubprotocolToken("bearer.not base64!"), std::nullopt);
}

}  // namespace
}  // namespace tallowmarch::auth
