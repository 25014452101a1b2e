/*
 * Exercises the static file handler on a small tree in a fresh temporary directory, mostly through
 * a real server on the loopback address. The fixture builds the tree, mounts the handler on a mux
 * and starts a server for each test; get fetches one reply, and the tests compare its status,
 * headers and body. Some checks call the handler directly, which leaves out the mux and the
 * server. The final test stands outside the fixture because it must replace a file between the
 * handler's return and the sending of the body.
 */
#include "platform/http/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/runtime/runtime.h"

namespace tallowmarch::http {
namespace {

namespace fs = std::filesystem;
using testing::Connection;
using testing::Reply;

// NoRequestLeavesTheDirectory searches replies for "top secret", so the two must change together.
constexpr const char* kSecret = "top secret, outside the served directory\n";

// A fixture tree:
//   <tmp>/secret.txt           must never be served
//   <tmp>/root/                the served directory
//     a.txt, digits.txt, big.bin (300 KiB), noext-html, noext-bin
//     sub/index.html
//     list/ with names that need escaping, a sub-directory and a link to one
class StaticFilesTest : public ::testing::Test {
 protected:
  // If an ASSERT fails here, gtest skips the test body but still runs TearDown, which therefore
  // has to cope with a server that was never started.
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tm-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "list" / "dir2");
    write(base_ / "secret.txt", kSecret);
    write(root_ / "a.txt", "hello, world\n");
    write(root_ / "digits.txt", "0123456789");
    // With no extension the type must come from the content, and the newline and blank make the
    // sniffing look past leading white space.
    write(root_ / "noext-html", "\n <HTML><body>hi</body></HTML>");
    // The length is given because the data contains NULs, at which a plain C string would end. The
    // literal is split because "\x7fE" would be read as one longer hex escape.
    write(root_ / "noext-bin", std::string("\x7f"
                                           "ELF\x02\x01\x01\0\0\0",
                                           10));
    write(root_ / "sub" / "index.html", "<p>sub</p>\n");
    // The names cover byte order (a capital and a leading dot), HTML and URL escaping (markup
    // characters, quotes, a blank, non-ASCII bytes) and a colon that could pass for a URL scheme.
    for (std::string name : {"b.txt", "a<b&c.txt", "with blank.txt", "\xc3\xa9t\xc3\xa9.txt", "Z",
                             ".hidden", "x:y", "say\"hi\""}) {
      write(root_ / "list" / name, "x");
    }
    // The target is relative to the link's own directory, so it means list/dir2.
    fs::create_directory_symlink("dir2", root_ / "list" / "link2");
    big_.resize(300 * 1024);
    // The letters repeat every 26 bytes but shift by one at each new block of 1000, so data from a
    // wrong offset shows up: byte 0 is 'a', byte 65536 is 'v'.
    for (size_t i = 0; i < big_.size(); ++i)
      big_[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    write(root_ / "big.bin", big_);

    mux_.Handle("/", StaticFiles(root_.string()));
    rt_ = std::make_unique<Runtime>(2, 2);
    // Port 0 lets the system pick a free one, so parallel runs do not collide; get asks the server
    // which it was.
    auto s = Server::Start(*rt_, "127.0.0.1:0", mux_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }
  void TearDown() override {
    // The server runs on the runtime, so it has to go first.
    server_.reset();
    rt_.reset();
    std::error_code ec;
    // UnreadableEntriesAre403 takes these permissions away. The error_code overloads keep a failed
    // clean-up from throwing.
    fs::permissions(root_ / "a.txt", fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  static void write(const fs::path& p, const std::string& data) {
    // The stream closes on return, so the data is in the file before any request reads it.
    std::ofstream out(p, std::ios::binary);
    out << data;
  }

  // A failed fetch is recorded and yields an empty Reply, so the test carries on and its own
  // checks fail as well instead of crashing.
  Reply get(const std::string& target, const std::vector<Header>& headers = {},
            const std::string& method = "GET") {
    auto r = testing::Fetch(server_->port(), method, target, headers);
    EXPECT_TRUE(r.ok()) << target << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? r.value() : Reply{};
  }

  // Members are destroyed in reverse order, so even without TearDown the server would go before
  // the runtime and the mux.
  fs::path base_, root_;
  std::string big_;
  Mux mux_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<Server> server_;
};

TEST_F(StaticFilesTest, RelativeRedirectsKeepTheQuery) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/sub/index.html", "./"}, {"/sub/index.html?x=1&y", "./?x=1&y"},
      {"/index.html", "./"},     {"/sub", "sub/"},
      {"/sub?v=2", "sub/?v=2"},  {"/list/dir2", "dir2/"},
      {"/a.txt/", "../a.txt"},   {"/a.txt/?q=%20", "../a.txt?q=%20"},
  };
  // The root has no index.html, yet "/index.html" is redirected: that rule looks at the path
  // alone. The "%20" in a query must come back undecoded.
  for (const Case& c : cases) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.HeaderValue("Location"), c.location) << c.target;
  }
}

