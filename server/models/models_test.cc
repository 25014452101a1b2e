/*
 * Pins how DecodeReport sorts a raw payload into the outcomes named here: a usable report, invalid
 * text, no host name, or a host name that cannot be addressed. A table pairs payloads with
 * outcomes, and a loop checks each one; the exact reason texts are compared at the end.
 */
#include "server/models/models.h"

#include <gtest/gtest.h>

#include <string>

namespace tallowmarch::models {
namespace {

using Outcome = DecodedReport::Outcome;

TEST(DecodeReportTest, SortsPayloads) {
  struct Case {
    std::string payload;
    Outcome want;
    std::string hostname;  // for kReport
  };
  // A slash anywhere makes a name unaddressable, and so does a name that is exactly "." or "..".
  // Longer names with dots, such as "..." and ".hidden", pass, and so does a backslash. One
  // wrong-kind member (memory_used 1.5) makes the whole payload invalid.
  const Case cases[] = {
      {R"({"hostname":"nas","cpu_percent":1.5})", Outcome::kReport, "nas"},
      {R"({"HOSTNAME":"caps"})", Outcome::kReport, "caps"},
      // Every name a percent-encoded path segment can carry stays accepted.
      {R"({"hostname":"a b%c?d#e"})", Outcome::kReport, "a b%c?d#e"},
      {R"({"hostname":"<b>&amp;"})", Outcome::kReport, "<b>&amp;"},
      {R"({"hostname":"h\u00f4te"})", Outcome::kReport, "h\u00f4te"},
      {R"({"hostname":"..."})", Outcome::kReport, "..."},
      {R"({"hostname":".hidden"})", Outcome::kReport, ".hidden"},
      {R"({"hostname":"a\\b"})", Outcome::kReport, "a\\b"},
      {"", Outcome::kInvalid, ""},
      {"not json", Outcome::kInvalid, ""},
      {R"({"hostname":"a"} {"hostname":"b"})", Outcome::kInvalid, ""},
      {R"({"hostname":"a","memory_used":1.5})", Outcome::kInvalid, ""},
      {"null", Outcome::kNoHostname, ""},
      {"{}", Outcome::kNoHostname, ""},
      {R"({"hostname":""})", Outcome::kNoHostname, ""},
      {R"({"hostname":null})", Outcome::kNoHostname, ""},
      {R"({"hostname":"a/b"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"/"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"a/"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"./x"})", Outcome::kUnaddressable, ""},
      {R"({"hostname":"."})", Outcome::kUnaddressable, ""},
      {R"({"hostname":".."})", Outcome::kUnaddressable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    DecodedReport d = DecodeReport(c.payload);
    EXPECT_EQ(d.outcome, c.want);
    if (c.want == Outcome::kReport) {
      EXPECT_EQ(d.report.Hostname, c.hostname);
    }
    // No reason is required when the host name is merely absent.
    if (c.want == Outcome::kInvalid || c.want == Outcome::kUnaddressable) {
      EXPECT_FALSE(d.reason.empty());
    }
  }
  EXPECT_EQ(DecodeReport(R"({"hostname":"a/b"})").reason, "the host name holds \"/\"");
  EXPECT_EQ(DecodeReport(R"({"hostname":".."})").reason, "the host name is \".\" or \"..\"");
}

}  // namespace
}  // namespace tallowmarch::models
