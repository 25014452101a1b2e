#include "agent/settings.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <climits>

#include "agent/host.h"
#include "platform/base/text.h"
#include "platform/json/json.h"

extern char** environ;

namespace tallowmarch::agent {
namespace {

// A variable that is set but empty counts as unset: AGENT_INTERVAL="" gives 5 seconds, not an
// error.
std::string get(const Env& env, const std::string& key, const std::string& fallback) {
  auto it = env.find(key);
  return it == env.end() || it->second.empty() ? fallback : it->second;
}

Error bad(const std::string& var, const std::string& value, const std::string& why) {
  return Error(fmt::format("{}=\"{}\": {}", var, value, why));
}

std::optional<uint16_t> parsePort(std::string_view s) {
  std::optional<uint16_t> v = text::ParseDecimal<uint16_t>(s);
  // Zero is a valid number but not a port one can send to.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

bool hasControl(const std::string& s) {
  // The unsigned type matters: as signed char, the bytes of a UTF-8 "é" would be negative, fall
  // below 0x20 and be refused.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

Result<HTTPBase> parseHTTPBase(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error("not a URL: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "http") return Error("only http:// URLs are supported");
  if (u.has_userinfo()) return Error("user information is not supported; use AGENT_TOKEN");
  if (u.has_query() || u.has_fragment()) return Error("a query or fragment is not allowed");
  HTTPBase b;
  b.host = u.host_address();
  if (b.host.empty()) return Error("the URL has no host");
  // host_address() returns an IPv6 address without its brackets; they are put back so that a port
  // can follow unambiguously.
  if (u.host_type() == boost::urls::host_type::ipv6) b.host = "[" + b.host + "]";
  if (u.has_port()) {
    auto port = parsePort(u.port());
    if (!port) return Error("bad port");
    b.port = *port;
  }
  // The path stays percent-encoded. Without its trailing slashes a bare "/" becomes an empty
  // prefix, and a path that starts with "/" can be appended without doubling it.
  b.pathPrefix = std::string(u.encoded_path());
  while (!b.pathPrefix.empty() && b.pathPrefix.back() == '/') b.pathPrefix.pop_back();
  b.display = text;
  return b;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

// Whether obj holds a member matching name (by the reading rules) whose value is an object.
const json::Value* objectMember(const json::Value& obj, std::string_view name) {
  const json::Value* found = nullptr;
  const std::string_view names[] = {name};
  // Later duplicates win, as when the record is read.
  for (const json::Member& m : obj.members) {
    if (json::MatchKey(m.key, names)) found = &m.value;
  }
  return found != nullptr && found->kind == json::Kind::kObject ? found : nullptr;
}

}  // namespace

Status CheckAgentID(std::string_view id) {
  if (id.empty()) return Error("empty");
  if (id.size() > kMaxAgentIDBytes) {
    return Error(fmt::format("{} bytes long, {} at most", id.size(), kMaxAgentIDBytes));
  }
  if (!validUTF8(id)) return Error("not valid UTF-8");
  if (auto st = models::CheckAddressableHostname(id); !st.ok()) return st;
  return CheckTopicText("the identity", std::string(id));
}

Status ReadAgentConfig(std::string_view text, models::AgentConfig* out) {
  auto doc = json::Parse(text, json::ParseMode::kWhole);
  if (!doc.ok()) return doc.error();
  if (doc.value().kind != json::Kind::kObject) {
    return Error(
        fmt::format("the settings are {}, not an object", json::KindName(doc.value().kind)));
  }
  const json::Value* protocols = objectMember(doc.value(), "protocols");
  if (objectMember(doc.value(), "metrics") == nullptr || protocols == nullptr ||
      objectMember(*protocols, "udp") == nullptr || objectMember(*protocols, "mqtt") == nullptr) {
    return Error(
        "the settings lack \"metrics\" or \"protocols\" (with \"udp\" and \"mqtt\") as "
        "objects");
  }
  return models::FromJSON(text, models::ReadMode::kWhole, out);
}

// MQTT forbids wildcards in a topic that is published to. A "/" is accepted here because a topic
// base may have several levels.
Status CheckTopicText(const std::string& what, const std::string& s) {
  if (s.empty()) return Error(what + " is empty");
  if (s.find_first_of("+#") != std::string::npos) {
    return Error(what + " holds an MQTT wildcard (\"+\" or \"#\")");
  }
  if (hasControl(s)) return Error(what + " holds a control character");
  return Status::OK();
}

Result<Settings> LoadSettings(const Env& env, const std::string& hostname) {
  Settings s;

  s.id = get(env, "AGENT_ID", hostname);
  if (s.id.empty()) return Error("AGENT_ID: empty, and the host name is unknown");
  if (auto st = CheckAgentID(s.id); !st.ok()) {
    // Quoted escaped and cut short: the value may be long or not text at all.
    constexpr size_t kShown = 64;
    return Error(fmt::format("AGENT_ID={:?}{}: {}", s.id.substr(0, kShown),
                             s.id.size() > kShown ? "..." : "", st.error().message()));
  }

  std::string udp = get(env, "AGENT_SERVER_UDP", "127.0.0.1:9999");
  size_t colon = udp.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return bad("AGENT_SERVER_UDP", udp, "expected host:port");
  }
  auto udpPort = parsePort(std::string_view(udp).substr(colon + 1));
  if (!udpPort) return bad("AGENT_SERVER_UDP", udp, "the port must be a number from 1 to 65535");
  s.udpHost = udp.substr(0, colon);
  if (s.udpHost.size() >= 2 && s.udpHost.front() == '[' && s.udpHost.back() == ']') {
    s.udpHost = s.udpHost.substr(1, s.udpHost.size() - 2);
  }
  s.udpPort = *udpPort;
  s.udpDisplay = udp;

  std::string http = get(env, "AGENT_SERVER_HTTP", "http://127.0.0.1:8080");
  auto base = parseHTTPBase(http);
  if (!base.ok()) return bad("AGENT_SERVER_HTTP", http, base.error().message());
  s.http = base.value();

  auto broker = mqtturl::ParseBrokerURL(get(env, "AGENT_MQTT_BROKER", "tcp://127.0.0.1:1883"));
  if (!broker.ok()) return Error("AGENT_MQTT_BROKER: " + broker.error().message());
  s.broker = broker.value();

  s.topicBase = get(env, "AGENT_TOPIC_BASE", "tallowmarch/agents");
  if (auto st = CheckTopicText("the topic base", s.topicBase); !st.ok()) {
    return bad("AGENT_TOPIC_BASE", s.topicBase, st.error().message());
  }

  std::string interval = get(env, "AGENT_INTERVAL", "5");
  {
    std::optional<long> v = text::ParseDecimal<long>(interval);
    if (!v || *v < 1 || *v > 86400) {
      return bad("AGENT_INTERVAL", interval, "must be a whole number of seconds from 1 to 86400");
    }
    s.interval = std::chrono::seconds(*v);
  }

  s.mount = get(env, "AGENT_MOUNT", "/");
  if (s.mount.front() != '/') return bad("AGENT_MOUNT", s.mount, "must be an absolute path");

  s.smartDevice = get(env, "AGENT_SMART_DEVICE", "");
  if (!s.smartDevice.empty() && s.smartDevice.front() == '-') {
    // It is handed to smartctl as an argument; one that looks like an option is refused.
    return bad("AGENT_SMART_DEVICE", s.smartDevice, "must be a device path");
  }

  std::string stateDefault;
  if (std::string xdg = get(env, "XDG_STATE_HOME", ""); !xdg.empty() && xdg.front() == '/') {
    stateDefault = xdg + "/tallowmarch-agent/state.json";
  } else if (std::string home = get(env, "HOME", ""); !home.empty() && home.front() == '/') {
    stateDefault = home + "/.local/state/tallowmarch-agent/state.json";
  } else {
    stateDefault = "/var/lib/tallowmarch-agent/state.json";
  }
  s.stateFile = get(env, "AGENT_STATE_FILE", stateDefault);

  s.token = get(env, "AGENT_TOKEN", "");
  if (hasControl(s.token) || s.token.find(' ') != std::string::npos) {
    return Error("AGENT_TOKEN: holds a blank or a control character");
  }

  s.root = get(env, "AGENT_ROOT", "");
  while (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  if (s.root == "/") s.root.clear();
  if (!s.root.empty() && s.root.front() != '/') {
    return bad("AGENT_ROOT", s.root, "must be an absolute path");
  }
  s.diskInclude = ParseNameList(get(env, "AGENT_DISK_INCLUDE", ""));
  s.diskExclude = ParseNameList(get(env, "AGENT_DISK_EXCLUDE", ""));
  s.interfaceInclude = ParseNameList(get(env, "AGENT_INTERFACE_INCLUDE", ""));
  return s;
}

Env ProcessEnv() {
  Env env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    // Splits at the first "=", so "A=b=c" maps A to "b=c".
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and its last byte is held back from the call, so the name ends in a NUL
  // even if the system cuts it short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::string> EffectiveServerURI(const mqtturl::BrokerURL& broker,
                                       const models::MQTTConfig& cfg) {
  bool host = !cfg.Host.empty();
  bool port = cfg.Port >= 1 && cfg.Port <= 65535;
  if (!host && !port) return broker.serverURI;
  auto parsed = boost::urls::parse_uri(broker.serverURI);
  if (!parsed) return Error("invalid broker URL: " + parsed.error().message());
  boost::urls::url u(*parsed);
  if (host) {
    if (hasControl(cfg.Host) || cfg.Host.find_first_of("/?#@ ") != std::string::npos) {
      return Error("invalid broker host in the settings");
    }
    std::string h = cfg.Host;
    // set_host_address expects a bare IPv6 address and writes the brackets itself.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    u.set_host_address(h);
  }
  if (port) u.set_port_number(static_cast<uint16_t>(cfg.Port));
  return std::string(u.buffer());
}

std::string EffectiveTopicBase(const Settings& s, const models::MQTTConfig& cfg) {
  return cfg.TopicBase.empty() ? s.topicBase : cfg.TopicBase;
}

}  // namespace tallowmarch::agent
