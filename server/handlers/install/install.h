// The agent's one-command install: the install script and the agent tarballs, served below
// kPrefix from one folder of files that hold no secret.
//
//   GET /agent/install.sh                         the script, with the server's addresses
//                                                  filled in from the request's Host header
//   GET /agent/tallowmarch-agent-<arch>.tar.gz    a tarball, as it is in the folder
//
// The handler keeps only constant state and may run on several threads at once. It logs
// nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_INSTALL_INSTALL_H_
#define TALLOWMARCH_SERVER_HANDLERS_INSTALL_INSTALL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace tallowmarch::install {

inline constexpr const char* kPrefix = "/agent/";
// The environment variable that names the folder; without it, kPackagedDir when it exists.
inline constexpr const char* kDirVariable = "TALLOWMARCH_AGENT_DIST";
inline constexpr const char* kPackagedDir = "/usr/share/tallowmarch/agent";

// The folder to serve: $TALLOWMARCH_AGENT_DIST when set and not empty, else kPackagedDir
// when it is a folder, else nullopt (nothing is served).
std::optional<std::string> FindDir();

// The Host header's value when it is a plain "name[:port]", "ipv4[:port]" or
// "[ipv6][:port]" (nothing a shell or URL could read otherwise), else nullopt.
std::optional<std::string> CheckHost(std::string_view host);

// text in single quotes for a POSIX shell ("'" written as '\'').
std::string ShellQuote(std::string_view text);

// The handler of kPrefix. dir is the folder (see FindDir); udpPort the port the server's
// UDP intake listens on, given to agents beside the host the client used.
//   GET or HEAD install.sh: 200 "text/x-shellscript" with the lines
//     server_http='...' and server_udp='...' of the script set to "http://<Host>" and
//     "<host>:<udpPort>"; 400 "invalid Host header" when CheckHost refuses the header.
//   GET or HEAD tallowmarch-agent-<arch>.tar.gz (arch: amd64, arm64, armhf):
//     200 "application/gzip" with the file.
//   Any other name, or a file missing from dir: 404 "404 page not found". Other methods:
//   405 "method not allowed".
http::Handler Handler(std::string dir, uint16_t udpPort);

}  // namespace tallowmarch::install

#endif  // TALLOWMARCH_SERVER_HANDLERS_INSTALL_INSTALL_H_
