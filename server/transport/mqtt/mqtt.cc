#include "server/transport/mqtt/mqtt.h"

#include <MQTTAsync.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/log/drop_counter.h"
#include "platform/log/log.h"
#include "platform/mqtturl/connect_options.h"
#include "platform/runtime/lanes.h"
#include "server/transport/mqtt/mqtt_internal.h"

namespace tallowmarch::mqtt {

namespace internal {

Status CheckPublishTopic(std::string_view topic) {
  if (topic.find('\0') != std::string_view::npos) {
    return Error("topic holds a NUL character");
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Error(fmt::format(
        "topic \"{}\" holds a wildcard (\"+\" or \"#\"), which MQTT forbids in a publication",
        topic));
  }
  return Status::OK();
}

Status CheckTopicFilter(std::string_view filter) {
  if (filter.find('\0') != std::string_view::npos) {
    return Error("topic filter holds a NUL character");
  }
  size_t start = 0;
  for (;;) {
    size_t end = filter.find('/', start);
    std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (level != "+" && level != "#" && level.find_first_of("+#") != std::string_view::npos) {
      return Error(
          fmt::format("invalid topic filter \"{}\": a wildcard must fill a whole level", filter));
    }
    if (level == "#" && !last) {
      return Error(
          fmt::format("invalid topic filter \"{}\": \"#\" must be the last level", filter));
    }
    if (last) return Status::OK();
    start = end + 1;
  }
}

}  // namespace internal

namespace {

constexpr mqtturl::ConnectTiming kTiming{.keepAliveSeconds = 30,
                                         .connectTimeoutSeconds = 30,
                                         .minRetrySeconds = 1,
                                         .maxRetrySeconds = 600};
// Publications the library holds while reconnecting (one per agent at most, since pushes
// for one agent go one at a time).
constexpr int kMaxBufferedMessages = 1000;
// The library drops a QoS 1 publication still unacknowledged when the connection is lost
// (clean session); it is handed back to it this many times, to be sent after the
// reconnection. Bounded, since a message that makes the broker drop the connection would
// otherwise loop.
constexpr int kMaxResends = 3;
// Waits between attempts while the first connection has not succeeded yet.
constexpr int kFirstRetrySeconds = 1;
constexpr int kMaxFirstRetrySeconds = 60;

// The library's text for a return or failure code, or the message it gave with it.
std::string clientText(int code, const char* message) {
  if (message != nullptr && *message != '\0') return message;
  const char* s = MQTTAsync_strerror(code);
  if (s == nullptr || code > 0) return fmt::format("error code {}", code);
  return s;
}

// Paho reports no phase for a failed connect: a connect timeout reads the same whether the
// TCP connection never opened or the broker never answered CONNECT, and a 3.1 retry is only
// wanted in the second case. Its protocol trace, switched on only while StartMQTT waits for
// the first 3.1.1 attempt, shows whether CONNECT went out.
std::atomic<bool> connectSent{false};
// " <client id> -> CONNECT ", set while a window is open, before the trace is switched on.
std::string connectNeedle;

void traceCallback(enum MQTTASYNC_TRACE_LEVELS, char* message) {
  if (message != nullptr && std::strstr(message, connectNeedle.c_str()) != nullptr) {
    connectSent.store(true);
  }
}

// The trace is process-wide: one window at a time.
Mutex traceMutex;

class TM_SCOPED_CAPABILITY TraceWindow {
 public:
  explicit TraceWindow(const std::string& clientID) TM_ACQUIRE(traceMutex) {
    traceMutex.Lock();
    connectSent.store(false);
    connectNeedle = " " + clientID + " -> CONNECT ";
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
    MQTTAsync_setTraceCallback(traceCallback);
  }
  ~TraceWindow() TM_RELEASE() {
    MQTTAsync_setTraceCallback(nullptr);
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_MINIMUM);
    traceMutex.Unlock();
  }
  TraceWindow(const TraceWindow&) = delete;
  TraceWindow& operator=(const TraceWindow&) = delete;
};

// The end of one library request, waited for by the thread that made it.
class Completion {
 public:
  struct Outcome {
    bool ok = false;
    int code = 0;
    std::string message;
  };

