#include "agent/agent.h"

#include <netdb.h>
#include <sys/random.h>
#include <unistd.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "agent/http_client.h"
#include "agent/report.h"
#include "agent/state.h"
#include "platform/log/log.h"

#ifndef TALLOWMARCH_AGENT_VERSION
#define TALLOWMARCH_AGENT_VERSION "0.0.0"
#endif

namespace tallowmarch::agent {

const char* const kVersion = TALLOWMARCH_AGENT_VERSION;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kHTTPTimeout = std::chrono::seconds(5);
// Cap of the doubling retry delay, which therefore runs 1, 2, 4, 8, 16, 32, 60, 60 seconds.
constexpr auto kMaxRetryDelay = std::chrono::seconds(60);

// The agent's identity as one path segment: everything but the unreserved characters escaped.
std::string percentEscape(const std::string& s) {
  // A slash in the identity must not add a path level: "salon/pi 2" becomes "salon%2Fpi%202".
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

// Whether "online" goes to the status topic at each connection: with the birth message, and
// with a will, which would otherwise stay "offline".
bool announcesStatus(const models::MQTTConfig& mq) { return mq.BirthMessage || mq.LastWill; }

// Compares the JSON forms, so a difference that does not reach the JSON does not count. If either
// side cannot be serialised the two are taken as different, and the new settings are applied.
bool sameConfig(const models::AgentConfig& a, const models::AgentConfig& b) {
  auto ja = models::ToJSON(a);
  auto jb = models::ToJSON(b);
  return ja.ok() && jb.ok() && ja.value() == jb.value();
}

}  // namespace

// Gate for settings from the state file, HTTP and MQTT alike. An empty topic base passes, since it
// is not checked as topic text. Port 0 passes too; -1 and 65536 are refused. The server URI is
// built here only to see whether it can be.
Status CheckConfig(const Settings& s, const models::AgentConfig& cfg) {
  const models::MQTTConfig& mq = cfg.Protocols.MQTT;
  if (!mq.TopicBase.empty()) {
    if (auto st = CheckTopicText("topic_base", mq.TopicBase); !st.ok()) return st;
  }
  if (mq.Port < 0 || mq.Port > 65535) return Error("port out of range");
  if (auto uri = EffectiveServerURI(s.broker, mq); !uri.ok()) return uri.error();
  return Status::OK();
}

Agent::Agent(Settings settings, Sources sources, HostSources host)
    : s_(std::move(settings)), collector_(std::move(sources)), host_(std::move(host)) {
  cfg_ = models::DefaultAgentConfig();
  // getrandom(2) (glibc 2.25) rather than std::random_device, which the static C++ runtime
  // builds on arc4random (glibc 2.36): the agent also runs on older systems.
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    r = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (static_cast<uint64_t>(::getpid()) << 40);
  }
  seq_ = static_cast<int64_t>(r & ((uint64_t{1} << 52) - 1));
}

Agent::~Agent() {
  // The link goes first because its callbacks capture this and use mu_, cv_ and events_. Those
  // members are declared after link_, so left to member destruction they would be gone before it.
  link_.reset();
  if (udpFd_ >= 0) ::close(udpFd_);
}

void Agent::post(Event e) {
  {
    MutexLock lock(&mu_);
    if (events_.size() >= kMaxQueuedEvents && e.kind == Event::Kind::kMessage) {
      if (++droppedEvents_ % kMaxQueuedEvents == 1) {
        TM_LOG("[agent] file d'événements pleine: message sur {} ignoré ({} en tout)", e.text,
               droppedEvents_);
      }
      return;
    }
    events_.push_back(std::move(e));
  }
  cv_.Signal();
}

std::string Agent::topicBase() const { return EffectiveTopicBase(s_, cfg_.Protocols.MQTT); }

std::string Agent::statusTopic() const { return topicBase() + "/" + s_.id + "/status"; }

