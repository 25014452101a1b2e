// Checks of a request head that decide how its body is framed. Plain code, without the
// parser, so that it stays quick to build and can be fuzzed on its own.
#include <string_view>

#include "platform/base/text.h"
#include "platform/http/http_internal.h"

namespace tallowmarch::http::internal {

namespace {

constexpr std::string_view kEnd = "\r\n\r\n";

// The coding name of one transfer-coding list element, without its parameters.
std::string_view codingName(std::string_view item) {
  return text::TrimOWS(item.substr(0, item.find(';')));
}

// Folds one Content-Length value (a comma-separated list of equal decimals, as the parser
// takes it) into *length. False when it is no such list or disagrees with *length.
bool addLength(std::string_view value, std::optional<uint64_t>* length) {
  bool ok = true;
  text::AnyListItem(value, [&](std::string_view item) {
    std::optional<uint64_t> n = text::ParseDecimal<uint64_t>(item);
    if (!n || (*length && **length != *n)) {
      ok = false;
      return true;
    }
    *length = n;
    return false;
  });
  return ok;
}

}  // namespace

size_t HeadEnd(std::string_view buf, size_t from) {
  // The blank line may straddle what was searched before.
  const size_t start = from > kEnd.size() - 1 ? from - (kEnd.size() - 1) : 0;
  if (start >= buf.size()) return 0;
  const size_t at = buf.find(kEnd, start);
  return at == std::string_view::npos ? 0 : at + kEnd.size();
}

HeadFraming CheckHead(std::string_view head) {
  HeadFraming f;
  size_t eol = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, eol);
  const size_t sp = requestLine.rfind(' ');
  const std::string_view version =
      sp == std::string_view::npos ? std::string_view() : requestLine.substr(sp + 1);
  // "HTTP/1.x" with x of 1 or more reads as HTTP/1.1; anything malformed is the parser's.
  f.http11 = version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '1' &&
             version[7] <= '9';

  int hosts = 0;
  bool transferEncoding = false;
  bool contentLength = false;
  bool badLength = false;
  int chunkedSeen = 0;
  std::string_view lastCoding;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    if (line.empty()) break;  // the blank line that ends the head
    if (line.front() == ' ' || line.front() == '\t') {
      f.refusal = "folded header line";
      f.length.reset();
      return f;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the parser refuses it
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = text::TrimOWS(line.substr(colon + 1));
    if (text::EqualFoldASCII(name, "Host")) {
      ++hosts;
    } else if (text::EqualFoldASCII(name, "Transfer-Encoding")) {
      transferEncoding = true;
      text::AnyListItem(value, [&](std::string_view item) {
        std::string_view coding = codingName(item);
        if (coding.empty()) return false;  // an empty list element counts for nothing
        if (text::EqualFoldASCII(coding, "chunked")) ++chunkedSeen;
        lastCoding = coding;
        return false;
      });
    } else if (text::EqualFoldASCII(name, "Content-Length")) {
      contentLength = true;
      if (!addLength(value, &f.length)) badLength = true;
    }
  }

  if (f.http11 && hosts == 0) {
    f.refusal = "missing Host";
  } else if (f.http11 && hosts > 1) {
    f.refusal = "repeated Host";
  } else if (transferEncoding && !f.http11) {
    f.refusal = "Transfer-Encoding on HTTP/1.0";
  } else if (transferEncoding && contentLength) {
    f.refusal = "both Content-Length and Transfer-Encoding";
  } else if (transferEncoding &&
             (chunkedSeen != 1 || !text::EqualFoldASCII(lastCoding, "chunked"))) {
    f.refusal = "Transfer-Encoding without a final chunked";
  } else if (badLength) {
    f.refusal = "invalid Content-Length";
  }
  if (!f.refusal.empty()) {
    f.length.reset();
    return f;
  }
  f.chunked = transferEncoding;
  return f;
}

}  // namespace tallowmarch::http::internal