  void finish(bool success, int code, const char* message) TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    if (done_) return;
    done_ = true;
    outcome_.ok = success;
    outcome_.code = code;
    if (message != nullptr) outcome_.message = message;
    cv_.SignalAll();
  }
  // The outcome, once finish was called.
  Outcome wait() TM_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!done_) cv_.Wait(&mu_);
    return outcome_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool done_ TM_GUARDED_BY(mu_) = false;
  Outcome outcome_ TM_GUARDED_BY(mu_);
};

void onRequestSuccess(void* context, MQTTAsync_successData*) {
  static_cast<Completion*>(context)->finish(true, 0, nullptr);
}

void onRequestFailure(void* context, MQTTAsync_failureData* data) {
  static_cast<Completion*>(context)->finish(false, data ? data->code : MQTTASYNC_FAILURE,
                                            data ? data->message : nullptr);
}

struct AgentQueue {
  std::deque<models::AgentConfig> pending;
  bool running = false;  // a publication of this agent is in flight
};

}  // namespace

std::optional<models::AgentMetrics> DecodeMessage(std::string_view topic,
                                                  std::string_view payload) {
  models::DecodedReport d = models::DecodeReport(payload);
  switch (d.outcome) {
    case models::DecodedReport::Outcome::kReport:
      return std::move(d.report);
    case models::DecodedReport::Outcome::kInvalid:
      TM_LOG("[mqtt] JSON invalide sur {}: {}", topic, d.reason);
      break;
    case models::DecodedReport::Outcome::kNoHostname:
      break;
    case models::DecodedReport::Outcome::kUnaddressable:
      // Quoted with escapes: the name is the sender's text.
      TM_LOG("[mqtt] nom d'hôte refusé sur {}: {:?}: {}", topic, d.report.Hostname, d.reason);
      break;
  }
  return std::nullopt;
}

struct MQTTClient::Impl {
  // Constant after StartMQTT returned.
  internal::BrokerURL broker;
  std::string topicBase;
  std::string filter;
  MessageSink sink;
  std::string clientID = kDefaultClientID;
  // Sessions the broker closed soon after their connect, in a row, and when the last one
  // began (steady clock, nanoseconds); touched from the library's threads.
  std::atomic<int64_t> connectedAt{0};
  std::atomic<int> shortSessions{0};
  // Set before each connection attempt and read from the library's thread.
  std::atomic<MQTTAsync> client{nullptr};
  std::unique_ptr<Completion> connectOutcome;  // Paho keeps it as the connect context

  // Drops of reports the sink refused.
  std::atomic<uint64_t> dropped{0};
  // Touched only by the library's message callback, which runs one message at a time.
  log::DropCounter drops;
  log::DropCounter oversized;

  // Set once a connection succeeded; until then pushes do nothing.
  std::atomic<bool> everConnected{false};
  // The background attempts after a failed first connection hold a reference; teardown
  // clears impl under mu, waiting for an attempt in progress.
  struct Retry {
    Retry(Impl* i, runtime::Runtime* r) : impl(i), rt(r) {}
    Mutex mu;
    Impl* impl TM_GUARDED_BY(mu);
    runtime::Runtime* const rt;
  };
  std::shared_ptr<Retry> retry;

  // Closed is set, under submitMu, before the library client is destroyed: no thread is
  // inside a library call on it then, and none enters one later.
  Mutex submitMu;
  bool closed TM_GUARDED_BY(submitMu) = false;

  // The per-agent push queues.
  Mutex pushMu;
  std::map<std::string, AgentQueue> queues TM_GUARDED_BY(pushMu);
  bool pushStop TM_GUARDED_BY(pushMu) = false;

  ~Impl() { shutdown(); }

  static std::unique_ptr<Impl> make(internal::BrokerURL url, const std::string& topicBase,
                                    MessageSink sink,
                                    const std::string& clientID = kDefaultClientID) {
    auto impl = std::make_unique<Impl>();
    impl->clientID = clientID;
    impl->broker = std::move(url);
    impl->topicBase = topicBase;
    impl->filter = topicBase + "/+/metrics";
    impl->sink = std::move(sink);
    return impl;
  }