void Agent::Run() {
  TM_LOG(
      "[agent] démarrage de tallowmarch-agent {}: id {}, intervalle {} s, udp {}, http {}, "
      "mqtt {}, état {}",
      kVersion, s_.id, s_.interval.count(), s_.udpDisplay, s_.http.display, s_.broker.display,
      s_.stateFile);

  auto state = LoadState(s_.stateFile);
  if (!state.ok()) {
    TM_LOG("[agent] fichier d'état ignoré: {}", state.error().message());
  } else if (state.value()) {
    if (auto st = CheckConfig(s_, *state.value()); st.ok()) {
      cfg_ = *state.value();
      TM_LOG("[agent] réglages repris du fichier d'état: {}", DescribeConfig(cfg_));
    } else {
      TM_LOG("[agent] fichier d'état ignoré: {}", st.error().message());
    }
  }
  if (!state.ok() || !state.value()) {
    TM_LOG("[agent] réglages par défaut: {}", DescribeConfig(cfg_));
  }

  // The first CPU figure needs a sample one interval earlier. It also tells which figures
  // the machine can measure before the first discovery messages go out.
  const models::MetricProto& smart = cfg_.Metrics.Smart;
  collector_.Collect(&lastSample_, smart.UDP || smart.MQTT);
  host_.Collect(&lastSample_, WantedGroups(cfg_));

  fetchSettings();
  startLink();

  auto next = Clock::now() + s_.interval;
  for (;;) {
    std::deque<Event> batch;
    {
      MutexLock lock(&mu_);
      while (events_.empty()) {
        if (!cv_.WaitUntil(&mu_, next)) break;
      }
      batch.swap(events_);
    }
    for (const Event& e : batch) handle(e);

    auto now = Clock::now();
    if (linkFailed_ && now >= retryAt_) startLink();
    if (now >= next) {
      if (!fetched_) fetchSettings();
      report();
      next += s_.interval;
      // After a stall (a suspended machine) the schedule starts again rather than bursting.
      if (next <= Clock::now()) next = Clock::now() + s_.interval;
    }
  }
}

void Agent::handle(const Event& e) {
  if (e.generation != generation_) return;
  switch (e.kind) {
    case Event::Kind::kConnected:
      onConnected();
      break;
    case Event::Kind::kLost:
      TM_LOG("[agent] connexion MQTT perdue: {}", e.text);
      break;
    case Event::Kind::kFailed:
      // Logged once per distinct reason: a machine that reports by UDP only may have no
      // broker at all.
      if (e.text != lastLinkError_) {
        TM_LOG("[agent] connexion MQTT à {} impossible: {} (nouvel essai dans {} s au plus)",
               linkDisplay_, e.text, kMaxRetryDelay.count());
        lastLinkError_ = e.text;
      }
      linkFailed_ = true;
      retryAt_ = Clock::now() + retryDelay_;
      retryDelay_ = std::min(retryDelay_ * 2, std::chrono::seconds(kMaxRetryDelay));
      break;
    case Event::Kind::kMessage: {
      if (e.text != topicBase() + "/" + s_.id + "/config") break;
      models::AgentConfig cfg;
      Status st = ReadAgentConfig(e.payload, &cfg);
      if (st.ok()) st = CheckConfig(s_, cfg);
      if (!st.ok()) {
        TM_LOG("[agent] réglages invalides sur {} ignorés: {}", e.text, st.error().message());
        break;
      }
      applyConfig(cfg, "MQTT");
      break;
    }
  }
}

void Agent::startLink() {
  link_.reset();
  ++generation_;
  linkFailed_ = false;
  const models::MQTTConfig& mq = cfg_.Protocols.MQTT;
  auto uri = EffectiveServerURI(s_.broker, mq);
  linkURI_ = uri.ok() ? uri.value() : s_.broker.serverURI;
  linkDisplay_ = linkURI_ == s_.broker.serverURI ? s_.broker.display : linkURI_;
  linkTopicBase_ = topicBase();
  linkWill_ = mq.LastWill;

  LinkOptions opts;
  opts.serverURI = linkURI_;
  opts.username = s_.broker.username;
  opts.password = s_.broker.password;
  opts.clientID = "tallowmarch-agent-" + s_.id;
  if (mq.LastWill) opts.willTopic = statusTopic();
  uint64_t gen = generation_;
  LinkCallbacks cb;
  cb.connected = [this, gen] { post({Event::Kind::kConnected, gen, "", ""}); };
  cb.lost = [this, gen](const std::string& why) { post({Event::Kind::kLost, gen, why, ""}); };
  cb.failed = [this, gen](const std::string& why) { post({Event::Kind::kFailed, gen, why, ""}); };
  cb.message = [this, gen](std::string topic, std::string payload) {
    post({Event::Kind::kMessage, gen, std::move(topic), std::move(payload)});
  };
  cb.oversized = [](const std::string& topic, size_t bytes) {
    TM_LOG("[agent] message sur {} ignoré: {} octets ({} au plus)", topic, bytes, kMaxMessageBytes);
  };
  auto link = MQTTLink::Create(std::move(opts), std::move(cb));
  Status st = link.ok() ? link.value()->Connect() : Status(link.error());
  if (!st.ok()) {
    post({Event::Kind::kFailed, gen, st.error().message(), ""});
    return;
  }
  link_ = std::move(link).value();
}

