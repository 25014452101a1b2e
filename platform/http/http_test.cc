#include "platform/http/http.h"

#include <gtest/gtest.h>

#include "platform/http/http_internal.h"
#include "platform/http/server.h"

namespace tallowmarch::http {
namespace {

TEST(ReplyTest, HelpersFollowTheReplyConventions) {
  Response j = JSONReply(R"({"a":1})");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.HeaderValue("content-type"), "application/json");
  // The helper ends the body with a line feed that the caller did not pass; ErrorReply below does
  // the same.
  EXPECT_EQ(j.body, "{\"a\":1}\n");

  Response e = ErrorReply(400, "invalid path");
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(e.HeaderValue("X-Content-Type-Options"), "nosniff");
  // HeaderValue yields an optional, so this asserts that the header is absent, not that it is
  // empty.
  EXPECT_FALSE(e.HeaderValue("Content-Length"));
  EXPECT_EQ(e.body, "invalid path\n");

  Response n = NoContent();
  EXPECT_EQ(n.status, 204);
  EXPECT_TRUE(n.body.empty());
  EXPECT_TRUE(n.headers.empty());

  // Names compare without regard to case and a second set replaces the first: the list stays at
  // one entry and its value goes from 1 to 2.
  n.SetHeader("X-A", "1");
  n.SetHeader("x-a", "2");
  ASSERT_EQ(n.headers.size(), 1u);
  EXPECT_EQ(n.HeaderValue("X-A"), "2");
}

// Takes the path already decoded and joins the target without escaping, so the target is not in
// wire form for a path with blanks. It is built from r because the parameters have been moved from
// by then.
Request requestFor(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

Handler named(std::string name) {
  // The label is captured by copy, since the handler is stored in the mux and runs after this call
  // has returned.
  return [name](const Request&) {
    Response r;
    r.body = name;
    return r;
  };
}

// Which handler ran, "301 <Location>" for a redirect, or "<status> <body>" otherwise.
std::string outcome(const Mux& mux, const Request& req) {
  Mux::Match m = mux.Route(req);
  if (m.handler) return (*m.handler)(req).body;
  if (m.upgrade) return "upgrade";
  if (!m.reply) return "nothing";
  // A redirect without a Location shows up as "301 ?" in the failed comparison.
  if (m.reply->status == 301) return "301 " + m.reply->HeaderValue("Location").value_or("?");
  return std::to_string(m.reply->status) + " " + m.reply->body;
}

class MuxTest : public ::testing::Test {
 protected:
  // Registers no "/" pattern, so a test can choose between a catch-all and the 404. GoogleTest
  // builds a new fixture for each test, so routes do not carry over.
  void addAPI() {
    mux_.Handle("/metrics", named("metrics\n"));
    mux_.Handle("/api/agents", named("agents\n"));
    mux_.Handle("/api/agents/", named("dispatcher\n"));
    mux_.Handle("/api/config", named("config\n"));
  }
  Mux mux_;
};

// A pattern ending in a slash covers the paths below it, and one without matches only itself. So
// /api/agents/a/b/config goes to "/api/agents/", while /metrics/ and /api/agentsx fit nothing but
// "/".
TEST_F(MuxTest, LongestPatternWinsAndMethodPlaysNoPart) {
  addAPI();
  mux_.Handle("/", named("dashboard\n"));
  struct Case {
    std::string method, path, query, want;
  } cases[] = {
      {"GET", "/api/agents", "", "agents\n"},
      {"DELETE", "/api/agents", "x=1", "agents\n"},
      {"GET", "/api/agents/", "", "dispatcher\n"},
      {"PUT", "/api/agents/a/b/config", "", "dispatcher\n"},
      {"GET", "/api/agentsx", "", "dashboard\n"},
      {"GET", "/metrics", "", "metrics\n"},
      {"GET", "/metrics/", "", "dashboard\n"},
      {"GET", "/api/config/x", "", "dashboard\n"},
      {"GET", "/", "", "dashboard\n"},
      {"get", "/app.js", "", "dashboard\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(mux_, requestFor(c.method, c.path, c.query)), c.want)
        << c.method << " " << c.path;
  }
}

TEST_F(MuxTest, NoMatchIsThePlain404) {
  addAPI();
  // These paths fell to "/" in the previous test; without that pattern they get the 404.
  for (std::string path : {"/", "/metrics/", "/api/config/x", "/api/agentsx"}) {
    Mux::Match m = mux_.Route(requestFor("GET", path));
    ASSERT_TRUE(m.reply) << path;
    EXPECT_EQ(m.reply->status, 404) << path;
    EXPECT_EQ(m.reply->body, "404 page not found\n");
    EXPECT_EQ(m.reply->HeaderValue("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(m.reply->HeaderValue("X-Content-Type-Options"), "nosniff");
  }
}

// The redirect depends on the form of the path, not on a route being there:
// /api/./agents/../config/ drops "." and steps back over "agents", giving /api/config/, which no
// pattern here covers. A ".." at the root is dropped.
TEST_F(MuxTest, UncleanPathsRedirectKeepingSlashAndQuery) {
  addAPI();
  struct Case {
    std::string path, query, want;
  } cases[] = {
      {"/api//agents", "", "301 /api/agents"},
      {"/api/agents//", "", "301 /api/agents/"},
      {"//api/agents/x//config", "a=1&b=%20", "301 /api/agents/x/config?a=1&b=%20"},
      {"/api/./agents/../config/", "q", "301 /api/config/?q"},
      {"/..", "", "301 /"},
      {"/api/../../metrics", "", "301 /metrics"},
      {"/a b//ü?", "", "301 /a%20b/%C3%BC%3F"},  // the decoded path is escaped again
      {"/api/agents", "", "agents\n"},           // clean: no redirect
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(mux_, requestFor("GET", c.path, c.query)), c.want) << c.path;
  }
  // No handler runs for a redirect, whatever the method; GET gets a small HTML body.
  Mux::Match post = mux_.Route(requestFor("POST", "/api//agents"));
  ASSERT_TRUE(post.reply);
  EXPECT_EQ(post.reply->status, 301);
  EXPECT_TRUE(post.reply->body.empty());
  Mux::Match get = mux_.Route(requestFor("GET", "/api//agents"));
  ASSERT_TRUE(get.reply);
  EXPECT_EQ(get.reply->body, "<a href=\"/api/agents\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.reply->HeaderValue("Content-Type"), "text/html; charset=utf-8");
}

// /sub has only the subtree pattern, so the mux adds the slash and keeps the query. /both has its
// own exact pattern, which takes the request without a redirect.
TEST_F(MuxTest, SubtreeRootWithoutSlashRedirectsOnlyWhenNoExactRoute) {
  mux_.Handle("/sub/", named("sub\n"));
  mux_.Handle("/both", named("both exact\n"));
  mux_.Handle("/both/", named("both subtree\n"));
  EXPECT_EQ(outcome(mux_, requestFor("GET", "/sub", "x=1")), "301 /sub/?x=1");
  EXPECT_EQ(outcome(mux_, requestFor("GET", "/sub/deeper")), "sub\n");
  EXPECT_EQ(outcome(mux_, requestFor("GET", "/both")), "both exact\n");
  EXPECT_EQ(outcome(mux_, requestFor("GET", "/both/")), "both subtree\n");
}

// The first usable pair wins, so a gives 1 and not 2. Names are decoded too: sp%61ce is found as
// space. A name without "=" is present with an empty value, unlike the missing d, and letter case
// counts.
TEST(QueryValueTest, FormRules) {
  Request r;
  r.rawQuery = "a=1&b=x+y%21&a=2&c&bad=%zz&bad=ok&from=&sp%61ce=%C3%A9";
  EXPECT_EQ(r.QueryValue("a"), "1");
  EXPECT_EQ(r.QueryValue("b"), "x y!");
  EXPECT_EQ(r.QueryValue("c"), "");
  EXPECT_EQ(r.QueryValue("from"), "");
  EXPECT_EQ(r.QueryValue("bad"), "ok");  // a pair with a broken escape is skipped
  EXPECT_EQ(r.QueryValue("space"), "é");
  EXPECT_FALSE(r.QueryValue("d"));
  EXPECT_FALSE(r.QueryValue("A"));
}

// An absolute target loses its scheme and host, and an empty path becomes "/". Once decoded, %2F
// cannot be told from a real separator: /a%2Fb yields /a/b.
TEST(ParseTargetTest, DecodesPathAndKeepsQueryRaw) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query;
  } cases[] = {
      {"/api/agents/h%C3%B4te%20un/config?x=a+b", true, "/api/agents/hôte un/config", "x=a+b"},
      {"/x?a=1|2&b={\"c\"}", true, "/x", "a=1|2&b={\"c\"}"},  // refused by strict parsers
      {"/a|b^c", true, "/a|b^c", ""},
      {"/a%2Fb", true, "/a/b", ""},
      {"/?", true, "/", ""},
      {"http://host:8080/p%20q?r=s", true, "/p q", "r=s"},
      {"http://host", true, "/", ""},
      {"/a%zz", false, "", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    EXPECT_EQ(internal::ParseTarget(c.target, &path, &query), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(HTTPDateTest, ReadsTheThreeFormsAndWritesTheFixedOne) {
  // 9075 days of 86400 seconds plus 31777 seconds, which is 8 h 49 min 37 s.
  const int64_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(internal::FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(internal::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  EXPECT_EQ(internal::ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), t);
  EXPECT_EQ(internal::ParseHTTPDate("Sun Nov  6 08:49:37 1994"), t);
  // Refused in turn: an empty string, no date at all, a missing zone, day 32, and text after a
  // complete date.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37",
                          "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    EXPECT_FALSE(internal::ParseHTTPDate(bad)) << bad;
  }
}

}  // namespace
}  // namespace tallowmarch::http

namespace tallowmarch::http {
namespace {

TEST(HeadEndTest, FindsTheBlankLineHoweverTheBytesArrive) {
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
  EXPECT_EQ(internal::HeadEnd(head), head.size() - 4);
  EXPECT_EQ(internal::HeadEnd("GET / HTTP/1.1\r\nHost: x\r\n\r"), 0u);
  // The blank line straddles what an earlier call searched (which found no end).
  for (size_t searched = 0; searched < head.size() - 4; ++searched) {
    EXPECT_EQ(internal::HeadEnd(head, searched), head.size() - 4) << searched;
  }
}

TEST(CheckHeadTest, RefusesWhatAProxyCouldReadOtherwise) {
  struct Case {
    std::string name;
    std::string head;  // the request line and fields; the blank line is added
    std::string want;  // "400 <why>", or the framing: "none", "chunked", "length <n>"
  } cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: x", "none"},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0", "none"},
      {"folded value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2", "400 folded header line"},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\t2", "400 folded header line"},
      {"folded on HTTP/1.0", "GET / HTTP/1.0\r\nX-A: 1\r\n 2", "400 folded header line"},
      {"no Host", "GET / HTTP/1.1\r\nAccept: */*", "400 missing Host"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHOST: a", "400 repeated Host"},
      {"later 1.x reads as 1.1", "GET / HTTP/1.2", "400 missing Host"},
      {"two Hosts on HTTP/1.0 are its own affair", "GET / HTTP/1.0\r\nHost: a\r\nHost: b", "none"},
      {"Transfer-Encoding on HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked",
       "400 Transfer-Encoding on HTTP/1.0"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked", "chunked"},
      {"codings before chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked",
       "chunked"},
      {"chunked over two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       "chunked"},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip",
       "400 Transfer-Encoding without a final chunked"},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked",
       "400 Transfer-Encoding without a final chunked"},
      {"no chunked at all", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip",
       "400 Transfer-Encoding without a final chunked"},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked",
       "400 both Content-Length and Transfer-Encoding"},
      {"length", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 12", "length 12"},
      {"equal lengths", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\nContent-Length: 3",
       "length 3"},
      {"lengths that differ", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4",
       "400 invalid Content-Length"},
      {"a length that is no number", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: +3",
       "400 invalid Content-Length"},
  };
  for (const Case& tc : cases) {
    internal::HeadFraming f = internal::CheckHead(tc.head + "\r\n\r\n");
    std::string got = !f.refusal.empty() ? "400 " + std::string(f.refusal)
                      : f.chunked        ? "chunked"
                      : f.length         ? "length " + std::to_string(*f.length)
                                         : "none";
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace tallowmarch::http
