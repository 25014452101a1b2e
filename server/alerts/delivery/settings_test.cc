// Validate, Mask, MergeSecrets and the scrubbing of details: no secret ever leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/delivery/delivery_internal.h"

namespace tallowmarch::delivery {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One valid channel of every kind, with the secrets it holds.
struct Sample {
  std::string kind;
  std::string settings;
  std::vector<std::string> secrets;
};

std::vector<Sample> samples() {
  return {
      {"webhook",
       R"({"url":"https://hooks.example/in/SECRET1?sig=SECRET2"})",
       {"SECRET1", "SECRET2"}},
      {"ntfy",
       R"({"url":"https://user:SECRET3@ntfy.example/topic?auth=SECRET4","token":"tk_SECRET5","priority":4})",
       {"SECRET3", "SECRET4", "SECRET5", "topic"}},
      {"gotify", R"({"url":"https://gotify.example","token":"ASECRET6"})", {"SECRET6"}},
      {"discord",
       R"({"url":"https://discord.com/api/webhooks/1/SECRET7"})",
       {"SECRET7", "webhooks/1"}},
      {"slack",
       R"({"url":"https://hooks.slack.com/services/T/B/SECRET8"})",
       {"SECRET8", "services"}},
      {"telegram", R"({"token":"12345:SECRET9","chat_id":"@ops"})", {"SECRET9", "12345"}},
      {"email",
       R"({"host":"smtp.example","port":587,"security":"starttls","username":"me",)"
       R"("password":"SECRET10","from":"a@example.org","to":["b@example.org"]})",
       {"SECRET10"}},
  };
}

TEST(KindsTest, FixedOrder) {
  std::vector<std::string> got(Kinds().begin(), Kinds().end());
  EXPECT_EQ(got, (std::vector<std::string>{"webhook", "ntfy", "gotify", "discord", "slack",
                                           "telegram", "email"}));
}

TEST(ValidateTest, SamplesAreValid) {
  for (const Sample& s : samples()) {
    Status st = Validate(s.kind, s.settings);
    EXPECT_TRUE(st.ok()) << s.kind << ": " << st.error().message();
  }
}

TEST(ValidateTest, ErrorsNameTheMemberNeverTheValue) {
  struct Case {
    std::string kind;
    std::string settings;
    std::string want;  // part of the error
  };
  std::vector<Case> cases = {
      {"pager", "{}", "unknown channel kind \"pager\""},
      {"webhook", "not json SECRET", "invalid JSON"},
      {"webhook", "[1]", "must be a JSON object"},
      {"webhook", "{}", "missing member \"url\""},
      {"webhook", R"({"url":"ftp://h/SECRET"})", "member \"url\": must be an http"},
      {"webhook", R"({"url":"https://h/x","url":"https://h/SECRET"})", "given twice"},
      {"webhook", R"({"url":"https://h/x","tokne":"SECRET"})", "unknown member \"tokne\""},
      {"ntfy", R"({"url":"https://h/t","priority":9})", "member \"priority\": must be an integer"},
      {"ntfy", R"({"url":"https://h/t","token":"a\nSECRET"})", "member \"token\""},
      {"gotify", R"({"url":"https://h"})", "missing member \"token\""},
      {"telegram", R"({"token":"SECRET/../x","chat_id":1})", "member \"token\""},
      {"telegram", R"({"token":"1:SECRET"})", "missing member \"chat_id\""},
      {"telegram", R"({"token":"1:SECRET","chat_id":true})", "member \"chat_id\""},
      {"email", R"({"host":"h","from":"a@b","to":[]})", "member \"to\""},
      {"email", R"({"host":"h","from":"a@b\r\nBcc: x@SECRET","to":["c@d"]})", "member \"from\""},
      {"email", R"({"host":"h/SECRET","from":"a@b","to":["c@d"]})", "member \"host\""},
      {"email", R"({"host":"h","from":"a@b","to":["c@d"],"security":"ssl"})",
       "member \"security\""},
      {"email", R"({"host":"h","from":"a@b","to":["c@d"],"password":"SECRET"})",
       "member \"username\""},
      {"email",
       R"({"host":"h","from":"a@b","to":["c@d"],"username":"u","password":"SECRET","security":"none"})",
       "member \"password\": needs security"},
      {"email", R"({"host":"h","from":"a@b","to":["c@d"],"ca_file":"rel/SECRET"})",
       "member \"ca_file\""},
      {"email", R"({"host":"h","port":0,"from":"a@b","to":["c@d"]})", "member \"port\""},
  };
  for (const Case& c : cases) {
    Status st = Validate(c.kind, c.settings);
    ASSERT_FALSE(st.ok()) << c.kind << " " << c.settings;
    EXPECT_THAT(st.error().message(), HasSubstr(c.want)) << c.settings;
    EXPECT_THAT(st.error().message(), Not(HasSubstr("SECRET"))) << c.settings;
  }
}

TEST(ValidateTest, OptionalMembersMayBeNullOrEmpty) {
  EXPECT_TRUE(Validate("ntfy", R"({"url":"http://h/t","token":"","priority":null})").ok());
  EXPECT_TRUE(Validate("email", R"({"host":"::1","from":"a@b","to":["c@d"],"password":""})").ok());
}

TEST(MaskTest, NeverShowsASecret) {
  for (const Sample& s : samples()) {
    std::string masked = Mask(s.kind, s.settings);
    EXPECT_TRUE(json::Parse(masked, json::ParseMode::kWhole).ok()) << masked;
    for (const std::string& secret : s.secrets) {
      EXPECT_THAT(masked, Not(HasSubstr(secret))) << s.kind << ": " << masked;
    }
    EXPECT_THAT(masked, HasSubstr(std::string(kMasked))) << s.kind;
  }
}

TEST(MaskTest, KeepsWhatIsNotSecret) {
  EXPECT_EQ(Mask("webhook", R"({"url":"https://hooks.example:8443/in/abc?x=1"})"),
            R"({"url":"https://hooks.example:8443/********"})");
  EXPECT_EQ(Mask("ntfy", R"({"url":"https://ntfy.example/topic","token":"tk","priority":4})"),
            R"({"url":"https://ntfy.example/********","token":"********","priority":4})");
  EXPECT_EQ(Mask("ntfy", R"({"url":"https://u:p4ss@ntfy.example/t"})"),
            R"({"url":"https://ntfy.example/********"})");
  // A server's URL keeps its path; a password in it and its query are hidden.
  EXPECT_EQ(Mask("gotify", R"({"url":"https://gotify.example/base","token":"A"})"),
            R"({"url":"https://gotify.example/base","token":"********"})");
  EXPECT_EQ(Mask("gotify", R"({"url":"https://u:p4ss@gotify.example/base?token=x","token":"A"})"),
            R"({"url":"https://u:********@gotify.example/base?********","token":"********"})");
  EXPECT_EQ(Mask("telegram", R"({"token":"1:abc","chat_id":-5})"),
            R"({"token":"********","chat_id":-5})");
  EXPECT_EQ(
      Mask("email", R"({"host":"h","username":"me","password":"pw","from":"a@b","to":["c@d"]})"),
      R"({"host":"h","username":"me","password":"********","from":"a@b","to":["c@d"]})");
}

TEST(MaskTest, OddInputStillHidesSecrets) {
  // Unknown members, repeats, wrong kinds: nothing in clear, never a failure.
  EXPECT_EQ(Mask("gotify", R"({"url":"https://g","token":"A1","token":"A2","extra":"A3"})"),
            R"({"url":"https://g","token":"********"})");
  EXPECT_EQ(Mask("gotify", R"({"token":["A1"]})"), R"({"token":"********"})");
  EXPECT_EQ(Mask("webhook", R"({"url":"not a url SECRET"})"), R"({"url":"********"})");
  EXPECT_EQ(Mask("webhook", "SECRET"), "{}");
  EXPECT_EQ(Mask("pager", R"({"token":"SECRET"})"), "{}");
  // An unset secret shows as unset.
  EXPECT_EQ(Mask("ntfy", R"({"url":"https://n/t","token":""})"),
            R"({"url":"https://n/********","token":""})");
}

TEST(MergeSecretsTest, MaskedOrAbsentSecretsKeepTheStoredValue) {
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.kind);
    // The masked form sent back as it came.
    Result<std::string> merged = MergeSecrets(s.kind, Mask(s.kind, s.settings), s.settings);
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    EXPECT_TRUE(Validate(s.kind, merged.value()).ok()) << merged.value();
    EXPECT_EQ(Mask(s.kind, merged.value()), Mask(s.kind, s.settings));
    for (const std::string& secret : s.secrets) {
      EXPECT_THAT(merged.value(), HasSubstr(secret));
    }
  }
  // Absent secrets are kept, other members change.
  Result<std::string> m = MergeSecrets("gotify", R"({"url":"https://new.example","priority":2})",
                                       R"({"url":"https://old.example","token":"Atok"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value(), R"({"url":"https://new.example","priority":2,"token":"Atok"})");
}

TEST(MergeSecretsTest, NewValuesAndErrors) {
  const std::string stored = R"({"url":"https://hooks.example/in/OLD"})";
  Result<std::string> m =
      MergeSecrets("webhook", R"({"url":"https://hooks.example/in/NEW"})", stored);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value(), R"({"url":"https://hooks.example/in/NEW"})");
  // A masked form of another URL would send to a wrong place: refused.
  m = MergeSecrets("webhook", R"({"url":"https://other.example/********"})", stored);
  ASSERT_FALSE(m.ok());
  EXPECT_THAT(m.error().message(), HasSubstr("member \"url\""));
  EXPECT_THAT(m.error().message(), Not(HasSubstr("OLD")));
  // An emptied optional secret is removed.
  m = MergeSecrets("ntfy", R"({"url":"https://n/t","token":""})",
                   R"({"url":"https://n/t","token":"tk"})");
  ASSERT_TRUE(m.ok());
  EXPECT_THAT(m.value(), Not(HasSubstr("tk")));
  // null counts as absent.
  m = MergeSecrets("gotify", R"({"url":"https://g","token":null})",
                   R"({"url":"https://g","token":"Atok"})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value(), R"({"url":"https://g","token":"Atok"})");
  EXPECT_FALSE(MergeSecrets("webhook", "[]", stored).ok());
  EXPECT_FALSE(MergeSecrets("pager", "{}", stored).ok());
}

TEST(ScrubTest, SecretsAndURLPartsGo) {
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string want;
  };
  std::vector<Case> cases = {
      {"Could not resolve host: hooks.example", {}, "Could not resolve host: hooks.example"},
      {"bad https://user:pw@hooks.example:8443/in/abc?x=1 here",
       {},
       "bad https://hooks.example:8443/... here"},
      {"token tk_123456 refused", {"tk_123456"}, "token ******** refused"},
      {"'smtp://mail.example' said no", {}, "'smtp://mail.example' said no"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrub(c.in, c.secrets), c.want);
  EXPECT_LE(Scrub(std::string(1000, 'x'), {}).size(), 300u);
}

TEST(BuildRequestTest, EmailMessage) {
  Channel ch;
  ch.kind = "email";
  ch.settingsJSON = R"({"host":"::1","from":"alerts@example.org",)"
                    R"("to":["a@example.org","b@example.org"],"security":"tls"})";
  Message m;
  m.title = "nas: disk 97% — ünïcode";
  m.body = "line one\nline two";
  m.at = 1767225600;
  Result<Request> r = BuildRequest(ch, m, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Request& req = r.value();
  EXPECT_TRUE(req.smtp);
  EXPECT_EQ(req.url, "smtps://[::1]:465");
  EXPECT_FALSE(req.requireTLS);
  EXPECT_EQ(req.mailFrom, "<alerts@example.org>");
  EXPECT_EQ(req.rcpt, (std::vector<std::string>{"<a@example.org>", "<b@example.org>"}));
  EXPECT_THAT(req.body, HasSubstr("Date: Thu, 01 Jan 2026 00:00:00 +0000\r\n"));
  EXPECT_THAT(req.body, HasSubstr("To: a@example.org, b@example.org\r\n"));
  EXPECT_THAT(req.body, HasSubstr("Subject: =?UTF-8?B?"));
  EXPECT_THAT(req.body, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
}

}  // namespace
}  // namespace tallowmarch::delivery