void Agent::onConnected() {
  retryDelay_ = std::chrono::seconds(1);
  lastLinkError_.clear();
  TM_LOG("[agent] connecté à {}", linkDisplay_);
  std::string configTopic = topicBase() + "/" + s_.id + "/config";
  if (auto st = link_->Subscribe(configTopic, 1); !st.ok()) {
    TM_LOG("[agent] abonnement à {} impossible: {}", configTopic, st.error().message());
  }
  // With a will, "online" is published at every connection even when the birth message is
  // off: otherwise the will's retained "offline" would stay after the agent came back.
  if (announcesStatus(cfg_.Protocols.MQTT)) {
    if (auto st = link_->Publish(statusTopic(), "online", 1, /*retained=*/true); !st.ok()) {
      TM_LOG("[agent] publication sur {} impossible: {}", statusTopic(), st.error().message());
    }
  }
  if (cfg_.Protocols.MQTT.AutoDiscovery) publishDiscovery();
  // The server does not retain its pushes: what changed while the link was down is read
  // from it now.
  fetchSettings();
}

void Agent::publishDiscovery() {
  if (!link_ || !link_->connected()) return;
  DiscoveryInput in;
  in.id = s_.id;
  in.topicBase = topicBase();
  in.version = kVersion;
  in.availability = announcesStatus(cfg_.Protocols.MQTT);
  // Three missed reports make the entities unavailable.
  in.expireAfter = 3 * static_cast<int64_t>(s_.interval.count());
  in.hasTemperature = lastSample_.Temperature.has_value();
  in.hasSmart = lastSample_.Smart.has_value();
  publishedTemperature_ = in.hasTemperature;
  publishedSmart_ = in.hasSmart;
  for (const DiscoveryMessage& m : DiscoveryMessages(in, cfg_)) {
    if (auto st = link_->Publish(m.topic, m.payload, 1, /*retained=*/true); !st.ok()) {
      TM_LOG("[agent] publication sur {} impossible: {}", m.topic, st.error().message());
      return;
    }
  }
}

bool Agent::fetchSettings() {
  std::string target = s_.http.pathPrefix + "/api/agents/" + percentEscape(s_.id) + "/config";
  std::string url = s_.http.display;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/agents/" + percentEscape(s_.id) + "/config";

  auto reply = HTTPGet(s_.http.host, s_.http.port, target, s_.token, kHTTPTimeout);
  Status st;
  models::AgentConfig cfg;
  if (!reply.ok()) {
    st = reply.error();
  } else if (reply.value().status != 200) {
    st = Error("HTTP " + std::to_string(reply.value().status));
  } else {
    st = ReadAgentConfig(reply.value().body, &cfg);
    if (st.ok()) st = CheckConfig(s_, cfg);
  }
  if (!st.ok()) {
    // Logged once per distinct failure, not at every interval while the server is away.
    if (st.error().message() != lastFetchError_) {
      TM_LOG("[agent] lecture des réglages sur {} impossible: {}", url, st.error().message());
      lastFetchError_ = st.error().message();
    }
    return false;
  }
  lastFetchError_.clear();
  fetched_ = true;
  applyConfig(cfg, "HTTP");
  return true;
}

void Agent::applyConfig(const models::AgentConfig& cfg, const std::string& source) {
  if (sameConfig(cfg, cfg_)) return;
  models::AgentConfig old = cfg_;
  cfg_ = cfg;
  // Saved before the change is logged, so whoever reads the line finds the file up to date.
  if (auto st = SaveState(s_.stateFile, cfg_); !st.ok()) {
    TM_LOG("[agent] écriture du fichier d'état impossible: {}", st.error().message());
  }
  TM_LOG("[agent] réglages modifiés ({}): {}", source, DescribeConfig(cfg_));
  syncLink(old);
}

