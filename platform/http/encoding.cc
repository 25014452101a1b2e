/*
 * Parses header lists with quality values, chooses between gzip and no compression, and produces
 * gzip data in one call or piece by piece. CompressJSON joins these steps for a reply: it merges
 * the Accept-Encoding headers, negotiates, compresses the body and swaps it in. GzipStream keeps
 * zlib's state between calls, so its output is complete only after the Writes are followed by
 * Finish.
 */
#include "platform/http/encoding.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/base/text.h"
#include "platform/http/http_internal.h"

namespace tallowmarch::http {

namespace {

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), text::LowerASCII);
  return out;
}

using text::TrimOWS;

// Splits on sep outside double-quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash inside quotes hides the next character, so an escaped quote does not end the
    // string.
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty, so the result has at least one element;
  // ParseHeaderList relies on that when it reads fields[0].
  parts.push_back(s.substr(start));
  return parts;
}

std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash right before the closing quote has nothing to escape and is kept as it stands.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// A quality value: a number from 0 to 1 (at most three decimals by the HTTP
// rules, but a longer fraction is taken as written). Anything else is
// malformed.
std::optional<double> parseQuality(std::string_view v) {
  // from_chars would also take "inf", "nan", "-0" and ".5"; the test of the first character shuts
  // them out.
  if (v.empty() || !(v[0] == '0' || v[0] == '1')) return std::nullopt;
  double q = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q, std::chars_format::fixed);
  if (ec != std::errc() || end != v.data() + v.size() || q < 0 || q > 1) return std::nullopt;
  return q;
}

}  // namespace

// A malformed parameter drops its own entry, not the whole header: "a;q=0.5, b;q=2" yields only a,
// with 0.5. Values and parameter names are lowercased, while parameter values keep their case.
std::vector<ListEntry> ParseHeaderList(std::string_view header) {
  std::vector<ListEntry> entries;
  for (std::string_view part : splitOutsideQuotes(header, ',')) {
    std::vector<std::string_view> fields = splitOutsideQuotes(part, ';');
    ListEntry e;
    e.value = toLower(TrimOWS(fields[0]));
    if (e.value.empty()) continue;
    bool ok = true;
    for (size_t i = 1; i < fields.size() && ok; ++i) {
      std::string_view f = TrimOWS(fields[i]);
      if (f.empty()) continue;
      size_t eq = f.find('=');
      if (eq == std::string_view::npos) {
        ok = false;
        break;
      }
      std::string name = toLower(TrimOWS(f.substr(0, eq)));
      std::string value = unquote(TrimOWS(f.substr(eq + 1)));
      if (name == "q") {
        std::optional<double> q = parseQuality(value);
        if (!q)
          ok = false;
        else
          e.q = *q;
      } else {
        e.params.emplace_back(std::move(name), std::move(value));
      }
    }
    if (ok) entries.push_back(std::move(e));
  }
  return entries;
}

const std::string* ListParam(const ListEntry& e, std::string_view name) {
  for (const auto& [k, v] : e.params) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Takes the offer with the highest quality. Identity is tried first and only a strictly higher
// quality replaces it, so "gzip;q=1, identity;q=1" and "*;q=1" both give identity, while
// "identity;q=0.5, gzip;q=0.8" gives gzip. An empty header matches nothing and leaves identity.
Compression NegotiateCompression(std::string_view acceptEncoding) {
  const std::vector<ListEntry> entries = ParseHeaderList(acceptEncoding);
  Compression best = Compression::kIdentity;
  double bestQ = -1;
  for (auto [offer, name] :
       {std::pair(Compression::kIdentity, "identity"), std::pair(Compression::kGzip, "gzip")}) {
    for (const ListEntry& e : entries) {
      if (e.q > bestQ && (e.value == "*" || e.value == name)) {
        bestQ = e.q;
        best = offer;
      }
    }
  }
  // bestQ starts below 0, so an entry with q=0 can still win: "gzip;q=0" alone makes gzip the best
  // at 0, which is a refusal and must not be used.
  return bestQ == 0 ? Compression::kIdentity : best;
}

Result<std::string> Gzip(std::string_view data) {
  // zlib counts in 32 bits. Half that range also leaves room for the output buffer, which is
  // larger than the input.
  if (data.size() > 0xffffffffu / 2) return Error("gzip: input too large");
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of the zlib
  // one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error("gzip: " + std::string(zs.msg != nullptr ? zs.msg : "init failed"));
  }
  std::string out;
  // deflateBound needs the initialised stream. Its result is an upper limit, so the single
  // Z_FINISH call below has room to end the stream.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = out.size() - zs.avail_out;
  // Runs before rc is examined, so zlib's memory is freed on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: deflate failed (" + std::to_string(rc) + ")");
  out.resize(written);
  return out;
}

