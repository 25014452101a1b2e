#include "server/alerts/outbox.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"

namespace tallowmarch::alerts {
namespace {

constexpr int64_t kFirstRetryDelaySec = 2;
constexpr int64_t kMaxRetryAfterSec = 3600;
// The loop looks at the outbox at least this often, also when nothing woke it: a message
// queued by another process, or a wake-up lost to a failed statement, waits no longer.
constexpr auto kIdlePoll = std::chrono::seconds(5);

}  // namespace

int64_t RetryDelay(int64_t attempts, int64_t retryAfterSec) {
  int64_t d = kFirstRetryDelaySec;
  for (int64_t i = 1; i < attempts && d < kMaxRetryDelaySec; ++i) d *= 2;
  d = std::min(d, kMaxRetryDelaySec);
  return std::max(d, std::min(retryAfterSec, kMaxRetryAfterSec));
}

std::optional<delivery::Message> DecodeMessage(const std::string& text) {
  Result<json::Value> doc = json::Parse(text, json::ParseMode::kWhole);
  if (!doc.ok() || doc.value().kind != json::Kind::kObject) return std::nullopt;
  delivery::Message m;
  for (const json::Member& f : doc.value().members) {
    const json::Value& v = f.value;
    if (v.kind == json::Kind::kString) {
      if (f.key == "title") m.title = v.text;
      if (f.key == "body") m.body = v.text;
      if (f.key == "agent") m.agent = v.text;
      if (f.key == "rule") m.rule = v.text;
      if (f.key == "url") m.url = v.text;
    } else if (v.kind == json::Kind::kBool && f.key == "resolved") {
      m.resolved = v.boolean;
    } else if (v.kind == json::Kind::kNumber && f.key == "at") {
      m.at = std::strtoll(v.text.c_str(), nullptr, 10);
    } else if (v.kind == json::Kind::kNumber && f.key == "value") {
      m.value = std::strtod(v.text.c_str(), nullptr);
    } else if (v.kind == json::Kind::kNumber && f.key == "threshold") {
      m.threshold = std::strtod(v.text.c_str(), nullptr);
    }
  }
  return m;
}

Dispatcher::Dispatcher(Store& store, const Clock& clock, SendFn send)
    : store_(store), clock_(clock), send_(std::move(send)) {}

Dispatcher::~Dispatcher() {
  {
    MutexLock lock(&inbox_->mu);
    inbox_->stop = true;
  }
  inbox_->cv.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::Start() {
  thread_ = std::thread([this] { loop(); });
}

void Dispatcher::Wake() {
  {
    MutexLock lock(&inbox_->mu);
    inbox_->woken = true;
  }
  inbox_->cv.Signal();
}

size_t Dispatcher::InFlight() {
  MutexLock lock(&inbox_->mu);
  return inbox_->busy.size();
}

void Dispatcher::record(const Finished& f) {
  const int64_t now = clock_.UnixNow();
  const int64_t attempts = f.attempts + 1;
  Status s;
  switch (f.result.outcome) {
    case delivery::Outcome::kDelivered:
      s = store_.MarkSent(f.id, now);
      break;
    case delivery::Outcome::kRetry:
      if (now - f.created >= kRetryForSec) {
        TM_LOG("[alerts] canal {} ({}): message {} abandonné après {} essais: {}", f.channelID,
               f.channelName, f.id, attempts, f.result.detail);
        s = store_.MarkFailed(f.id, attempts, f.result.detail, now);
        break;
      }
      // The first failure of a message is logged, then every tenth, so that a receiver down
      // for a day leaves a few hundred lines, not thousands.
      if (attempts == 1 || attempts % 10 == 0) {
        TM_LOG("[alerts] canal {} ({}): essai {} du message {} échoué, nouvel essai: {}",
               f.channelID, f.channelName, attempts, f.id, f.result.detail);
      }
      s = store_.MarkRetry(f.id, attempts, now + RetryDelay(attempts, f.result.retryAfterSec),
                           f.result.detail, now);
      break;
    case delivery::Outcome::kGiveUp:
      TM_LOG("[alerts] canal {} ({}): message {} refusé: {}", f.channelID, f.channelName, f.id,
             f.result.detail);
      s = store_.MarkFailed(f.id, attempts, f.result.detail, now);
      break;
  }
  // The row stays pending: the message goes out again, which at-least-once allows.
  if (!s.ok()) TM_LOG("[alerts] outbox: {}", s.error().message());
}

std::optional<int64_t> Dispatcher::RunOnce() {
  std::deque<Finished> done;
  {
    MutexLock lock(&inbox_->mu);
    done.swap(inbox_->finished);
  }
  for (const Finished& f : done) {
    record(f);
    MutexLock lock(&inbox_->mu);
    inbox_->busy.erase(f.channelID);
  }
  Result<std::vector<Store::Head>> heads = store_.Heads();
  if (!heads.ok()) {
    TM_LOG("[alerts] outbox: {}", heads.error().message());
    return std::nullopt;
  }
  const int64_t now = clock_.UnixNow();
  std::optional<int64_t> next;
  for (Store::Head& h : heads.value()) {
    {
      MutexLock lock(&inbox_->mu);
      if (inbox_->busy.count(h.channel.id) != 0) continue;
    }
    if (h.row.nextAt > now) {
      next = next ? std::min(*next, h.row.nextAt) : h.row.nextAt;
      continue;
    }
    std::optional<delivery::Message> msg = DecodeMessage(h.row.message);
    Finished f;
    f.id = h.row.id;
    f.channelID = h.channel.id;
    f.channelName = h.channel.name;
    f.attempts = h.row.attempts;
    f.created = h.row.created;
    if (!msg) {
      f.result = {delivery::Outcome::kGiveUp, "message illisible", 0};
      record(f);
      next = now;
      continue;
    }
    delivery::Channel ch{h.channel.id, h.channel.name, h.channel.kind, h.channel.settings};
    {
      MutexLock lock(&inbox_->mu);
      inbox_->busy.insert(ch.id);
    }
    std::shared_ptr<Inbox> inbox = inbox_;
    const bool taken = send_(ch, *msg, [inbox, f](const delivery::SendResult& r) mutable {
      f.result = r;
      {
        MutexLock lock(&inbox->mu);
        inbox->finished.push_back(std::move(f));
      }
      inbox->cv.Signal();
    });
    if (!taken) {
      MutexLock lock(&inbox_->mu);
      inbox_->busy.erase(ch.id);
      next = now + 1;
    }
  }
  return next;
}

void Dispatcher::loop() {
  int64_t lastPrune = 0;
  for (;;) {
    std::optional<int64_t> next = RunOnce();
    const int64_t now = clock_.UnixNow();
    if (now - lastPrune >= 3600) {
      if (Status s = store_.PruneOutbox(now); !s.ok()) {
        TM_LOG("[alerts] outbox: {}", s.error().message());
      }
      lastPrune = now;
    }
    auto wait = std::chrono::steady_clock::duration(kIdlePoll);
    if (next)
      wait = std::min(wait, std::chrono::steady_clock::duration(
                                std::chrono::seconds(std::max<int64_t>(*next - now, 0))));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(&inbox_->mu);
    while (!inbox_->stop && !inbox_->woken && inbox_->finished.empty()) {
      if (!inbox_->cv.WaitUntil(&inbox_->mu, deadline)) break;
    }
    if (inbox_->stop) return;
    inbox_->woken = false;
  }
}

}  // namespace tallowmarch::alerts
