// The channel kinds: their settings (checking, masking, merging) and the request each makes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "server/alerts/delivery/curl_api.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/delivery/delivery_internal.h"

namespace tallowmarch::delivery {
namespace {

constexpr std::array<std::string_view, 7> kKinds = {"webhook", "ntfy",     "gotify", "discord",
                                                    "slack",   "telegram", "email"};

constexpr std::string_view kTelegramAPI = "https://api.telegram.org";
// Discord refuses longer content; Telegram cuts at 4096 characters.
constexpr size_t kDiscordMax = 2000;
constexpr size_t kTelegramMax = 4096;
constexpr size_t kMaxRecipients = 50;
constexpr size_t kMaxText = 2048;  // a token, an address, a path, a URL

enum class Type {
  kURL,        // an http:// or https:// URL
  kText,       // a string
  kInt,        // an integer within [min, max]
  kChatID,     // a string or an integer
  kBotToken,   // digits, a colon, letters, digits, '_' and '-'
  kSecurity,   // "starttls", "tls" or "none"
  kHost,       // a host name or an IP address
  kAddress,    // an e-mail address
  kAddresses,  // a non-empty list of e-mail addresses
  kPath,       // an absolute file path
};

struct MemberSpec {
  std::string_view name;
  Type type;
  bool required = false;
  bool secret = false;
  int64_t min = 0;
  int64_t max = 0;
};

struct KindSpec {
  std::string_view kind;
  std::vector<MemberSpec> members;
};

const std::vector<KindSpec>& specs() {
  static const std::vector<KindSpec> all = {
      {"webhook",
       {{"url", Type::kURL, /*required=*/true, /*secret=*/true}, {"ca_file", Type::kPath}}},
      // On a public ntfy server the topic is the password: whoever knows it reads the alerts
      // and can post false ones, so the topic URL is kept as a secret.
      {"ntfy",
       {{"url", Type::kURL, /*required=*/true, /*secret=*/true},
        {"token", Type::kText, /*required=*/false, /*secret=*/true},
        {"priority", Type::kInt, false, false, 1, 5},
        {"ca_file", Type::kPath}}},
      {"gotify",
       {{"url", Type::kURL, /*required=*/true},
        {"token", Type::kText, /*required=*/true, /*secret=*/true},
        {"priority", Type::kInt, false, false, 0, 10},
        {"ca_file", Type::kPath}}},
      {"discord", {{"url", Type::kURL, /*required=*/true, /*secret=*/true}}},
      {"slack", {{"url", Type::kURL, /*required=*/true, /*secret=*/true}}},
      {"telegram",
       {{"token", Type::kBotToken, /*required=*/true, /*secret=*/true},
        {"chat_id", Type::kChatID, /*required=*/true},
        {"api_url", Type::kURL}}},
      {"email",
       {{"host", Type::kHost, /*required=*/true},
        {"port", Type::kInt, false, false, 1, 65535},
        {"security", Type::kSecurity},
        {"username", Type::kText},
        {"password", Type::kText, /*required=*/false, /*secret=*/true},
        {"from", Type::kAddress, /*required=*/true},
        {"to", Type::kAddresses, /*required=*/true},
        {"ca_file", Type::kPath}}},
  };
  return all;
}

const KindSpec* findKind(std::string_view kind) {
  for (const KindSpec& k : specs()) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

const MemberSpec* findMember(const KindSpec& k, std::string_view name) {
  for (const MemberSpec& m : k.members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// A member name as an error may show it: members are chosen by clients, so keep them short.
std::string quoted(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 64)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
  }
  return "\"" + out + "\"";
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The parts of a URL, as libcurl reads it.
struct URLParts {
  std::string scheme, user, password, host, port, path, query;
};

std::optional<URLParts> parseURL(std::string_view text) {
  if (text.empty() || text.size() > kMaxText || hasControl(text)) return std::nullopt;
  Result<const CurlApi*> loaded = LoadCurl();
  if (!loaded.ok()) return std::nullopt;
  const CurlApi& curl = *loaded.value();
  CURLU* u = curl.url();
  if (u == nullptr) return std::nullopt;
  std::string s(text);
  std::optional<URLParts> out;
  if (curl.url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
    URLParts p;
    auto get = [&curl, u](CURLUPart part, std::string* dst) {
      char* v = nullptr;
      if (curl.url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) *dst = v;
      curl.free(v);
    };
    get(CURLUPART_SCHEME, &p.scheme);
    get(CURLUPART_USER, &p.user);
    get(CURLUPART_PASSWORD, &p.password);
    get(CURLUPART_HOST, &p.host);
    get(CURLUPART_PORT, &p.port);
    get(CURLUPART_PATH, &p.path);
    get(CURLUPART_QUERY, &p.query);
    out = std::move(p);
  }
  curl.url_cleanup(u);
  return out;
}

std::string origin(const URLParts& p) {
  std::string out = p.scheme + "://" + p.host;
  if (!p.port.empty()) out += ":" + p.port;
  return out;
}

// A URL whose every part but the origin is secret (a chat webhook, a generic webhook).
std::string maskSecretURL(std::string_view text) {
  std::optional<URLParts> p = parseURL(text);
  if (!p) return std::string(kMasked);
  return origin(*p) + "/" + std::string(kMasked);
}

// A URL that names a server: only a password in its user part and its query (where some
// servers take a token) are hidden.
std::string maskPlainURL(std::string_view text) {
  std::optional<URLParts> p = parseURL(text);
  if (!p) return std::string(kMasked);
  if (p->password.empty() && p->query.empty()) return std::string(text);
  std::string out = p->scheme + "://";
  if (!p->user.empty() || !p->password.empty()) {
    out += p->user;
    if (!p->password.empty()) out += ":" + std::string(kMasked);
    out += "@";
  }
  out += p->host;
  if (!p->port.empty()) out += ":" + p->port;
  out += p->path;
  if (!p->query.empty()) out += "?" + std::string(kMasked);
  return out;
}

// The value Mask shows for a member.
std::string maskedText(const MemberSpec& m, std::string_view value) {
  if (m.type == Type::kURL) return m.secret ? maskSecretURL(value) : maskPlainURL(value);
  return std::string(kMasked);
}

bool hidesSomething(const MemberSpec& m) { return m.secret || m.type == Type::kURL; }

bool isAddress(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("<>()[]\\,;:\"").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool isHost(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.find(':') != std::string_view::npos) {
    // An IPv6 address, bracketed or not.
    if (s.front() == '[') {
      if (s.back() != ']') return false;
      s = s.substr(1, s.size() - 2);
    }
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

bool isBotToken(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (i < colon) {
      if (!std::isdigit(c)) return false;
    } else if (i > colon && !std::isalnum(c) && c != '_' && c != '-') {
      return false;
    }
  }
  return s.size() <= 256;
}

std::optional<int64_t> intOf(const json::Value& v) {
  if (v.kind != json::Kind::kNumber) return std::nullopt;
  int64_t out = 0;
  json::FieldReader r;
  r.Read(v, &out);
  if (!r.status().ok()) return std::nullopt;
  return out;
}

// Checks one present, non-null member value.
Status checkMember(const MemberSpec& m, const json::Value& v) {
  auto fail = [&m](std::string_view what) {
    return Status(Error(fmt::format("member {}: {}", quoted(m.name), what)));
  };
  auto str = [&v]() -> std::optional<std::string_view> {
    if (v.kind != json::Kind::kString) return std::nullopt;
    return std::string_view(v.text);
  };
  switch (m.type) {
    case Type::kURL: {
      auto s = str();
      if (!s) return fail("must be a URL (a string)");
      // URLs are read as libcurl will read them; without it none can be checked.
      if (Result<const CurlApi*> curl = LoadCurl(); !curl.ok()) return Status(curl.error());
      std::optional<URLParts> p = parseURL(*s);
      if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty()) {
        return fail("must be an http:// or https:// URL");
      }
      return Status::OK();
    }
    case Type::kText: {
      auto s = str();
      if (!s) return fail("must be a string");
      if (s->size() > kMaxText || hasControl(*s)) return fail("must be one line of text");
      return Status::OK();
    }
    case Type::kInt: {
      std::optional<int64_t> n = intOf(v);
      if (!n || *n < m.min || *n > m.max) {
        return fail(fmt::format("must be an integer from {} to {}", m.min, m.max));
      }
      return Status::OK();
    }
    case Type::kChatID: {
      if (intOf(v)) return Status::OK();
      auto s = str();
      if (!s || s->empty() || s->size() > 128 || hasControl(*s)) {
        return fail("must be a chat id (an integer or a string such as \"@channel\")");
      }
      return Status::OK();
    }
    case Type::kBotToken: {
      auto s = str();
      if (!s || !isBotToken(*s)) return fail("must be a bot token (digits, a colon, letters)");
      return Status::OK();
    }
    case Type::kSecurity: {
      auto s = str();
      if (!s || (*s != "starttls" && *s != "tls" && *s != "none")) {
        return fail("must be \"starttls\", \"tls\" or \"none\"");
      }
      return Status::OK();
    }
    case Type::kHost: {
      auto s = str();
      if (!s || !isHost(*s)) return fail("must be a host name or an IP address");
      return Status::OK();
    }
    case Type::kAddress: {
      auto s = str();
      if (!s || !isAddress(*s)) return fail("must be an e-mail address such as alerts@example.org");
      return Status::OK();
    }
    case Type::kAddresses: {
      if (v.kind != json::Kind::kArray || v.items.empty() || v.items.size() > kMaxRecipients) {
        return fail(fmt::format("must be a list of 1 to {} e-mail addresses", kMaxRecipients));
      }
      for (const json::Value& item : v.items) {
        if (item.kind != json::Kind::kString || !isAddress(item.text)) {
          return fail("must hold e-mail addresses such as you@example.org");
        }
      }
      return Status::OK();
    }
    case Type::kPath: {
      auto s = str();
      if (!s || s->empty() || s->front() != '/' || s->size() > kMaxText || hasControl(*s)) {
        return fail("must be an absolute file path");
      }
      return Status::OK();
    }
  }
  return fail("unknown type");
}

// A member that counts: present and not null. An empty string in an optional member counts as
// absent too, so that a client can clear it.
bool present(const MemberSpec& m, const json::Value* v) {
  if (v == nullptr || v->kind == json::Kind::kNull) return false;
  if (!m.required && v->kind == json::Kind::kString && v->text.empty()) return false;
  return true;
}

// Settings parsed against their kind's members.
struct Parsed {
  const KindSpec* kind = nullptr;
  json::Value root;
  const json::Value* get(std::string_view name) const { return json::Find(root, name); }
  std::string text(std::string_view name, std::string_view fallback = "") const {
    const json::Value* v = get(name);
    if (v == nullptr || v->kind != json::Kind::kString || v->text.empty()) {
      return std::string(fallback);
    }
    return v->text;
  }
  std::optional<int64_t> integer(std::string_view name) const {
    const json::Value* v = get(name);
    return v == nullptr ? std::nullopt : intOf(*v);
  }
};

Result<Parsed> parseObject(std::string_view kind, std::string_view settingsJSON) {
  Parsed p;
  p.kind = findKind(kind);
  if (p.kind == nullptr) {
    return Error(fmt::format("unknown channel kind {}", quoted(kind)));
  }
  Result<json::Value> v = json::Parse(settingsJSON, json::ParseMode::kWhole);
  // The parser's text may quote a character of the input, which may be part of a secret.
  if (!v.ok()) return Error("settings: invalid JSON");
  if (v.value().kind != json::Kind::kObject) return Error("settings: must be a JSON object");
  p.root = std::move(v).value();
  return p;
}

Result<Parsed> parseValid(std::string_view kind, std::string_view settingsJSON) {
  Result<Parsed> r = parseObject(kind, settingsJSON);
  if (!r.ok()) return r;
  const Parsed& p = r.value();
  const auto& members = p.root.members;
  for (size_t i = 0; i < members.size(); i++) {
    if (findMember(*p.kind, members[i].key) == nullptr) {
      return Error(fmt::format("unknown member {}", quoted(members[i].key)));
    }
    for (size_t j = 0; j < i; j++) {
      if (members[j].key == members[i].key) {
        return Error(fmt::format("member {} given twice", quoted(members[i].key)));
      }
    }
  }
  for (const MemberSpec& m : p.kind->members) {
    const json::Value* v = p.get(m.name);
    if (!present(m, v)) {
      if (m.required) return Error(fmt::format("missing member {}", quoted(m.name)));
      continue;
    }
    if (Status s = checkMember(m, *v); !s.ok()) return s.error();
  }
  if (p.kind->kind == "email") {
    bool hasPassword = present(*findMember(*p.kind, "password"), p.get("password"));
    if (hasPassword && p.text("username").empty()) {
      return Error("member \"username\": needed with a password");
    }
    // A login over plain SMTP would send the password in the clear.
    if (hasPassword && p.text("security", "starttls") == "none") {
      return Error("member \"password\": needs security \"starttls\" or \"tls\"");
    }
  }
  return r;
}

// --- Message texts ----------------------------------------------------------------------

// A header value with line breaks and other control characters made blanks, so that outside
// text (an agent's name) can never add a header.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A header value as ASCII: as it is when it is ASCII, otherwise as encoded words
// (=?UTF-8?B?...?=), each at most 75 characters and cut between UTF-8 characters, joined by sep.
std::string headerText(std::string_view raw, std::string_view sep) {
  std::string s = oneLine(raw);
  if (isASCII(s)) return s;
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = std::min(start + 45, s.size());
    // Back up to the start of a UTF-8 character.
    while (end > start + 1 && end < s.size() && (uint8_t(s[end]) & 0xC0) == 0x80) end--;
    if (!out.empty()) out += sep;
    out += "=?UTF-8?B?" + base64(std::string_view(s).substr(start, end - start)) + "?=";
    start = end;
  }
  return out;
}

// At most max bytes of s, cut between UTF-8 characters.
std::string cut(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (uint8_t(s[end]) & 0xC0) == 0x80) end--;
  s.resize(end);
  return s;
}

std::string fullText(const Message& msg) {
  if (msg.body.empty()) return msg.title;
  if (msg.title.empty()) return msg.body;
  return msg.title + "\n" + msg.body;
}

void optionalNumber(json::Writer& w, const std::optional<double>& v) {
  if (v && std::isfinite(*v)) {
    w.Float(*v);
  } else {
    w.Null();
  }
}

// Slack reads &, < and > in text as markup.
std::string slackEscape(std::string_view s) {
  std::string out;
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
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const char* const kJSONHeader = "Content-Type: application/json";

void addURLSecrets(const std::string& url, bool wholeURL, Request* req) {
  std::optional<URLParts> p = parseURL(url);
  if (wholeURL) {
    req->secrets.push_back(url);
    if (p) {
      if (p->path.size() > 1) req->secrets.push_back(p->path.substr(1));
      if (!p->query.empty()) req->secrets.push_back(p->query);
    }
  }
  if (p && !p->password.empty()) req->secrets.push_back(p->password);
  if (p && !p->query.empty()) req->secrets.push_back(p->query);
}

std::string rfc5322Date(int64_t unix) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} +0000", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::string emailText(const Parsed& p, const Message& msg, int64_t nowUnix) {
  std::vector<std::string> to;
  for (const json::Value& v : p.get("to")->items) to.push_back(v.text);
  std::string from = p.text("from");
  std::string domain = from.substr(from.rfind('@') + 1);
  std::random_device rd;
  int64_t when = msg.at != 0 ? msg.at : nowUnix;
  std::string out;
  out += "Date: " + rfc5322Date(when) + "\r\n";
  out += "From: " + from + "\r\n";
  std::string toLine;
  for (const std::string& a : to) toLine += (toLine.empty() ? "" : ", ") + a;
  out += "To: " + toLine + "\r\n";
  // Mail lines stop at 998 characters; a title is far shorter, but outside text is in it.
  out += "Subject: " + headerText(cut(msg.title, 900), "\r\n ") + "\r\n";
  out += fmt::format("Message-ID: <{}.{:08x}{:08x}@{}>\r\n", when, rd(), rd(), domain);
  out += "Auto-Submitted: auto-generated\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  out += "\r\n";
  std::string body = msg.body.empty() ? msg.title : msg.body;
  body += "\n";
  std::string encoded = base64(body);
  for (size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  return out;
}

}  // namespace

std::span<const std::string_view> Kinds() { return kKinds; }

Status Validate(std::string_view kind, std::string_view settingsJSON) {
  Result<Parsed> r = parseValid(kind, settingsJSON);
  return r.ok() ? Status::OK() : Status(r.error());
}

std::string Mask(std::string_view kind, std::string_view settingsJSON) {
  Result<Parsed> r = parseObject(kind, settingsJSON);
  if (!r.ok()) return "{}";
  const Parsed& p = r.value();
  std::string out = "{";
  bool first = true;
  std::vector<std::string_view> done;
  for (const json::Member& mem : p.root.members) {
    const MemberSpec* m = findMember(*p.kind, mem.key);
    if (m == nullptr) continue;
    if (std::find(done.begin(), done.end(), mem.key) != done.end()) continue;
    done.push_back(mem.key);
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(&out, mem.key);
    out.push_back(':');
    if (!hidesSomething(*m) || mem.value.kind == json::Kind::kNull ||
        (mem.value.kind == json::Kind::kString && mem.value.text.empty())) {
      json::AppendValue(&out, mem.value);
    } else if (mem.value.kind == json::Kind::kString) {
      json::AppendString(&out, maskedText(*m, mem.value.text));
    } else {
      json::AppendString(&out, kMasked);
    }
  }
  out.push_back('}');
  return out;
}

Result<std::string> MergeSecrets(std::string_view kind, std::string_view updateJSON,
                                 std::string_view storedJSON) {
  Result<Parsed> update = parseObject(kind, updateJSON);
  if (!update.ok()) return update.error();
  Result<Parsed> storedR = parseObject(kind, storedJSON);
  Parsed stored = storedR.ok() ? std::move(storedR).value() : Parsed{};
  json::Value merged = std::move(update).value().root;
  for (const MemberSpec& m : findKind(kind)->members) {
    if (!hidesSomething(m)) continue;
    const json::Value* sv = stored.kind != nullptr ? stored.get(m.name) : nullptr;
    bool storedText = sv != nullptr && sv->kind == json::Kind::kString && !sv->text.empty();
    bool found = false;
    for (json::Member& mem : merged.members) {
      if (mem.key != m.name) continue;
      found = true;
      if (mem.value.kind == json::Kind::kNull && m.secret && storedText) {
        mem.value = *sv;  // as if absent
        continue;
      }
      if (mem.value.kind != json::Kind::kString) continue;
      if (storedText && mem.value.text == maskedText(m, sv->text)) {
        mem.value = *sv;
      } else if (mem.value.text.find(kMasked) != std::string::npos &&
                 !(storedText && mem.value.text == sv->text)) {
        return Error(
            fmt::format("member {}: masked value does not match the stored one", quoted(m.name)));
      }
    }
    if (!found && m.secret && storedText) {
      merged.members.push_back(json::Member{std::string(m.name), *sv});
    }
  }
  std::string out;
  json::AppendValue(&out, merged);
  return out;
}

Result<Request> BuildRequest(const Channel& ch, const Message& msg, int64_t nowUnix) {
  Result<Parsed> r = parseValid(ch.kind, ch.settingsJSON);
  if (!r.ok()) return Wrap("settings", r.error());
  const Parsed& p = r.value();
  const std::string_view kind = p.kind->kind;
  Request req;
  req.caFile = p.text("ca_file");
  const std::string state = msg.resolved ? "resolved" : "firing";
  req.headers.push_back("User-Agent: tallowmarch-server");
  // libcurl would otherwise wait for a "100 Continue" before a larger body.
  req.headers.push_back("Expect:");

  if (kind == "webhook") {
    req.url = p.text("url");
    addURLSecrets(req.url, /*wholeURL=*/true, &req);
    req.headers.push_back(kJSONHeader);
    json::Writer w;
    w.BeginObject();
    w.Key("agent");
    w.String(msg.agent);
    w.Key("rule");
    w.String(msg.rule);
    w.Key("state");
    w.String(state);
    w.Key("title");
    w.String(msg.title);
    w.Key("message");
    w.String(msg.body);
    w.Key("value");
    optionalNumber(w, msg.value);
    w.Key("threshold");
    optionalNumber(w, msg.threshold);
    w.Key("url");
    w.String(msg.url);
    w.Key("at");
    w.Int(msg.at);
    w.EndObject();
    req.body = std::move(w).Finish().value();
  } else if (kind == "ntfy") {
    req.url = p.text("url");
    addURLSecrets(req.url, /*wholeURL=*/true, &req);
    std::string token = p.text("token");
    if (!token.empty()) {
      req.secrets.push_back(token);
      req.headers.push_back("Authorization: Bearer " + token);
    }
    int64_t priority = msg.resolved || msg.rule == "test" ? 3 : p.integer("priority").value_or(4);
    req.headers.push_back("Content-Type: text/plain; charset=utf-8");
    req.headers.push_back("Title: " + headerText(msg.title, " "));
    req.headers.push_back(fmt::format("Priority: {}", priority));
    std::string tags = msg.resolved ? "white_check_mark" : "rotating_light";
    if (msg.rule == "test") tags = "test_tube";
    if (!msg.rule.empty() && msg.rule != "test") tags += "," + oneLine(msg.rule);
    req.headers.push_back("Tags: " + headerText(tags, " "));
    if (!msg.url.empty()) req.headers.push_back("Click: " + oneLine(msg.url));
    req.body = msg.body.empty() ? msg.title : msg.body;
  } else if (kind == "gotify") {
    std::string base = trimSlash(p.text("url"));
    addURLSecrets(base, /*wholeURL=*/false, &req);
    std::optional<URLParts> parts = parseURL(base);
    // The query (where a token may sit) stays after the path.
    if (parts && !parts->query.empty()) {
      req.url = origin(*parts) + trimSlash(parts->path) + "/message?" + parts->query;
    } else {
      req.url = base + "/message";
    }
    std::string token = p.text("token");
    req.secrets.push_back(token);
    req.headers.push_back("X-Gotify-Key: " + token);
    req.headers.push_back(kJSONHeader);
    int64_t priority = msg.resolved || msg.rule == "test" ? 4 : p.integer("priority").value_or(8);
    json::Writer w;
    w.BeginObject();
    w.Key("title");
    w.String(msg.title);
    w.Key("message");
    w.String(msg.body.empty() ? msg.title : msg.body);
    w.Key("priority");
    w.Int(priority);
    w.EndObject();
    req.body = std::move(w).Finish().value();
  } else if (kind == "discord") {
    req.url = p.text("url");
    addURLSecrets(req.url, /*wholeURL=*/true, &req);
    req.headers.push_back(kJSONHeader);
    json::Writer w;
    w.BeginObject();
    w.Key("content");
    w.String(cut(fullText(msg), kDiscordMax));
    // An agent named "@everyone" must not ping a whole server.
    w.Key("allowed_mentions");
    w.BeginObject();
    w.Key("parse");
    w.BeginArray();
    w.EndArray();
    w.EndObject();
    w.EndObject();
    req.body = std::move(w).Finish().value();
  } else if (kind == "slack") {
    req.url = p.text("url");
    addURLSecrets(req.url, /*wholeURL=*/true, &req);
    req.headers.push_back(kJSONHeader);
    json::Writer w;
    w.BeginObject();
    w.Key("text");
    w.String(slackEscape(fullText(msg)));
    w.EndObject();
    req.body = std::move(w).Finish().value();
  } else if (kind == "telegram") {
    std::string token = p.text("token");
    std::string api = trimSlash(p.text("api_url", kTelegramAPI));
    addURLSecrets(api, /*wholeURL=*/false, &req);
    req.url = api + "/bot" + token + "/sendMessage";
    req.secrets.push_back(token);
    req.secrets.push_back(req.url);
    req.telegram = true;
    req.headers.push_back(kJSONHeader);
    json::Writer w;
    w.BeginObject();
    w.Key("chat_id");
    const json::Value* chat = p.get("chat_id");
    if (std::optional<int64_t> n = intOf(*chat)) {
      w.Int(*n);
    } else {
      w.String(chat->text);
    }
    w.Key("text");
    w.String(cut(fullText(msg), kTelegramMax));
    w.EndObject();
    req.body = std::move(w).Finish().value();
  } else if (kind == "email") {
    req.smtp = true;
    req.headers.clear();
    std::string security = p.text("security", "starttls");
    int64_t port = p.integer("port").value_or(security == "tls" ? 465 : 587);
    if (security == "none" && !p.integer("port")) port = 25;
    std::string host = p.text("host");
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    req.url = fmt::format("{}://{}:{}", security == "tls" ? "smtps" : "smtp", host, port);
    req.requireTLS = security == "starttls";
    req.username = p.text("username");
    req.password = p.text("password");
    if (!req.password.empty()) req.secrets.push_back(req.password);
    req.mailFrom = "<" + p.text("from") + ">";
    for (const json::Value& v : p.get("to")->items) req.rcpt.push_back("<" + v.text + ">");
    req.body = emailText(p, msg, nowUnix);
  }
  // Short secrets would blank out ordinary words of a detail; none of the kinds has one.
  std::erase_if(req.secrets, [](const std::string& s) { return s.size() < 4; });
  return req;
}

}  // namespace tallowmarch::delivery
