#include "agent/mqtt_link.h"

#include <MQTTAsync.h>

#include <chrono>
#include <cstring>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"
#include "platform/mqtturl/connect_options.h"
#include "platform/mqtturl/mqtt_url.h"

namespace tallowmarch::agent {
namespace {

// Small machines come back quickly after a broker restart; a long back-off would leave
// them silent for minutes.
constexpr mqtturl::ConnectTiming kTiming{.keepAliveSeconds = 30,
                                         .connectTimeoutSeconds = 10,
                                         .minRetrySeconds = 1,
                                         .maxRetrySeconds = 30};
constexpr auto kDisconnectWait = std::chrono::seconds(5);

// Prefers the message that came with the failure. Otherwise a positive code is read as the
// broker's CONNACK answer, since Paho's own error codes are negative; those go through
// MQTTAsync_strerror, with the bare number as last resort.
std::string clientText(int code, const char* message) {
  if (message != nullptr && *message != '\0') return message;
  if (code > 0) return mqtturl::ConnackText(code);
  const char* s = MQTTAsync_strerror(code);
  return s != nullptr ? s : "error code " + std::to_string(code);
}

}  // namespace

struct MQTTLink::Impl {
  // Constant after Create.
  LinkOptions options;
  LinkCallbacks callbacks;
  MQTTAsync client = nullptr;
  std::atomic<bool> up{false};

  // The disconnect's end, awaited by the destructor.
  Mutex mu;
  CondVar cv;
  bool disconnected TM_GUARDED_BY(mu) = false;

  static void onConnected(void* ctx, char*) {
    auto* self = static_cast<Impl*>(ctx);
    self->up = true;
    if (self->callbacks.connected) self->callbacks.connected();
  }
  static void onConnectFailure(void* ctx, MQTTAsync_failureData* data) {
    auto* self = static_cast<Impl*>(ctx);
    self->up = false;
    std::string why =
        clientText(data ? data->code : MQTTASYNC_FAILURE, data ? data->message : nullptr);
    if (self->callbacks.failed) self->callbacks.failed(why);
  }
  static void onLost(void* ctx, char* cause) {
    auto* self = static_cast<Impl*>(ctx);
    self->up = false;
    if (self->callbacks.lost) {
      self->callbacks.lost(cause != nullptr && *cause != '\0' ? cause
                                                              : "connection to the broker lost");
    }
  }
  static int onMessage(void* ctx, char* topic, int topicLen, MQTTAsync_message* msg) {
    auto* self = static_cast<Impl*>(ctx);
    std::string t(topic, topicLen > 0 ? static_cast<size_t>(topicLen) : std::strlen(topic));
    std::string p;
    if (msg->payloadlen > 0 && static_cast<size_t>(msg->payloadlen) > kMaxMessageBytes) {
      const size_t bytes = static_cast<size_t>(msg->payloadlen);
      MQTTAsync_freeMessage(&msg);
      MQTTAsync_free(topic);
      if (self->callbacks.oversized) self->callbacks.oversized(t, bytes);
      return 1;
    }
    if (msg->payloadlen > 0) {
      p.assign(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    }
    MQTTAsync_freeMessage(&msg);
    MQTTAsync_free(topic);
    if (self->callbacks.message) self->callbacks.message(std::move(t), std::move(p));
    return 1;
  }
  static void onDisconnected(void* ctx, MQTTAsync_successData*) {
    static_cast<Impl*>(ctx)->markDisconnected();
  }
  static void onDisconnectFailed(void* ctx, MQTTAsync_failureData*) {
    static_cast<Impl*>(ctx)->markDisconnected();
  }
  void markDisconnected() TM_EXCLUDES(mu) {
    MutexLock lock(&mu);
    disconnected = true;
    cv.SignalAll();
  }
  // Waits at most `wait` for markDisconnected.
  void awaitDisconnected(std::chrono::steady_clock::duration wait) TM_EXCLUDES(mu) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    MutexLock lock(&mu);
    while (!disconnected) {
      if (!cv.WaitUntil(&mu, deadline)) return;
    }
  }
};

MQTTLink::MQTTLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<MQTTLink>> MQTTLink::Create(LinkOptions options, LinkCallbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->callbacks = std::move(callbacks);
  int rc = MQTTAsync_create(&impl->client, impl->options.serverURI.c_str(),
                            impl->options.clientID.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  if (rc != MQTTASYNC_SUCCESS) return Error("mqtt client: " + clientText(rc, nullptr));
  // The raw pointer stays valid after the unique_ptr moves into the MQTTLink, because the Impl
  // itself stays where it is on the heap.
  MQTTAsync_setCallbacks(impl->client, impl.get(), &Impl::onLost, &Impl::onMessage, nullptr);
  MQTTAsync_setConnected(impl->client, impl.get(), &Impl::onConnected);
  return std::unique_ptr<MQTTLink>(new MQTTLink(std::move(impl)));
}

MQTTLink::~MQTTLink() {
  Impl& m = *impl_;
  MQTTAsync_disconnectOptions opts = MQTTAsync_disconnectOptions_initializer;
  opts.timeout = 1000;
  opts.onSuccess = &Impl::onDisconnected;
  opts.onFailure = &Impl::onDisconnectFailed;
  opts.context = &m;
  // A refused request brings no callback, so waiting for one would just use up the five seconds.
  if (MQTTAsync_disconnect(m.client, &opts) == MQTTASYNC_SUCCESS) {
    m.awaitDisconnected(kDisconnectWait);
  }
  // Destroying joins nothing but makes sure no callback for this client starts later.
  MQTTAsync_setCallbacks(m.client, nullptr, nullptr, nullptr, nullptr);
  MQTTAsync_setConnected(m.client, nullptr, nullptr);
  MQTTAsync_destroy(&m.client);
}

Status MQTTLink::Connect() {
  Impl& m = *impl_;
  MQTTAsync_connectOptions opts =
      mqtturl::ConnectOptions(kTiming, m.options.username, m.options.password);
  opts.onFailure = &Impl::onConnectFailure;
  opts.context = &m;
  MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
  if (!m.options.willTopic.empty()) {
    will.topicName = m.options.willTopic.c_str();
    will.message = "offline";
    will.retained = 1;
    will.qos = 1;
    opts.will = &will;
  }
  // Paho copies the options it keeps for reconnections.
  int rc = MQTTAsync_connect(m.client, &opts);
  if (rc != MQTTASYNC_SUCCESS) return Error(clientText(rc, nullptr));
  return Status::OK();
}

bool MQTTLink::connected() const { return impl_->up.load(); }

Status MQTTLink::Subscribe(const std::string& filter, int qos) {
  int rc = MQTTAsync_subscribe(impl_->client, filter.c_str(), qos, nullptr);
  if (rc != MQTTASYNC_SUCCESS) return Error(clientText(rc, nullptr));
  return Status::OK();
}

// OK means queued, not delivered. Paho copies the payload during the call, so the strings need not
// outlive it; the const_cast only satisfies the field's non-const type.
Status MQTTLink::Publish(const std::string& topic, const std::string& payload, int qos,
                         bool retained) {
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retained ? 1 : 0;
  int rc = MQTTAsync_sendMessage(impl_->client, topic.c_str(), &msg, nullptr);
  if (rc != MQTTASYNC_SUCCESS) return Error(clientText(rc, nullptr));
  return Status::OK();
}

}  // namespace tallowmarch::agent
