/*
 * Turns raw request text into the values handlers read, and builds the replies they return.
 * ParseTarget yields a decoded path and a query that stays encoded; QueryValue decodes that query
 * pair by pair on each lookup. CleanPath and CleanName share one splitter and differ only in the
 * trailing slash. Dates are read through a cursor whose first failure sticks, so a form is read
 * straight through and judged once at the end. No state is kept between calls.
 */
#include "platform/http/http.h"

#include <unistd.h>

#include <algorithm>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/http/http_internal.h"

namespace tallowmarch::http {

namespace urls = boost::urls;

namespace internal {

namespace {

// Splits path at "/" into cleaned segments; `..` pops, `.` and empty segments vanish.
std::vector<std::string_view> cleanSegments(std::string_view path) {
  // The segments are views into path, so they are valid only as long as the caller's text is.
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes path.size() so that the text after the last "/" is handled too, even when
  // empty. "/a//./b/../c" leaves "a" and "c".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to pop is dropped, which keeps the result from climbing above the
      // root.
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  return out;
}

std::string joinRooted(const std::vector<std::string_view>& segs) {
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out += s;
  }
  // No segments left means the root itself, as for "", "/" or "/a/..".
  if (out.empty()) out = "/";
  return out;
}

// "%", "?" and "#" are not kept: left bare in a URL they would start an escape, the query or the
// fragment.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Gives nullopt when an escape is malformed, such as "%zz". With plusIsBlank "a+b" becomes "a b",
// the form rule for queries; in a path the plus is an ordinary character and stays.
std::optional<std::string> decodePct(std::string_view s, bool plusIsBlank) {
  auto pct = urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  urls::encoding_opts opt;
  opt.space_as_plus = plusIsBlank;
  return pct->decode(opt);
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text; every read fails softly.
struct DateCursor {
  std::string_view s;
  // Once false it stays false, and later reads consume nothing.
  bool ok = true;

  void lit(std::string_view want) {
    // substr clamps to what is left, so a text that is too short simply compares unequal.
    if (ok && s.substr(0, want.size()) == want) {
      s.remove_prefix(want.size());
    } else {
      ok = false;
    }
  }
  // Reads exactly n digits, or fails and returns 0. With spacePadded the first place may be a
  // blank, so " 6" and "06" both give 6.
  int digits(size_t n, bool spacePadded = false) {
    if (!ok || s.size() < n) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (spacePadded && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // Returns the index of the name found at the cursor, which for kMonths is the zero-based month
  // std::tm wants: "Nov" gives 10. The 0 returned on failure looks like a real index, so ok has to
  // be checked.
  template <size_t N>
  int name(const char* const (&names)[N]) {
    if (!ok) return 0;
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s.substr(0, n.size()) == n) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  void clock(std::tm* tm) {
    tm->tm_hour = digits(2);
    lit(":");
    tm->tm_min = digits(2);
    lit(":");
    tm->tm_sec = digits(2);
  }
};

std::optional<int64_t> toUnix(std::tm tm, const DateCursor& c) {
  // Text left over after the form is a failure, not something to ignore.
  if (!c.ok || !c.s.empty()) return std::nullopt;
  // digits() cannot give a negative number, so only the day needs a lower bound. Second 60 is let
  // through for leap seconds.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string out = joinRooted(cleanSegments(path));
  // Cleaning drops the final slash, so it is put back here: "/a/b/../" becomes "/a/". The root
  // already ends in one and would turn into "//".
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string CleanName(std::string_view path) { return joinRooted(cleanSegments(path)); }

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The byte must be unsigned: a negative char shifted right would index outside kHex. Byte 0xC3
  // gives "%C3".
  for (unsigned char c : path) {
    if (keepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string RelativeRef(std::string_view rel) {
  size_t colon = rel.find(':');
  std::string prefix;
  // "a:b" becomes "./a:b", while "d/a:b" stays as it is because the slash comes first.
  if (colon != std::string_view::npos && rel.substr(0, colon).find('/') == std::string_view::npos) {
    prefix = "./";
  }
  return prefix + EscapePath(rel);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The names come from the tables above and not from strftime, whose names follow the locale. A
  // date with a four-digit year takes 29 characters, which fits buf with its terminator.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    DateCursor c{s};
    std::tm tm{};
    // The weekday has to be a known name, but its index is dropped and not compared with the date.
    c.name(kDays);
    c.lit(", ");
    tm.tm_mday = c.digits(2);
    c.lit(" ");
    tm.tm_mon = c.name(kMonths);
    c.lit(" ");
    tm.tm_year = c.digits(4) - 1900;
    c.lit(" ");
    c.clock(&tm);
    c.lit(" GMT");
    if (auto t = toUnix(tm, c)) return t;
  }
  {  // Sunday, 06-Nov-94 08:49:37 GMT
    // Each form starts over with a fresh cursor on the whole text. "Sunday, ..." passes the first
    // form's "Sun", fails at its ", " and is read here.
    DateCursor c{s};
    std::tm tm{};
    c.name(kLongDays);
    c.lit(", ");
    tm.tm_mday = c.digits(2);
    c.lit("-");
    tm.tm_mon = c.name(kMonths);
    c.lit("-");
    int yy = c.digits(2);
    // tm_year counts from 1900: 94 stays 94 for 1994, while 06 becomes 106 for 2006. Two-digit
    // years thus cover 1969 to 2068.
    tm.tm_year = yy >= 69 ? yy : yy + 100;
    c.lit(" ");
    c.clock(&tm);
    c.lit(" GMT");
    if (auto t = toUnix(tm, c)) return t;
  }
  {  // Sun Nov  6 08:49:37 1994
    DateCursor c{s};
    std::tm tm{};
    c.name(kDays);
    c.lit(" ");
    tm.tm_mon = c.name(kMonths);
    c.lit(" ");
    // asctime pads a one-digit day with a blank, not a zero.
    tm.tm_mday = c.digits(2, /*spacePadded=*/true);
    c.lit(" ");
    c.clock(&tm);
    c.lit(" ");
    tm.tm_year = c.digits(4) - 1900;
    if (auto t = toUnix(tm, c)) return t;
  }
  return std::nullopt;
}

bool ParseTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  // The outputs are cleared first, but a failed call may still have filled one, so they count only
  // when the result is true.
  path->clear();
  rawQuery->clear();
  if (target.empty()) return false;
  if (target.front() == '/') {
    if (auto u = urls::parse_origin_form(target)) {
      *path = u->path();
      // The query stays encoded because it must be split at "&" and "=" before decoding; an
      // escaped "%26" would otherwise turn into a separator.
      if (u->has_query()) *rawQuery = u->encoded_query();
      return true;
    }
    // Common clients send characters that strict RFC 3986 refuses ("|", "{", "^", '"' ...);
    // take the target apart at the first "?" instead of refusing it.
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    if (q != std::string_view::npos) *rawQuery = std::string(target.substr(q + 1));
    auto decoded = decodePct(rawPath, /*plusIsBlank=*/false);
    if (!decoded) return false;
    *path = std::move(*decoded);
    return true;
  }
  if (auto u = urls::parse_absolute_uri(target)) {
    *path = u->path();
    if (path->empty()) *path = "/";
    // Turns away URIs without a rooted path, such as "mailto:x".
    if (path->front() != '/') return false;
    if (u->has_query()) *rawQuery = u->encoded_query();
    return true;
  }
  return false;
}

}  // namespace internal

std::optional<std::string> Request::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (internal::EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Only the first "=" splits, so "k=a=b" gives "a=b". A key without "=" counts as present with
    // an empty value, not as absent.
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A pair with a broken escape is skipped, as form parsers do, and the search goes on.
    auto dk = internal::decodePct(k, /*plusIsBlank=*/true);
    if (!dk || *dk != key) continue;
    if (auto dv = internal::decodePct(v, /*plusIsBlank=*/true)) return dv;
  }
  return std::nullopt;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // The erase runs before the new header is built, so name and value must not point into this
  // reply's own headers. A replaced header moves to the end.
  std::erase_if(headers, [&](const Header& h) { return internal::EqualFold(h.name, name); });
  headers.push_back(Header{std::string(name), std::string(value)});
}

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const Header& h : headers) {
    if (internal::EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Response JSONReply(std::string_view json) {
  Response r;
  r.status = 200;
  r.SetHeader("Content-Type", "application/json");
  r.body.reserve(json.size() + 1);
  r.body.append(json);
  r.body += '\n';
  return r;
}

// Nothing is appended, since the text is shared and constant. A null pointer makes Body() fall
// back to the empty body.
Response JSONReply(std::shared_ptr<const std::string> text) {
  Response r;
  r.status = 200;
  r.SetHeader("Content-Type", "application/json");
  r.shared = std::move(text);
  return r;
}

Response ErrorReply(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // Keeps browsers from guessing another type, such as HTML, for a message that is sent unescaped.
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body.reserve(message.size() + 1);
  r.body.append(message);
  r.body += '\n';
  return r;
}

Response NoContent() {
  Response r;
  r.status = 204;
  return r;
}

}  // namespace tallowmarch::http