  // Runs on the library's thread, one message at a time: the sink copies and goes, so a slow
  // ingestion never stalls the client's own traffic (keep-alive, acknowledgements).
  void deliver(std::string topic, std::string payload) {
    if (payload.size() > kMaxReportBytes) {
      // A flood of them is logged at most once a second, naming the last one.
      if (uint64_t n = oversized.Count(); n == 1) {
        TM_LOG("[mqtt] rapport trop volumineux sur {}: {} octets ({} au plus)", topic,
               payload.size(), kMaxReportBytes);
      } else if (n > 1) {
        TM_LOG("[mqtt] rapport trop volumineux sur {}: {} octets ({} au plus); {} refusés", topic,
               payload.size(), kMaxReportBytes, n);
      }
      return;
    }
    if (sink(std::move(topic), std::move(payload))) return;
    dropped.fetch_add(1);
    if (uint64_t n = drops.Count()) TM_LOG("[mqtt] file d'attente pleine: {} rapports ignorés", n);
  }

  // The first connection: 3.1.1, then 3.1 once more when the broker was reached and the
  // 3.1.1 handshake failed or was refused. Reconnections reuse the options of the
  // connection that worked, so its version stays.
  Status connectFirst() {
    bool reached = false;
    Status first = attempt(MQTTVERSION_3_1_1, &reached);
    if (first.ok()) return first;
    if (!reached) return Wrap("mqtt connect", first.error());
    Status second = attempt(MQTTVERSION_3_1, &reached);
    if (second.ok()) return second;
    // A broker that refuses the version itself says more in its answer to 3.1.
    const Error& cause =
        first.error().message() == mqtturl::ConnackText(1) ? second.error() : first.error();
    return Wrap("mqtt connect", cause);
  }

  // Arms the next background attempt, delaySec from now.
  static void retryLater(std::shared_ptr<Retry> r, int delaySec) {
    runtime::RunAfter(*r->rt, std::chrono::seconds(delaySec), [r, delaySec] {
      MutexLock lock(&r->mu);
      if (r->impl == nullptr) return;
      // The connect line and the subscription come from the library's connected callback,
      // as for a first attempt that succeeded.
      if (r->impl->connectFirst().ok()) {
        r->impl->everConnected.store(true);
        return;
      }
      retryLater(r, std::min(delaySec * 2, kMaxFirstRetrySeconds));
    });
  }

  // One connection attempt with a fresh library client. On success the client is kept in
  // `client`; on failure it is destroyed, so that its automatic retries end with it.
  // *reached tells whether the broker answered the TCP connection.
  Status attempt(int version, bool* reached) {
    *reached = false;
    MQTTAsync_createOptions createOpts = MQTTAsync_createOptions_initializer;
    createOpts.sendWhileDisconnected = 1;
    createOpts.maxBufferedMessages = kMaxBufferedMessages;
    MQTTAsync c = nullptr;
    int rc = MQTTAsync_createWithOptions(&c, broker.serverURI.c_str(), clientID.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr, &createOpts);
    if (rc != MQTTASYNC_SUCCESS) return Error(clientText(rc, nullptr));
    client = c;
    MQTTAsync_setCallbacks(c, this, &Impl::onConnectionLost, &Impl::onMessage, nullptr);
    MQTTAsync_setConnected(c, this, &Impl::onConnected);

    auto outcome = std::make_unique<Completion>();
    MQTTAsync_connectOptions opts =
        mqtturl::ConnectOptions(kTiming, broker.username, broker.password);
    opts.MQTTVersion = version;
    opts.onSuccess = onRequestSuccess;
    opts.onFailure = onRequestFailure;
    opts.context = outcome.get();

    Status result;
    {
      std::optional<TraceWindow> trace;
      if (version == MQTTVERSION_3_1_1) trace.emplace(clientID);
      rc = MQTTAsync_connect(c, &opts);
      if (rc == MQTTASYNC_SUCCESS) {
        // Bounded by the library's connect timeout.
        Completion::Outcome o = outcome->wait();
        if (!o.ok) {
          *reached = o.code > 0 || connectSent.load();
          result = Error(o.code > 0 ? mqtturl::ConnackText(o.code)
                                    : clientText(o.code, o.message.c_str()));
        }
      } else {
        result = Error(clientText(rc, nullptr));
      }
    }
    if (result.ok()) {
      connectOutcome = std::move(outcome);
      return result;
    }
    client = nullptr;
    MQTTAsync_destroy(&c);
    return result;
  }