// zlib's internal state points back to its z_stream, so the stream must stay at one address; on
// the heap it does.
struct GzipStream::State {
  z_stream zs{};
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  // The parameters of Gzip, so that the bytes are the same.
  if (deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    // An empty state_ marks the failed setup: run then returns an error and the destructor skips
    // deflateEnd.
    state_.reset();
  }
}

GzipStream::~GzipStream() {
  if (state_) deflateEnd(&state_->zs);
}

// May append little or nothing, since zlib holds data back until it has enough for a block or
// Finish is called.
Status GzipStream::Write(std::string_view data, std::string* out) {
  return run(data, /*finish=*/false, out);
}

Status GzipStream::Finish(std::string* out) { return run({}, /*finish=*/true, out); }

Status GzipStream::run(std::string_view data, bool finish, std::string* out) {
  if (!state_) return Error("gzip: not set up");
  z_stream& zs = state_->zs;
  // zlib's counts are 32 bits wide: large pieces go in slices. Without a flush, how the
  // input is sliced does not change the output.
  constexpr size_t kSlice = size_t{1} << 30;
  // The body runs once even for empty data, which is how Finish reaches deflate.
  do {
    const size_t n = std::min(data.size(), kSlice);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(n);
    data.remove_prefix(n);
    // Z_FINISH goes only with the last slice; sent earlier, it would close the stream while input
    // remained.
    const int flush = finish && data.empty() ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full buffer may mean that more output is waiting, so the loop goes on until some room is
    // left over or, when finishing, until the stream has ended.
    do {
      constexpr size_t room = 64 * 1024;
      const size_t had = out->size();
      out->resize(had + room);
      zs.next_out = reinterpret_cast<Bytef*>(out->data() + had);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, flush);
      out->resize(had + room - zs.avail_out);
      // Z_BUF_ERROR only says that no progress was possible, as when the previous round filled the
      // buffer exactly and nothing was left.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return Error("gzip: deflate failed (" + std::to_string(rc) + ")");
      }
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  } while (!data.empty());
  return Status::OK();
}

// Joins repeated headers into one list: "gzip" and "br" in two headers become "gzip, br". The
// result is empty when there is none.
std::string HeaderList(const Request& req, std::string_view name) {
  std::string out;
  for (const Header& h : req.headers) {
    if (!internal::EqualFold(h.name, name)) continue;
    if (!out.empty()) out += ", ";
    out += h.value;
  }
  return out;
}

void CompressJSON(const Request& req, Response* resp) {
  if (resp->file || resp->more || resp->Body().size() < kMinCompressedBytes) return;
  auto type = resp->HeaderValue("Content-Type");
  // The type must match exactly, so one with a charset parameter is left alone, as is a body that
  // already has an encoding.
  if (!type || *type != "application/json" || resp->HeaderValue("Content-Encoding")) return;
  if (NegotiateCompression(HeaderList(req, "Accept-Encoding")) != Compression::kGzip) return;
  Result<std::string> z = Gzip(resp->Body());
  if (!z.ok()) return;  // the reply goes out as it was
  // z owns its bytes, so the body it was made from can now be replaced.
  resp->body = std::move(z).value();
  resp->shared.reset();
  resp->SetHeader("Content-Encoding", "gzip");
  resp->SetHeader("Vary", "Accept-Encoding");
}

}  // namespace tallowmarch::http
