#include "platform/http/multipart.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/base/text.h"

namespace tallowmarch::http {

namespace {

constexpr size_t kMaxBoundaryLength = 70;

bool isSpace(char c) { return c == ' ' || c == '\t'; }

using text::TrimOWS;

// A header value of the form `value *( ";" name "=" ( token / quoted-string ) )`, as
// Content-Type and Content-Disposition have: the leading value lower-cased, parameter
// names lower-cased, parameter values as written (quotes and escapes removed).
struct HeaderParams {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* find(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Fails (nullopt) on a malformed parameter list or a parameter named twice, which would
// leave it ambiguous which name or boundary the sender meant.
std::optional<HeaderParams> parseParams(std::string_view s) {
  HeaderParams out;
  size_t semi = s.find(';');
  out.value = text::ToLowerASCII(TrimOWS(s.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? s.size() : semi;
  while (i < s.size()) {
    // s[i] is ';'
    ++i;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i == s.size()) break;  // a trailing ";" is harmless
    size_t eq = i;
    while (eq < s.size() && s[eq] != '=' && s[eq] != ';') ++eq;
    if (eq == s.size() || s[eq] != '=') return std::nullopt;
    std::string name = text::ToLowerASCII(TrimOWS(s.substr(i, eq - i)));
    if (name.empty()) return std::nullopt;
    i = eq + 1;
    while (i < s.size() && isSpace(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
      while (i < s.size() && isSpace(s[i])) ++i;
      if (i < s.size() && s[i] != ';') return std::nullopt;
    } else {
      size_t end = s.find(';', i);
      if (end == std::string_view::npos) end = s.size();
      value = std::string(TrimOWS(s.substr(i, end - i)));
      i = end;
    }
    if (out.find(name) != nullptr) return std::nullopt;
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// An RFC 5987 extended value (charset'language'percent-encoded), decoded to its bytes.
std::string decodeExtValue(std::string_view v) {
  size_t q1 = v.find('\'');
  size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return "";
  v.remove_prefix(q2 + 1);
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// What follows "--boundary" at body[at]: the closing delimiter ("--"), a delimiter line
// (optional blanks, then a line end; `next` is where the following part starts), or
// something else, in which case the match was part of the content.
enum class After { kClose, kNext, kNone };

After classify(std::string_view body, size_t at, size_t* next, bool* crlf) {
  if (body.substr(at, 2) == "--") return After::kClose;
  while (at < body.size() && isSpace(body[at])) ++at;
  if (body.substr(at, 2) == "\r\n") {
    *next = at + 2;
    if (crlf) *crlf = true;
    return After::kNext;
  }
  if (body.substr(at, 1) == "\n") {
    *next = at + 1;
    if (crlf) *crlf = false;
    return After::kNext;
  }
  return After::kNone;
}

// Parses the header section starting at body[pos]; on success pos is left at the first
// byte of the content.
Status parseHeaders(std::string_view body, size_t& pos, std::vector<Header>& headers) {
  const size_t start = pos;
  while (true) {
    size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos || eol - start > kMaxPartHeaderBytes) {
      return Error(eol == std::string_view::npos ? "multipart: unterminated part headers"
                                                 : "multipart: part headers too long");
    }
    std::string_view line = body.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = eol + 1;
    if (line.empty()) return Status::OK();
    if (isSpace(line.front())) {  // obsolete line folding: continues the previous header
      if (headers.empty()) return Error("multipart: malformed part header");
      headers.back().value += ' ';
      headers.back().value += TrimOWS(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || TrimOWS(line.substr(0, colon)).empty()) {
      return Error("multipart: malformed part header");
    }
    headers.push_back({std::string(TrimOWS(line.substr(0, colon))),
                       std::string(TrimOWS(line.substr(colon + 1)))});
  }
}

const std::string* headerValue(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (text::EqualFoldASCII(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace

const MultipartPart* MultipartForm::FirstFile(std::string_view name) const {
  for (const MultipartPart& p : parts) {
    if (p.IsFile() && p.name == name) return &p;
  }
  return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view contentType) {
  std::optional<HeaderParams> ct = parseParams(contentType);
  if (!ct) return Error("multipart: malformed Content-Type");
  if (ct->value != "multipart/form-data") return Error("multipart: not multipart/form-data");
  const std::string* b = ct->find("boundary");
  if (b == nullptr || b->empty()) return Error("multipart: no boundary");
  if (b->size() > kMaxBoundaryLength || b->back() == ' ' ||
      b->find_first_of("\r\n") != std::string::npos) {
    return Error("multipart: malformed boundary");
  }
  return *b;
}

Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return Error("multipart: no boundary");
  const std::string dash = "--" + std::string(boundary);

  // The opening delimiter starts the body or a line; the preamble before it is ignored.
  size_t pos = std::string_view::npos;
  bool crlf = true;
  for (size_t cand = body.substr(0, dash.size()) == dash ? 0 : body.find("\n" + dash);
       cand != std::string_view::npos; cand = body.find("\n" + dash, cand + 1)) {
    const size_t at = (body[cand] == '\n' ? cand + 1 : cand) + dash.size();
    size_t next = 0;
    After a = classify(body, at, &next, &crlf);
    if (a == After::kClose) return MultipartForm{};
    if (a == After::kNext) {
      pos = next;
      break;
    }
  }
  if (pos == std::string_view::npos) return Error("multipart: no opening boundary");
  // Later delimiters are preceded by the line end the opening one used.
  const std::string delim = (crlf ? "\r\n" : "\n") + dash;

  MultipartForm form;
  size_t seen = 0;
  while (true) {
    if (++seen > kMaxMultipartParts) return Error("multipart: too many parts");
    MultipartPart part;
    if (Status st = parseHeaders(body, pos, part.headers); !st.ok()) return st.error();

    // The content runs to the next delimiter whose line is well formed. A delimiter right
    // at the start means empty content even without the line end before it.
    size_t end = std::string_view::npos, next = 0;
    After kind = After::kNone;
    if (body.substr(pos, dash.size()) == dash) {
      kind = classify(body, pos + dash.size(), &next, nullptr);
      if (kind != After::kNone) end = pos;
    }
    for (size_t from = pos; kind == After::kNone;) {
      size_t q = body.find(delim, from);
      if (q == std::string_view::npos) return Error("multipart: no closing boundary");
      kind = classify(body, q + delim.size(), &next, nullptr);
      end = q;
      from = q + 1;
    }
    part.data = body.substr(pos, end - pos);

    if (const std::string* cd = headerValue(part.headers, "Content-Disposition")) {
      std::optional<HeaderParams> p = parseParams(*cd);
      if (p && p->value == "form-data") {
        if (const std::string* n = p->find("name")) part.name = *n;
        if (const std::string* f = p->find("filename")) {
          part.filename = *f;
        } else if (const std::string* fx = p->find("filename*")) {
          part.filename = decodeExtValue(*fx);
        }
      }
    }
    if (const std::string* ct = headerValue(part.headers, "Content-Type")) part.contentType = *ct;
    if (!part.name.empty()) form.parts.push_back(std::move(part));

    if (kind == After::kClose) return form;
    pos = next;
  }
}

Result<MultipartForm> ParseMultipartForm(std::string_view contentType, std::string_view body) {
  Result<std::string> boundary = MultipartBoundary(contentType);
  if (!boundary.ok()) return boundary.error();
  return ParseMultipart(body, boundary.value());
}

}  // namespace tallowmarch::http