  // --- library callbacks ------------------------------------------------------------------
  static void onConnected(void* context, char*) {
    auto* self = static_cast<Impl*>(context);
    TM_LOG("[mqtt] connecté à {}", self->broker.display);
    self->connectedAt.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // A filter the broker cannot take would make it drop the connection, after each
    // reconnection again.
    if (auto s = internal::CheckTopicFilter(self->filter); !s.ok()) {
      TM_LOG("[mqtt] subscribe error: {}", s.error().message());
      return;
    }
    MQTTAsync_responseOptions resp = MQTTAsync_responseOptions_initializer;
    resp.onSuccess = nullptr;
    resp.onFailure = &Impl::onSubscribeFailure;
    resp.context = self;
    int rc = MQTTAsync_subscribe(self->client, self->filter.c_str(), 0, &resp);
    if (rc != MQTTASYNC_SUCCESS) TM_LOG("[mqtt] subscribe error: {}", clientText(rc, nullptr));
  }

  static void onSubscribeFailure(void*, MQTTAsync_failureData* data) {
    int code = data ? data->code : MQTTASYNC_FAILURE;
    // A refusal in the broker's acknowledgement would leave the server deaf to reports
    // without a word; it is logged like any other failure.
    if (code == MQTT_BAD_SUBSCRIBE) {
      TM_LOG("[mqtt] subscribe error: subscription refused by the broker");
      return;
    }
    TM_LOG("[mqtt] subscribe error: {}", clientText(code, data ? data->message : nullptr));
  }

  static void onConnectionLost(void* context, char* cause) {
    auto* self = static_cast<Impl*>(context);
    // The library gives no reason for MQTT 3.x connections.
    TM_LOG("[mqtt] connexion perdue: {}",
           cause != nullptr && *cause != '\0' ? cause : "connection to the broker lost");
    // A broker takes a second connection with the same identifier over and closes the
    // first: two clients with one identifier knock each other off for ever.
    const auto lasted = std::chrono::steady_clock::now().time_since_epoch() -
                        std::chrono::steady_clock::duration(self->connectedAt.load());
    if (lasted >= kShortSession) {
      self->shortSessions.store(0);
      return;
    }
    if (self->shortSessions.fetch_add(1) + 1 == kShortSessionsHint) {
      TM_LOG(
          "[mqtt] le broker ferme la session peu après chaque connexion ({} fois de suite): un "
          "autre client utilise peut-être l'identifiant {:?} (MQTT_CLIENT_ID)",
          kShortSessionsHint, self->clientID);
    }
  }

  static int onMessage(void* context, char* topicName, int topicLen, MQTTAsync_message* message) {
    auto* self = static_cast<Impl*>(context);
    std::string topic(topicName,
                      topicLen > 0 ? static_cast<size_t>(topicLen) : std::strlen(topicName));
    std::string payload;
    if (message->payloadlen > 0) {
      payload.assign(static_cast<const char*>(message->payload),
                     static_cast<size_t>(message->payloadlen));
    }
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    self->deliver(std::move(topic), std::move(payload));
    return 1;
  }

  // --- publications -----------------------------------------------------------------------
  Status pushConfig(const std::string& hostname, const models::AgentConfig& cfg) {
    std::string topic = topicBase + "/" + hostname + "/config";
    if (auto s = internal::CheckPublishTopic(topic); !s.ok()) return s;
    auto json = models::ToJSON(cfg);
    if (!json.ok()) return json.error();
    return publish(topic, json.value());
  }

  Status publish(const std::string& topic, const std::string& payload) {
    for (int resends = 0;; ++resends) {
      Completion done;
      {
        MutexLock lock(&submitMu);
        if (closed) return Error("mqtt client closed");
        MQTTAsync_message msg = MQTTAsync_message_initializer;
        msg.payload = const_cast<char*>(payload.data());
        msg.payloadlen = static_cast<int>(payload.size());
        msg.qos = 1;
        msg.retained = 0;
        MQTTAsync_responseOptions resp = MQTTAsync_responseOptions_initializer;
        resp.onSuccess = onRequestSuccess;
        resp.onFailure = onRequestFailure;
        resp.context = &done;
        // Does not wait for the broker: the request is queued to the library's threads.
        int rc = MQTTAsync_sendMessage(client, topic.c_str(), &msg, &resp);
        if (rc != MQTTASYNC_SUCCESS) return Error(clientText(rc, nullptr));
      }
      // Ends with the broker's PUBACK, or with a failure; the library fails every request
      // still open when it is destroyed, so this wait always ends.
      Completion::Outcome o = done.wait();
      if (o.ok) return Status::OK();
      bool closing;
      {
        MutexLock lock(&submitMu);
        closing = closed;
      }
      if (o.code == MQTTASYNC_OPERATION_INCOMPLETE && !closing && resends < kMaxResends) {
        continue;
      }
      return Error(clientText(o.code, o.message.c_str()));
    }
  }

