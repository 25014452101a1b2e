#include "server/alerts/service.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/runtime/periodic.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/transport/mqtt/mqtt.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::alerts {
namespace {

// Sends of the outbox and tests at once; each a libcurl transfer on the sender's own thread.
constexpr int kMaxInFlight = 4;

std::string number(double v) {
  std::string out;
  if (json::AppendFloat(&out, v).ok()) return out;
  return "0";
}

bool firing(Change::Kind k) { return k == Change::Kind::kFire || k == Change::Kind::kRepeat; }

// What home automations read on the retained topic.
std::string mqttState(const Change& c) {
  json::Writer w;
  w.BeginObject();
  w.Key("state");
  w.String(firing(c.kind) ? "firing" : "resolved");
  w.Key("since");
  w.Int(c.state.since);
  w.Key("at");
  w.Int(c.event.at);
  w.Key("value");
  w.Float(c.state.value);
  w.Key("threshold");
  w.Float(c.state.threshold);
  w.Key("title");
  w.String(c.event.title);
  w.EndObject();
  Result<std::string> text = std::move(w).Finish();
  return text.ok() ? text.value() : std::string();
}

}  // namespace

models::WSMessage AlertEvent(const Change& c) {
  models::WSMessage m;
  m.Type = "alert_update";
  m.AgentID = c.state.agent;
  m.Data = models::TextMap{
      {"rule", c.state.rule},
      {"state", firing(c.kind) ? "firing" : "resolved"},
      {"since", fmt::format("{}", c.state.since)},
      {"at", fmt::format("{}", c.event.at)},
      {"value", number(c.state.value)},
      {"threshold", number(c.state.threshold)},
      {"title", c.event.title},
  };
  return m;
}

Service::Service(db::DB& db, hub::Hub& hub, const Clock& clock, EngineOptions options)
    : clock_(clock), hub_(hub), engine_(db, clock, std::move(options)), sender_(kMaxInFlight) {
  dispatcher_ =
      std::make_unique<Dispatcher>(engine_.store(), clock_,
                                   [this](const delivery::Channel& ch, const delivery::Message& msg,
                                          std::function<void(const delivery::SendResult&)> done) {
                                     return sender_.Send(ch, msg, std::move(done));
                                   });
}

Service::~Service() = default;

Status Service::Start(runtime::Runtime& rt) {
  if (Status s = engine_.Load(); !s.ok()) return s;
  engine_.SetNotify([this](const std::vector<Change>& changes) { changed(changes); });
  for (const StateRow& st : engine_.Firing()) prometheus::SetAlertFiring(st.agent, st.rule, true);
  dispatcher_->Start();
  runtime::StartPeriodic(rt, "alerts", kTickPeriod, [this] {
    if (Status s = engine_.Tick(); !s.ok()) TM_LOG("[alerts] {}", s.error().message());
  });
  return Status::OK();
}

void Service::changed(const std::vector<Change>& changes) {
  bool queued = false;
  for (const Change& c : changes) {
    if (c.kind != Change::Kind::kRepeat) {
      prometheus::SetAlertFiring(c.state.agent, c.state.rule, firing(c.kind));
      hub_.Broadcast(AlertEvent(c));
      if (mqtt::MQTTClient* client = mqtt_.load(); client != nullptr) {
        // An alert that ended silently (its agent deleted) leaves no retained state behind.
        client->PublishAlertState(c.state.agent, c.state.rule,
                                  c.kind == Change::Kind::kEnd ? std::string() : mqttState(c));
      }
    }
    queued = queued || c.kind != Change::Kind::kEnd;
  }
  if (queued) dispatcher_->Wake();
}

void Service::ChannelsChanged() {
  engine_.Activate();
  dispatcher_->Wake();
}

delivery::SendResult Service::SendTest(const ChannelRow& row, std::chrono::seconds limit) {
  struct Wait {
    Mutex mu;
    CondVar cv;
    std::optional<delivery::SendResult> result TM_GUARDED_BY(mu);
  };
  auto wait = std::make_shared<Wait>();
  delivery::Channel ch{row.id, row.name, row.kind, row.settings};
  delivery::Message msg;
  msg.title = "Tallowmarch test message";
  msg.body =
      fmt::format("This is a test of the channel \"{}\". Alerts will arrive here.", row.name);
  msg.rule = "test";
  msg.at = clock_.UnixNow();
  if (!engine_.options().publicURL.empty()) {
    std::string base = engine_.options().publicURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    msg.url = base + "/#alerts";
    msg.body += "\n" + msg.url;
  }
  const bool taken = sender_.Send(ch, msg, [wait](const delivery::SendResult& r) {
    {
      MutexLock lock(&wait->mu);
      wait->result = r;
    }
    wait->cv.SignalAll();
  });
  if (!taken) return {delivery::Outcome::kRetry, "busy", 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(&wait->mu);
  while (!wait->result) {
    if (!wait->cv.WaitUntil(&wait->mu, deadline)) break;
  }
  if (!wait->result) return {delivery::Outcome::kRetry, "timeout", 0};
  return *wait->result;
}

}  // namespace tallowmarch::alerts