TEST_F(StaticFilesTest, DirectoryServesIndexOrAListing) {
  Reply index = get("/sub/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<p>sub</p>\n");
  EXPECT_EQ(index.HeaderValue("Content-Type"), "text/html; charset=utf-8");

  Reply list = get("/list/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  // Byte order; directories (also through a link) with "/"; text escaped for HTML, the
  // target for a URL path and then for the attribute; "./" before a name with a colon.
  EXPECT_EQ(list.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"Z\">Z</a>\n"
            "<a href=\"a%3Cb&amp;c.txt\">a&lt;b&amp;c.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"dir2/\">dir2/</a>\n"
            "<a href=\"link2/\">link2/</a>\n"
            "<a href=\"say%22hi%22\">say&#34;hi&#34;</a>\n"
            "<a href=\"with%20blank.txt\">with blank.txt</a>\n"
            "<a href=\"./x:y\">x:y</a>\n"
            "<a href=\"%C3%A9t%C3%A9.txt\">\xc3\xa9t\xc3\xa9.txt</a>\n"
            "</pre>\n");
  // Sending the server's own date back makes both times equal, which counts as unchanged. The 1994
  // date further down is older than the new directory, so the listing is sent again.
  auto lastModified = list.HeaderValue("Last-Modified");
  ASSERT_TRUE(lastModified);
  Reply again = get("/list/", {{"If-Modified-Since", *lastModified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(get("/list/", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 200);
}

TEST_F(StaticFilesTest, FilesCarryTypeDatesAndConditionalAnswers) {
  Reply a = get("/a.txt");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello, world\n");
  EXPECT_EQ(a.HeaderValue("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.HeaderValue("Accept-Ranges"), "bytes");
  // Twelve characters and the newline.
  EXPECT_EQ(a.HeaderValue("Content-Length"), "13");
  auto lastModified = a.HeaderValue("Last-Modified");
  ASSERT_TRUE(lastModified);

  Reply same = get("/a.txt", {{"If-Modified-Since", *lastModified}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // The 304 is returned before the file's type is worked out.
  EXPECT_FALSE(same.HeaderValue("Content-Type"));
  EXPECT_EQ(get("/a.txt", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 200);
  // A tag list takes precedence over the date, and no tag of ours can match it.
  EXPECT_EQ(
      get("/a.txt", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", *lastModified}}).status,
      200);
  // A star matches any file that exists, which for a GET means "not modified".
  EXPECT_EQ(get("/a.txt", {{"If-None-Match", "*"}}).status, 304);
  // The file was written after 1994, so the condition fails; with its own date, on the next line,
  // it holds.
  EXPECT_EQ(get("/a.txt", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 412);
  EXPECT_EQ(get("/a.txt", {{"If-Unmodified-Since", *lastModified}}).status, 200);

  Reply html = get("/noext-html");
  EXPECT_EQ(html.HeaderValue("Content-Type"), "text/html; charset=utf-8");
  Reply bin = get("/noext-bin");
  EXPECT_EQ(bin.HeaderValue("Content-Type"), "application/octet-stream");
  // All ten bytes arrive, so the NULs did not cut the body short.
  EXPECT_EQ(bin.body.size(), 10u);

  Reply big = get("/big.bin");  // streamed in several chunks
  EXPECT_EQ(big.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print 300 KiB twice.
  EXPECT_TRUE(big.body == big_) << "body of " << big.body.size() << " bytes differs";
}

TEST_F(StaticFilesTest, ByteRanges) {
  // Both ends are inclusive, so 2-4 is three bytes.
  Reply one = get("/digits.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.body, "234");
  EXPECT_EQ(one.HeaderValue("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(one.HeaderValue("Content-Length"), "3");

  struct Case {
    std::string range, body, contentRange;
  } singles[] = {
      {"bytes=-3", "789", "bytes 7-9/10"},
      {"bytes=8-", "89", "bytes 8-9/10"},
      {"bytes=5-100", "56789", "bytes 5-9/10"},
      {"bytes= 0-0 , 20-30", "0", "bytes 0-0/10"},  // the unsatisfiable part is dropped
  };
  // With ten bytes, "-3" starts at 10 - 3 = 7, and the end of "5-100" is cut to 9. Each case
  // leaves a single range, so the body is the bare data without multipart framing.
  for (const Case& c : singles) {
    Reply r = get("/digits.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.HeaderValue("Content-Range"), c.contentRange) << c.range;
  }

  // Two separate ranges with 4 bytes in total, under the file's 10, so they are sent as parts.
  Reply two = get("/digits.txt", {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(two.status, 206);
  std::string ctype = two.HeaderValue("Content-Type").value_or("");
  const std::string prefix = "multipart/byteranges; boundary=";
  // An ASSERT, because the boundary is cut out of this string next. It is random for each reply,
  // so the expected body has to be built from it.
  ASSERT_EQ(ctype.compare(0, prefix.size(), prefix), 0) << ctype;
  std::string b = ctype.substr(prefix.size());
  EXPECT_EQ(
      two.body,
      "--" + b +
          "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
          "\r\n--" + b +
          "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
          "\r\n--" + b + "--\r\n");
  // The length covers the delimiters and part headers as well as the four data bytes.
  EXPECT_EQ(two.HeaderValue("Content-Length"), std::to_string(two.body.size()));

  // A range that crosses the server's read chunks.
  Reply mid = get("/big.bin", {{"Range", "bytes=65530-200000"}});
  EXPECT_EQ(mid.status, 206);
  // The start lies six bytes before the 64 KiB mark. The end is inclusive, hence the + 1: 134471
  // bytes.
  EXPECT_TRUE(mid.body == big_.substr(65530, 200000 - 65530 + 1));

  // All three are well formed but select nothing: a start equal to the size, a suffix of zero
  // bytes, and two ranges past the end. That is why the reply states the size.
  for (std::string bad : {"bytes=10-", "bytes=-0", "bytes=20-30,40-"}) {
    Reply r = get("/digits.txt", {{"Range", bad}});
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.HeaderValue("Content-Range"), "bytes */10") << bad;
  }
  // An end before its start is a syntax error rather than a miss, so the text differs from the
  // cases above.
  Reply malformed = get("/digits.txt", {{"Range", "bytes=5-2"}});
  EXPECT_EQ(malformed.status, 416);
  EXPECT_EQ(malformed.body, "invalid range\n");
  // Overlaps that add up to more than the file get the whole file.
  EXPECT_EQ(get("/digits.txt", {{"Range", "bytes=0-9,0-9"}}).status, 200);
  // If-Range with a date other than the file's asks for the whole file.
  EXPECT_EQ(
      get("/digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}})
          .status,
      200);
}

TEST_F(StaticFilesTest, HeadSendsHeadersAloneAndKeepsTheConnectionInStep) {
  // One connection carries all three requests; with a new one for each, a stray body would go
  // unnoticed.
  auto conn = Connection::Open(server_->port());
  ASSERT_TRUE(conn.ok());
  auto head = conn.value()->Do("HEAD", "/big.bin");
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head.value().status, 200);
  // HEAD reports the length that a GET would send.
  EXPECT_EQ(head.value().HeaderValue("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(head.value().body, "");
  // A range applies to HEAD as well: status 206 and the length of the part, still without a body.
  auto headRange = conn.value()->Do("HEAD", "/digits.txt", {{"Range", "bytes=1-2"}});
  ASSERT_TRUE(headRange.ok());
  EXPECT_EQ(headRange.value().status, 206);
  EXPECT_EQ(headRange.value().HeaderValue("Content-Length"), "2");
  // Had the server sent a body after either HEAD, this reply would be garbage.
  auto next = conn.value()->Do("GET", "/digits.txt");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next.value().body, "0123456789");
}

TEST_F(StaticFilesTest, NoRequestLeavesTheDirectory) {
  // The spellings vary what is escaped: the dots, the slash, both or neither, in upper and lower
  // case. The others try a backslash and a NUL that would end the name early.
  for (std::string target :
       {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/..%2fsecret.txt",
        "/sub/..%2F..%2Fsecret.txt", "/sub/%2e%2e/%2e%2e/secret.txt",
        "/list/dir2/../../../secret.txt", "/%2e%2e%5csecret.txt", "/.%2e/.%2e/secret.txt",
        "/secret.txt%00.txt"}) {
    std::string next = target;
    Reply r;
    // The bound keeps a redirect loop from hanging the test.
    for (int hop = 0; hop < 4; ++hop) {  // follow the clean-path redirects
      r = get(next);
      if (r.status != 301) break;
      std::string loc = r.HeaderValue("Location").value_or("/");
      // A relative location is simply taken from the root, which is enough for these targets.
      next = loc.front() == '/' ? loc : "/" + loc;
    }
    // Once cleaned, a name such as "/secret.txt" is looked up inside the root, where there is no
    // such file; hence 404 and not 403.
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }

  // The handler on its own, without the mux's cleaning in front, holds the line too.
  Handler files = StaticFiles(root_.string());
  for (std::string path :
       {"/../secret.txt", "../secret.txt", "/sub/../../secret.txt", "/..//secret.txt"}) {
    // Only method and path are filled in, so there is no query, condition or range to affect the
    // answer.
    Request req;
    req.method = "GET";
    req.path = path;
    Response resp = files(req);
    EXPECT_EQ(resp.status, 404) << path;
    // The body would be read from this member, so its absence shows that no file was attached to
    // be sent.
    EXPECT_FALSE(resp.file) << path;
  }
}

TEST_F(StaticFilesTest, FailuresAnswerTheirPlainTexts) {
  Reply missing = get("/nope.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.HeaderValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(get("/a.txt/more").status, 404);  // a file used as a directory

  Request req;
  req.method = "GET";
  req.path = "/";
  // The handler can be made for a directory that does not exist; each request tries the open anew
  // and gets ENOENT.
  Response gone = StaticFiles((base_ / "does-not-exist").string())(req);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
}

TEST_F(StaticFilesTest, UnreadableEntriesAre403) {
  // A pipe would block whoever reads it; it is refused without being opened for reading.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  // serve opens with O_NONBLOCK, so the call returns although the pipe has no writer, and fstat
  // then shows that it is no regular file.
  Reply pipe = get("/pipe");
  EXPECT_EQ(pipe.status, 403);
  EXPECT_EQ(pipe.body, "403 Forbidden\n");

  // Placed after the pipe check, which does not depend on permissions and so still runs as root.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  fs::permissions(root_ / "a.txt", fs::perms::none);
  Reply forbidden = get("/a.txt");
  EXPECT_EQ(forbidden.status, 403);
  EXPECT_EQ(forbidden.body, "403 Forbidden\n");
  // Without read permission the directory can still be passed through but not opened for reading,
  // so serve answers 403 before any listing is tried.
  fs::permissions(root_ / "list", fs::perms::owner_write | fs::perms::owner_exec);
  Reply unlisted = get("/list/");
  EXPECT_EQ(unlisted.status, 403);
  // Restored here because TearDown must read this directory to delete its contents; it resets
  // a.txt itself.
  fs::permissions(root_ / "list", fs::perms::owner_all);
}

// The body comes from the file the handler looked at, even when the name is replaced
// before the server sends it: by a longer file (which would be cut to the old length) or a
// shorter one (which would end the body early).
TEST(StaticFilesReplacedTest, TheBodyIsTheFileTheHeadersDescribe) {
  char tmpl[] = "/tmp/tm-static-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  // The first file is all 'a' and the replacements all 'b', so any mixing of the two shows in the
  // body.
  const std::string first(70 * 1024, 'a');  // more than one chunk of the file reader
  struct Case {
    std::string name;
    std::string replacement;
  } cases[] = {
      {"longer", std::string(200 * 1024, 'b')},
      {"shorter", "b"},
  };
  for (const Case& c : cases) {
    // Written anew for each case, since the previous round renamed its replacement over it. The
    // temporary stream closes at the end of the statement, before any request.
    std::ofstream(root / "f.txt", std::ios::binary) << first;
    Handler files = StaticFiles(root.string());
    Mux mux;
    // The lambda refers to files, root and c. They are declared before the server and so outlive
    // it within each round.
    mux.Handle("/", [&](const Request& req) {
      // The handler has opened f.txt and fixed its headers when this returns, but the server has
      // not yet seen the response; the swap falls between the two.
      Response r = files(req);
      std::ofstream(root / "next.txt", std::ios::binary) << c.replacement;
      // rename points the name at another file and leaves the opened one intact. Writing into
      // f.txt directly would change the very file being served and prove nothing.
      fs::rename(root / "next.txt", root / "f.txt");
      return r;
    });
    // Declared before the server so that it is destroyed after it.
    Runtime rt(2, 2);
    auto server = Server::Start(rt, "127.0.0.1:0", mux);
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto r = testing::Fetch(server.value()->port(), "GET", "/f.txt");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.value().status, 200) << c.name;
    // The length must be that of the original, 71680 bytes, whichever replacement now has the
    // name.
    EXPECT_EQ(r.value().HeaderValue("Content-Length"), std::to_string(first.size())) << c.name;
    EXPECT_TRUE(r.value().body == first) << c.name << ": got " << r.value().body.size()
                                         << " bytes starting " << r.value().body.substr(0, 8);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace tallowmarch::http