  // One queued push in flight, handed to the library; its completion callback starts the
  // agent's next push. Owned by the library's callback from the send on.
  struct PushOp {
    Impl* impl;
    std::string agentID;
    std::string topic;
    std::string payload;
    int resends = 0;
  };

  void queuePush(const std::string& agentID, const models::AgentConfig& cfg) {
    if (!everConnected.load()) return;  // as without MQTT until the first connection
    {
      MutexLock lock(&pushMu);
      if (pushStop) return;
      AgentQueue& q = queues[agentID];
      q.pending.push_back(cfg);
      if (q.running) return;
      q.running = true;
    }
    startNext(agentID);
  }

  // Sends the agent's next queued push, or marks its queue idle when none is left. Called
  // with no lock held, from the queueing caller or from a completion callback.
  void startNext(const std::string& agentID) {
    for (;;) {
      models::AgentConfig cfg;
      {
        MutexLock lock(&pushMu);
        auto it = queues.find(agentID);
        if (it == queues.end()) return;
        if (pushStop || it->second.pending.empty()) {
          queues.erase(it);
          return;
        }
        cfg = std::move(it->second.pending.front());
        it->second.pending.pop_front();
      }
      auto op = std::make_unique<PushOp>();
      op->impl = this;
      op->agentID = agentID;
      op->topic = topicBase + "/" + agentID + "/config";
      Status s = internal::CheckPublishTopic(op->topic);
      if (s.ok()) {
        auto json = models::ToJSON(cfg);
        if (json.ok()) {
          op->payload = std::move(json.value());
          s = sendPush(op.get());
        } else {
          s = json.error();
        }
      }
      if (s.ok()) {
        op.release();  // the completion callback owns it now
        return;
      }
      if (!isClosed()) TM_LOG("[mqtt] push config to {}: {}", agentID, s.error().message());
    }
  }

  bool isClosed() {
    MutexLock lock(&submitMu);
    return closed;
  }

  // Hands op to the library at QoS 1, not retained; the outcome arrives in onPushSuccess or
  // onPushFailure.
  Status sendPush(PushOp* op) {
    MutexLock lock(&submitMu);
    if (closed) return Error("mqtt client closed");
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = const_cast<char*>(op->payload.data());
    msg.payloadlen = static_cast<int>(op->payload.size());
    msg.qos = 1;
    msg.retained = 0;
    MQTTAsync_responseOptions resp = MQTTAsync_responseOptions_initializer;
    resp.onSuccess = &Impl::onPushSuccess;
    resp.onFailure = &Impl::onPushFailure;
    resp.context = op;
    int rc = MQTTAsync_sendMessage(client, op->topic.c_str(), &msg, &resp);
    if (rc != MQTTASYNC_SUCCESS) return Error(clientText(rc, nullptr));
    return Status::OK();
  }

  static void onPushSuccess(void* context, MQTTAsync_successData*) {
    std::unique_ptr<PushOp> op(static_cast<PushOp*>(context));
    op->impl->startNext(op->agentID);
  }

  static void onPushFailure(void* context, MQTTAsync_failureData* data) {
    std::unique_ptr<PushOp> op(static_cast<PushOp*>(context));
    Impl* self = op->impl;
    const int code = data ? data->code : MQTTASYNC_FAILURE;
    // The library drops a publication still unacknowledged when the connection is lost
    // (clean session): handed back to it, it goes out after the reconnection.
    if (code == MQTTASYNC_OPERATION_INCOMPLETE && op->resends < kMaxResends) {
      ++op->resends;
      if (self->sendPush(op.get()).ok()) {
        op.release();
        return;
      }
    }
    if (!self->isClosed()) {
      TM_LOG("[mqtt] push config to {}: {}", op->agentID,
             clientText(code, data ? data->message : nullptr));
    }
    self->startNext(op->agentID);
  }

  // One retained alert state in flight; the library's callback owns it from the send on.
  struct AlertOp {
    Impl* impl;
    std::string label;  // "<id>/<rule>" for the log
    std::string topic;
    std::string payload;
  };

