#include "platform/http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/http/http_internal.h"
#include "platform/http/mime.h"

namespace tallowmarch::http {

namespace {

using internal::FormatHTTPDate;
using internal::ParseHTTPDate;

// ENOTDIR comes from a path that runs through a file, such as "/a.txt/more", so it counts as
// missing. Any other code, for example EMFILE when descriptors run out, ends as a 500.
Response openError(int err) {
  if (err == ENOENT || err == ENOTDIR) return ErrorReply(404, "404 page not found");
  if (err == EACCES || err == EPERM) return ErrorReply(403, "403 Forbidden");
  return ErrorReply(500, "500 Internal Server Error");
}

// A 301 to a location relative to the request's path, query kept. No body: browsers follow
// it at once.
Response localRedirect(const Request& req, std::string location) {
  // The query is appended exactly as received: "/sub?v=2" leads to "sub/?v=2".
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  Response r;
  r.status = 301;
  r.SetHeader("Location", location);
  return r;
}

// The last element of a slash-separated path, trailing slashes ignored; "/" for the root.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Without this case the root would yield an empty name, since nothing follows its only slash.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// ".css" for "a.b.css", "" for a name without a dot.
std::string_view extension(std::string_view name) {
  // A leading dot counts too, so ".hidden" is all extension. The result points into name and must
  // not outlive it.
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

using text::TrimOWS;

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// --- Conditional requests ---------------------------------------------------------------
// No entity tag is sent, so a tag in If-Match never matches and one in If-None-Match never
// does either; dates are compared at whole-second precision.

enum class Cond { kNone, kTrue, kFalse };

bool listHasStar(std::string_view list) {
  return text::AnyListItem(list, [](std::string_view item) { return item == "*"; });
}

// kNone sends the caller on to the date check; a blank header counts as absent. A star yields
// kTrue because the file is already open by then, so it exists.
Cond checkIfMatch(const Request& req) {
  auto v = req.HeaderValue("If-Match");
  if (!v || TrimOWS(*v).empty()) return Cond::kNone;
  return listHasStar(*v) ? Cond::kTrue : Cond::kFalse;
}

// A date that cannot be parsed is ignored. Equal times pass: with mtime 100, a date of 100 gives
// kTrue and 99 gives kFalse.
Cond checkIfUnmodifiedSince(const Request& req, int64_t mtime) {
  auto v = req.HeaderValue("If-Unmodified-Since");
  if (!v) return Cond::kNone;
  auto t = ParseHTTPDate(TrimOWS(*v));
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// kTrue means "send the file", and it also keeps checkPreconditions from consulting
// If-Modified-Since.
Cond checkIfNoneMatch(const Request& req) {
  auto v = req.HeaderValue("If-None-Match");
  if (!v || TrimOWS(*v).empty()) return Cond::kNone;
  return listHasStar(*v) ? Cond::kFalse : Cond::kTrue;
}

// kFalse means unchanged. Equality counts as unchanged because clients send back the Last-Modified
// they were given.
Cond checkIfModifiedSince(const Request& req, int64_t mtime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  auto v = req.HeaderValue("If-Modified-Since");
  if (!v) return Cond::kNone;
  auto t = ParseHTTPDate(TrimOWS(*v));
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// The date must equal mtime exactly: the client will join the part to bytes it already holds, so
// both must come from the same version. An unreadable date gives kFalse, which leads to the whole
// file.
Cond checkIfRange(const Request& req, int64_t mtime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  auto v = req.HeaderValue("If-Range");
  if (!v) return Cond::kNone;
  std::string_view s = TrimOWS(*v);
  if (s.empty()) return Cond::kNone;
  // Strong and weak tags alike cannot match, as none is sent.
  if (s.front() == '"' || s.substr(0, 2) == "W/") return Cond::kFalse;
  auto t = ParseHTTPDate(s);
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

// Both callers pass a response that has no Content-Type yet, so the 304 carries Last-Modified but
// no type.
Response notModified(Response base) {
  base.status = 304;
  base.body.clear();
  return base;
}

// Answers the request when a precondition decides it; otherwise leaves the Range header
// to honour (empty when there is none or If-Range says the full file) in *range.
std::optional<Response> checkPreconditions(const Request& req, const Response& base, int64_t mtime,
                                           std::string* range) {
  // The date is consulted only when If-Match is absent.
  Cond c = checkIfMatch(req);
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(req, mtime);
  if (c == Cond::kFalse) {
    Response r = base;
    r.status = 412;
    return r;
  }
  switch (checkIfNoneMatch(req)) {
    case Cond::kFalse:
      // A 304 only makes sense for a read; other methods get the 412 below.
      if (isGetOrHead(req)) return notModified(base);
      {
        Response r = base;
        r.status = 412;
        return r;
      }
    case Cond::kNone:
      if (checkIfModifiedSince(req, mtime) == Cond::kFalse) return notModified(base);
      break;
    case Cond::kTrue:
      break;
  }
  *range = req.HeaderValue("Range").value_or("");
  // Clearing the range makes serveFile send the whole file with status 200.
  if (!range->empty() && checkIfRange(req, mtime) == Cond::kFalse) range->clear();
  return std::nullopt;
}

// --- Byte ranges ------------------------------------------------------------------------

struct ByteRange {
  // parseRange keeps length at 1 or more and start + length within the file; contentRange relies
  // on the former.
  uint64_t start = 0;
  uint64_t length = 0;
};

// kInvalid is bad syntax; kNoOverlap is good syntax with nothing inside the file. Both end as 416,
// but only kNoOverlap reports the size.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// At most 19 digits: a 20-digit count is refused even where it would fit in 64 bits.
std::optional<uint64_t> parseCount(std::string_view s) {
  if (s.size() > 19) return std::nullopt;
  return text::ParseDecimal<uint64_t>(s);
}

// Clamps each listed range to the file and appends it to *out in the order given. For size 10,
// "bytes=2-4,-3,20-30" yields {2,3} and {7,3}, and the last item is dropped. One malformed item
// rejects the whole header, and *out may then be partly filled.
RangeError parseRange(std::string_view header, uint64_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    // Without a comma, npos makes substr take all that is left.
    size_t comma = header.find(',');
    std::string_view ra = TrimOWS(header.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::kInvalid;
      std::string_view first = TrimOWS(ra.substr(0, dash));
      std::string_view last = TrimOWS(ra.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // A suffix: the last N bytes. N = 0 asks for nothing and cannot be satisfied.
        auto n = parseCount(last);
        if (!n) return RangeError::kInvalid;
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the file means all of it: 25 of 10 bytes gives start 0, length
          // 10.
          uint64_t len = std::min(*n, size);
          out->push_back(ByteRange{size - len, len});
        }
      } else {
        auto start = parseCount(first);
        if (!start) return RangeError::kInvalid;
        // In an empty file this holds for every start, so size - 1 below cannot wrap.
        if (*start >= size) {
          noOverlap = true;
        } else {
          r.start = *start;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            auto end = parseCount(last);
            if (!end || *end < r.start) return RangeError::kInvalid;
            // The end is inclusive and clamped: "5-100" of 10 bytes gives e = 9 and length 5.
            uint64_t e = std::min(*end, size - 1);
            r.length = e - r.start + 1;
          }
          out->push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // A range outside the file matters only if no other survived. A list of empty items, "bytes=,",
  // returns kNone with no ranges, and the whole file is sent.
  if (noOverlap && out->empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string contentRange(const ByteRange& r, uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Four draws of 15 hex digits make 60 characters, within the 70 that MIME allows for a boundary.
// Each thread seeds its own generator once, so no lock is needed.
std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string b;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = gen();
    for (int j = 0; j < 15; ++j, v >>= 4) b += kHex[v & 15];
  }
  return b;
}

// --- Files ------------------------------------------------------------------------------

Response serveFile(const Request& req, std::shared_ptr<const OpenFile> file, std::string_view name,
                   const struct stat& st) {
  // fd is only borrowed; it stays valid after file is moved into the body, because the body then
  // holds the owner.
  const int fd = file->fd();
  const int64_t mtime = st.st_mtim.tv_sec;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Response base;
  // Set before the preconditions so that a 304 or 412 carries it as well.
  base.SetHeader("Last-Modified", FormatHTTPDate(mtime));

  std::string range;
  if (auto decided = checkPreconditions(req, base, mtime, &range)) return *decided;

  std::string ctype = TypeByExtension(extension(name));
  if (ctype.empty()) {
    char head[512];
    // pread leaves the shared file position alone. An empty file gives n = 0 and is typed from an
    // empty view.
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) return ErrorReply(500, "500 Internal Server Error");
    ctype = DetectContentType(std::string_view(head, static_cast<size_t>(n)));
  }

  Response r = base;
  r.status = 200;
  r.SetHeader("Content-Type", ctype);
  // Range handling still runs for HEAD, so its status and headers match those of a GET.
  r.headOnly = req.method == "HEAD";
  // Starts as the whole file; the range code below narrows it or fills the pieces. file is empty
  // from here on.
  FileBody body{std::move(file), 0, size, {}};

  if (!range.empty()) {
    std::vector<ByteRange> ranges;
    RangeError err = parseRange(range, size, &ranges);
    if (err != RangeError::kNone) {
      Response e =
          ErrorReply(416, err == RangeError::kNoOverlap ? "invalid range: failed to overlap"
                                                        : "invalid range");
      e.SetHeader("Last-Modified", FormatHTTPDate(mtime));
      if (err == RangeError::kNoOverlap)
        e.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      return e;
    }
    // "0-9,0-9" of 10 bytes adds up to 20 and is dropped; "0-4,5-9" adds up to exactly 10 and is
    // kept.
    uint64_t sum = 0;
    for (const ByteRange& ra : ranges) sum += ra.length;
    // Overlapping ranges that add up to more than the file would only amplify the reply;
    // the whole file is sent instead.
    if (sum > size) ranges.clear();
    // Counts the ranges that survived, so "0-0,20-30" of 10 bytes is still a plain single-part
    // 206.
    if (ranges.size() == 1) {
      r.status = 206;
      r.SetHeader("Content-Range", contentRange(ranges[0], size));
      body.offset = ranges[0].start;
      body.length = ranges[0].length;
    } else if (ranges.size() > 1) {
      r.status = 206;
      std::string boundary = randomBoundary();
      r.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
      for (size_t i = 0; i < ranges.size(); ++i) {
        // The line break before a boundary belongs to the delimiter, not to the part's data, so
        // the first part needs none.
        std::string text = i == 0 ? "" : "\r\n";
        text += "--" + boundary + "\r\nContent-Range: " + contentRange(ranges[i], size) +
                "\r\nContent-Type: " + ctype + "\r\n\r\n";
        body.pieces.push_back(FileBody::Piece{std::move(text), ranges[i].start, ranges[i].length});
      }
      // The closing delimiter is text alone, with zero file bytes.
      body.pieces.push_back(FileBody::Piece{"\r\n--" + boundary + "--\r\n", 0, 0});
    }
  }
  r.SetHeader("Accept-Ranges", "bytes");
  r.file = std::move(body);
  return r;
}

// --- Directory listings -----------------------------------------------------------------

struct DirEntry {
  std::string name;
  bool isDir = false;
};

std::optional<std::vector<DirEntry>> readDirectory(int fd) {
  // closedir closes the descriptor it was given, while fd still belongs to the caller's OpenFile;
  // hence the copy.
  int copy = ::dup(fd);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  // From here closedir releases the stream and the copy on every return. The copy shares its
  // position with fd, hence the rewind.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry entry{std::string(n), e->d_type == DT_DIR};
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // A link to a directory is listed as a directory, as following it leads there.
      struct stat st;
      // Flag 0 follows links. A dangling link makes fstatat fail and is listed as a plain name.
      entry.isDir = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Response listDirectory(const Request& req, const struct stat& st, int fd) {
  const int64_t mtime = st.st_mtim.tv_sec;
  Response r;
  r.SetHeader("Last-Modified", FormatHTTPDate(mtime));
  // Tested before the directory is read, so an unchanged one costs no scan.
  if (checkIfModifiedSince(req, mtime) == Cond::kFalse) return notModified(r);

  auto entries = readDirectory(fd);
  if (!entries) return ErrorReply(500, "Error reading directory");
  r.status = 200;
  r.SetHeader("Content-Type", "text/html; charset=utf-8");
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : *entries) {
    // The slash spares the client the redirect that serve gives a directory asked for without one.
    std::string name = e.isDir ? e.name + "/" : e.name;
    // The target is escaped as a URL path and then for the attribute, so a name such as
    // "a&lt;b" links to itself rather than to "a<b".
    r.body += "<a href=\"" + internal::HTMLEscape(internal::RelativeRef(name)) + "\">" +
              internal::HTMLEscape(name) + "</a>\n";
  }
  r.body += "</pre>\n";
  return r;
}

Response serve(const std::string& root, const Request& req) {
  std::string upath = req.path;
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  if (upath.ends_with("/index.html")) return localRedirect(req, "./");
  // A NUL would cut the name short at the system call.
  if (upath.find('\0') != std::string::npos) return ErrorReply(404, "404 page not found");

  // The cleaned, rooted name has no ".." left, so root + name stays below root.
  const std::string name = internal::CleanName(upath);
  const std::string full = root + name;
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return openError(errno);
  auto f = std::make_shared<const OpenFile>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return openError(errno);

  const bool isDir = S_ISDIR(st.st_mode);
  if (isDir && upath.back() != '/') {
    return localRedirect(req, internal::RelativeRef(baseName(upath) + "/"));
  }
  if (!isDir && upath.back() == '/') {
    return localRedirect(req, "../" + internal::EscapePath(baseName(upath)));
  }
  // Pipes, sockets and devices are not served: reading one could block a pool thread for
  // good or never end.
  if (!isDir && !S_ISREG(st.st_mode)) return ErrorReply(403, "403 Forbidden");

  if (isDir) {
    std::string index = full;
    if (index.empty() || index.back() != '/') index.push_back('/');
    index += "index.html";
    int ifd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (ifd >= 0) {
      auto fi = std::make_shared<const OpenFile>(ifd);
      struct stat ist;
      if (::fstat(ifd, &ist) == 0 && S_ISREG(ist.st_mode)) {
        return serveFile(req, std::move(fi), "index.html", ist);
      }
    }
    return listDirectory(req, st, fd);
  }
  return serveFile(req, std::move(f), baseName(name), st);
}

}  // namespace

Handler StaticFiles(std::string dir) {
  if (dir.empty()) dir.push_back('.');  // the working directory
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // An emptied root makes root + name "/a.txt" rather than "//a.txt". Any other root has lost its
  // trailing slashes by now.
  if (dir == "/") dir.clear();  // names begin with "/"
  // Copies of the handler share this one constant string, so concurrent calls only read it.
  auto root = std::make_shared<const std::string>(std::move(dir));
  return [root](const Request& req) { return serve(*root, req); };
}

}  // namespace tallowmarch::http
