#include "server/handlers/install/install.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace tallowmarch::install {
namespace {

constexpr const char* kScript = "install.sh";
constexpr const char* kArchs[] = {"amd64", "arm64", "armhf"};
// The script's two lines that the handler fills in. A script read from the folder as it is
// keeps them and asks for --server instead.
constexpr std::string_view kHTTPLine = "server_http='@TALLOWMARCH_SERVER_HTTP@'";
constexpr std::string_view kUDPLine = "server_udp='@TALLOWMARCH_SERVER_UDP@'";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.';
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return std::atoi(std::string(p).c_str()) <= 65535;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

bool replace(std::string* text, std::string_view what, const std::string& with) {
  size_t at = text->find(what);
  if (at == std::string::npos) return false;
  text->replace(at, what.size(), with);
  return true;
}

http::Response fileReply(std::string body, const char* type, bool head) {
  http::Response r;
  r.SetHeader("Content-Type", type);
  r.SetHeader("Cache-Control", "no-cache");
  r.body = std::move(body);
  r.headOnly = head;
  return r;
}

}  // namespace

std::optional<std::string> FindDir() {
  if (const char* env = std::getenv(kDirVariable); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  struct stat st {};
  if (::stat(kPackagedDir, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(kPackagedDir);
  return std::nullopt;
}

std::optional<std::string> CheckHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return std::nullopt;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : host.substr(1, close - 1)) {
      bool hex = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return std::nullopt;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (!validPort(port)) return std::nullopt;
    }
    return std::string(host);
  }
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!validPort(port)) return std::nullopt;
  }
  if (name.empty() || name.front() == '-' || name.front() == '.') return std::nullopt;
  for (char c : name) {
    if (!isNameChar(c)) return std::nullopt;
  }
  return std::string(host);
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

http::Handler Handler(std::string dir, uint16_t udpPort) {
  return [dir = std::move(dir), udpPort](const http::Request& req) -> http::Response {
    const bool head = req.method == "HEAD";
    if (req.method != "GET" && !head) return http::ErrorReply(405, "method not allowed");
    std::string_view name = req.path;
    name.remove_prefix(std::string_view(kPrefix).size());

    if (name == kScript) {
      std::optional<std::string> host = CheckHost(req.HeaderValue("Host").value_or(""));
      if (!host) return http::ErrorReply(400, "invalid Host header");
      std::optional<std::string> script = readFile(dir + "/" + kScript);
      if (!script) return http::ErrorReply(404, "404 page not found");
      std::string hostOnly = *host;
      if (hostOnly.front() == '[') {
        hostOnly = hostOnly.substr(0, hostOnly.find(']') + 1);
      } else {
        hostOnly = hostOnly.substr(0, hostOnly.find(':'));
      }
      // Only the two known lines change: the rest of the script is served as it is.
      bool ok = replace(&*script, kHTTPLine, "server_http=" + ShellQuote("http://" + *host)) &&
                replace(&*script, kUDPLine,
                        "server_udp=" + ShellQuote(hostOnly + ":" + std::to_string(udpPort)));
      if (!ok) return http::ErrorReply(500, "install script without its address lines");
      return fileReply(std::move(*script), "text/x-shellscript; charset=utf-8", head);
    }
    for (const char* arch : kArchs) {
      if (name != std::string("tallowmarch-agent-") + arch + ".tar.gz") continue;
      std::optional<std::string> body = readFile(dir + "/" + std::string(name));
      if (!body) break;
      return fileReply(std::move(*body), "application/gzip", head);
    }
    return http::ErrorReply(404, "404 page not found");
  };
}

}  // namespace tallowmarch::install