void Agent::syncLink(const models::AgentConfig& old) {
  if (generation_ == 0) return;  // not started yet: Run starts it with these settings
  const models::MQTTConfig& mq = cfg_.Protocols.MQTT;
  auto uri = EffectiveServerURI(s_.broker, mq);
  std::string wantURI = uri.ok() ? uri.value() : s_.broker.serverURI;
  if (wantURI != linkURI_ || topicBase() != linkTopicBase_ || mq.LastWill != linkWill_) {
    TM_LOG("[agent] nouvelle connexion MQTT pour les réglages reçus");
    retryDelay_ = std::chrono::seconds(1);
    startLink();
    return;
  }
  if (!link_ || !link_->connected()) return;  // the next connection publishes what is due
  const models::MQTTConfig& was = old.Protocols.MQTT;
  if (announcesStatus(mq) && !announcesStatus(was)) {
    if (auto st = link_->Publish(statusTopic(), "online", 1, /*retained=*/true); !st.ok()) {
      TM_LOG("[agent] publication sur {} impossible: {}", statusTopic(), st.error().message());
    }
  }
  // Every sensor is published again: enabled ones with their configuration, the others as an
  // empty retained message, which removes them from Home Assistant.
  if (mq.AutoDiscovery || was.AutoDiscovery) publishDiscovery();
}

void Agent::report() {
  models::AgentMetrics full;
  full.Hostname = s_.id;
  full.Status = "online";
  full.Version = kVersion;
  full.Seq = seq_;
  if (++seq_ >= (int64_t{1} << 53)) seq_ = 0;
  const models::MetricProto& smart = cfg_.Metrics.Smart;
  collector_.Collect(&full, smart.UDP || smart.MQTT);
  host_.Collect(&full, WantedGroups(cfg_));
  lastSample_ = full;
  // A sensor that appears (a module loaded, SMART turned on) or goes away changes the
  // entities on offer.
  if (cfg_.Protocols.MQTT.AutoDiscovery && link_ && link_->connected() &&
      (full.Temperature.has_value() != publishedTemperature_ ||
       full.Smart.has_value() != publishedSmart_)) {
    publishDiscovery();
  }

  if (cfg_.Protocols.UDP.Enabled) {
    bool trimmed = false;
    auto json = EncodeWithin(ForTransport(full, cfg_.Metrics, Transport::kUDP), kMaxDatagramBytes,
                             &trimmed);
    if (trimmed && !trimLogged_) {
      TM_LOG(
          "[agent] rapport UDP réduit à {} octets au plus: conteneurs, disques ou interfaces "
          "en trop omis (voir \"dropped\")",
          kMaxDatagramBytes);
      trimLogged_ = true;
    }
    if (json.ok()) sendUDP(json.value());
  }
  if (cfg_.Protocols.MQTT.Enabled && link_ && link_->connected()) {
    models::AgentMetrics m = ForTransport(full, cfg_.Metrics, Transport::kMQTT);
    models::ApplyReportBounds(m);
    auto json = models::ToJSON(m);
    std::string topic = topicBase() + "/" + s_.id + "/metrics";
    if (json.ok()) {
      if (auto st = link_->Publish(topic, json.value(), 0, /*retained=*/false); !st.ok()) {
        TM_LOG("[agent] publication sur {} impossible: {}", topic, st.error().message());
      }
    }
  }
}

// Sends one datagram and keeps the socket for the next. err stays empty on success; a payload that
// fails is dropped, not queued.
void Agent::sendUDP(const std::string& payload) {
  std::string err;
  if (udpFd_ < 0) {
    // Resolved when first needed and again after a failure, so a server name that is not
    // yet known at boot is picked up later.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(s_.udpPort);
    int rc = ::getaddrinfo(s_.udpHost.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
      err = std::string("resolve: ") + ::gai_strerror(rc);
    } else {
      udpFd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (udpFd_ < 0) {
        err = std::string("socket: ") + std::strerror(errno);
      } else {
        // Copied because the resolver's list is freed just below, while the address serves later
        // sends.
        std::memcpy(&udpAddr_, res->ai_addr, res->ai_addrlen);
        udpAddrLen_ = res->ai_addrlen;
      }
      ::freeaddrinfo(res);
    }
  }
  if (udpFd_ >= 0 && ::sendto(udpFd_, payload.data(), payload.size(), 0,
                              reinterpret_cast<const sockaddr*>(&udpAddr_), udpAddrLen_) < 0) {
    // Read before close, which may change errno.
    err = std::string("sendto: ") + std::strerror(errno);
    ::close(udpFd_);
    udpFd_ = -1;
  }
  // Logs changes only: a repeated error is silent, and so is a first success, since lastUDPError_
  // starts empty.
  if (err != lastUDPError_) {
    if (err.empty()) {
      TM_LOG("[agent] envoi UDP vers {} rétabli", s_.udpDisplay);
    } else {
      TM_LOG("[agent] envoi UDP vers {} impossible: {}", s_.udpDisplay, err);
    }
    lastUDPError_ = err;
  }
}

}  // namespace tallowmarch::agent
