#include "platform/http/mime.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/text.h"

namespace tallowmarch::http {

namespace {

std::string withCharset(std::string type) {
  if (type.compare(0, 5, "text/") == 0 &&
      text::ToLowerASCII(type).find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

using TypeTable = std::map<std::string, std::string, std::less<>>;

TypeTable loadTypes() {
  TypeTable t = {
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xhtml", "application/xhtml+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // The system table fills in what the built-in one lacks; the built-in entries win so a
  // dashboard is served the same way on every machine.
  std::ifstream in("/etc/mime.types");
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, ext;
    if (!(words >> type)) continue;
    while (words >> ext) t.emplace("." + text::ToLowerASCII(ext), withCharset(type));
  }
  return t;
}

// --- Content sniffing -----------------------------------------------------------------

bool isWS(uint8_t c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Binary data bytes: control characters other than TAB, LF, FF, CR and ESC.
bool isBinary(uint8_t c) {
  // Bytes of 0x7f and above do not count as binary, so UTF-8 text stays text.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

bool hasPrefix(std::string_view data, std::string_view sig) {
  // substr stops at the end of the data, so input shorter than the signature compares unequal
  // instead of being read past its end.
  return data.substr(0, sig.size()) == sig;
}

// pattern and mask of equal length; data & mask must equal pattern.
bool masked(std::string_view data, std::string_view pattern, std::string_view mask,
            bool skipWS = false) {
  if (skipWS) {
    while (!data.empty() && isWS(static_cast<uint8_t>(data.front()))) data.remove_prefix(1);
  }
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A zero mask byte needs a zero pattern byte and then accepts whatever the data holds. The
    // RIFF and FORM patterns use this to step over the four length bytes at offsets 4 to 7.
    if ((static_cast<uint8_t>(data[i]) & static_cast<uint8_t>(mask[i])) !=
        static_cast<uint8_t>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag at the start (after white space), letter case ignored, followed by a blank
// or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  while (!data.empty() && isWS(static_cast<uint8_t>(data.front()))) data.remove_prefix(1);
  // The extra byte is the blank or ">" checked below, so a bare "<b" at the end of the data is not
  // a tag.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    // Clearing bit 0x20 turns h (0x68) into H (0x48). It is done only where the tag has a letter,
    // since it would also change "<" or "!" and those would no longer match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[i]) return false;
  }
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

// Recognises a leading ftyp box: four bytes of big-endian size, "ftyp", the major brand, the minor
// version, then compatible brands of four bytes each.
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t boxSize = (static_cast<uint8_t>(data[0]) << 24) | (static_cast<uint8_t>(data[1]) << 16) |
                     (static_cast<uint8_t>(data[2]) << 8) | static_cast<uint8_t>(data[3]);
  // The whole box must be in the data, which keeps the loop below in range. The caller passes at
  // most 512 bytes, so a longer box is not recognised. A size of 0 gets past this test, but then
  // the loop has nothing to visit and the answer is false.
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    // Three letters are compared, so mp41 and mp42 both match. A size of 0x18 (24) checks the
    // brands at offsets 8, 16 and 20.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Letters must be upper case here, because htmlTag folds only the data. "<B" does not catch
// "<BODY", as a blank or ">" has to follow the tag.
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

using namespace std::string_view_literals;

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  static const TypeTable types = loadTypes();
  if (ext.empty()) return "";
  auto it = types.find(text::ToLowerASCII(ext));
  return it == types.end() ? "" : it->second;
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  for (std::string_view tag : kHTMLTags) {
    if (htmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  // The full mask makes this exact: unlike the HTML tags, "<?XML" in capitals does not match.
  if (masked(data, "<?xml", "\xFF\xFF\xFF\xFF\xFF", /*skipWS=*/true))
    return "text/xml; charset=utf-8";
  if (hasPrefix(data, "%PDF-")) return "application/pdf";
  if (hasPrefix(data, "%!PS-Adobe-")) return "application/postscript";

  // Byte order marks.
  if (hasPrefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  // Byte order marks have to be tested before the final scan: UTF-16 stores H as the bytes 48 00,
  // and that zero would make the text look binary.
  if (hasPrefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (hasPrefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Images.
  if (hasPrefix(data, "\x00\x00\x01\x00"sv) || hasPrefix(data, "\x00\x00\x02\x00"sv)) {
    return "image/x-icon";
  }
  if (hasPrefix(data, "BM")) return "image/bmp";
  if (hasPrefix(data, "GIF87a") || hasPrefix(data, "GIF89a")) return "image/gif";
  // The sv suffix keeps the length of the literal. Without it the view would end at the first zero
  // byte and the pattern would shrink to "RIFF", which AVI and WAVE data share.
  if (masked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (hasPrefix(data, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (hasPrefix(data, "\xFF\xD8\xFF")) return "image/jpeg";

  // Audio and video.
  if (masked(data,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) {
    return "audio/aiff";
  }
  if (hasPrefix(data, "ID3")) return "audio/mpeg";
  if (hasPrefix(data, "OggS\x00"sv)) return "application/ogg";
  if (hasPrefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  // The literal is split because a hex escape takes in every hex digit that follows, so "\x00AVI"
  // would swallow the A. The "asm" signature below is split for the same reason.
  if (masked(data,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) {
    return "video/avi";
  }
  if (masked(data, "RIFF\x00\x00\x00\x00WAVE"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) {
    return "audio/wave";
  }
  if (isMP4(data)) return "video/mp4";
  // These four bytes open any EBML file, so other Matroska files are reported as WebM too.
  if (hasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";

  // Fonts.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (hasPrefix(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (hasPrefix(data, "OTTO")) return "font/otf";
  if (hasPrefix(data, "ttcf")) return "font/collection";
  if (hasPrefix(data, "wOFF")) return "font/woff";
  if (hasPrefix(data, "wOF2")) return "font/woff2";

  // Archives and other binary formats.
  if (hasPrefix(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (hasPrefix(data, "PK\x03\x04")) return "application/zip";
  if (hasPrefix(data, "Rar!\x1A\x07\x00"sv) || hasPrefix(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  if (hasPrefix(data,
                "\x00"
                "asm"sv))
    return "application/wasm";

  // A single binary byte within the window decides. Empty data never enters the loop and is
  // reported as text.
  for (char c : data) {
    if (isBinary(static_cast<uint8_t>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tallowmarch::http