  void publishAlertState(const std::string& agentID, const std::string& rule, std::string payload) {
    if (!everConnected.load()) return;
    auto op = std::make_unique<AlertOp>();
    op->impl = this;
    op->label = agentID + "/" + rule;
    op->topic = topicBase + "/" + agentID + "/alerts/" + rule;
    op->payload = std::move(payload);
    Status s = internal::CheckPublishTopic(op->topic);
    if (s.ok()) {
      MutexLock lock(&submitMu);
      if (closed) return;
      MQTTAsync_message msg = MQTTAsync_message_initializer;
      msg.payload = const_cast<char*>(op->payload.data());
      msg.payloadlen = static_cast<int>(op->payload.size());
      msg.qos = 1;
      msg.retained = 1;
      MQTTAsync_responseOptions resp = MQTTAsync_responseOptions_initializer;
      resp.onSuccess = [](void* context, MQTTAsync_successData*) {
        delete static_cast<AlertOp*>(context);
      };
      resp.onFailure = [](void* context, MQTTAsync_failureData* data) {
        std::unique_ptr<AlertOp> done(static_cast<AlertOp*>(context));
        if (!done->impl->isClosed()) {
          TM_LOG("[mqtt] alert state {}: {}", done->label,
                 clientText(data ? data->code : MQTTASYNC_FAILURE, data ? data->message : nullptr));
        }
      };
      resp.context = op.get();
      int rc = MQTTAsync_sendMessage(client, op->topic.c_str(), &msg, &resp);
      if (rc == MQTTASYNC_SUCCESS) {
        op.release();
        return;
      }
      s = Error(clientText(rc, nullptr));
    }
    TM_LOG("[mqtt] alert state {}: {}", op->label, s.error().message());
  }

  // Teardown (tests; the server never destroys its client). Idempotent.
  void shutdown() {
    if (retry) {
      MutexLock lock(&retry->mu);
      retry->impl = nullptr;
    }
    {
      MutexLock lock(&pushMu);
      pushStop = true;
    }
    {
      MutexLock lock(&submitMu);
      closed = true;
    }
    if (MQTTAsync c = client.exchange(nullptr); c != nullptr) {
      // Disconnecting first makes sure the library's thread has left our callbacks for this
      // client before it is destroyed.
      Completion disc;
      MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
      opts.onSuccess = onRequestSuccess;
      opts.onFailure = onRequestFailure;
      opts.context = &disc;
      // Not bounded: leaving before the callback ran would let it write into a dead
      // Completion.
      if (MQTTAsync_disconnect(c, &opts) == MQTTASYNC_SUCCESS) disc.wait();
      // Fails the publications still open, which wakes their pushes.
      MQTTAsync_destroy(&c);
    }
    // Destroying the library client failed every publication still open, and each
    // failure's callback has run; what was still queued is dropped.
    MutexLock lock(&pushMu);
    queues.clear();
  }
};

MQTTClient::MQTTClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MQTTClient::~MQTTClient() { impl_->shutdown(); }

uint64_t MQTTClient::dropped() const { return impl_->dropped.load(); }

void MQTTClient::PublishAlertState(const std::string& agentID, const std::string& rule,
                                   std::string payload) {
  impl_->publishAlertState(agentID, rule, std::move(payload));
}

Status MQTTClient::PushConfig(const std::string& hostname, const models::AgentConfig& cfg) {
  return impl_->pushConfig(hostname, cfg);
}

void MQTTClient::QueuePush(const std::string& agentID, const models::AgentConfig& cfg) {
  impl_->queuePush(agentID, cfg);
}

Started StartMQTT(runtime::Runtime& rt, const std::string& broker, const std::string& topicBase,
                  MessageSink sink, const std::string& clientID) {
  Started out;
  auto url = internal::ParseBrokerURL(broker);
  if (!url.ok()) {
    out.first = Wrap("mqtt connect", url.error());
    return out;
  }
  out.broker = url.value().display;
  out.client.reset(new MQTTClient(
      MQTTClient::Impl::make(std::move(url.value()), topicBase, std::move(sink), clientID)));
  MQTTClient::Impl& m = *out.client->impl_;
  out.first = m.connectFirst();
  if (out.first.ok()) {
    m.everConnected.store(true);
    return out;
  }
  m.retry = std::make_shared<MQTTClient::Impl::Retry>(&m, &rt);
  MQTTClient::Impl::retryLater(m.retry, kFirstRetrySeconds);
  return out;
}

}  // namespace tallowmarch::mqtt
