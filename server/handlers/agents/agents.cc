#include "server/handlers/agents/agents.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "server/handlers/agents/agents_internal.h"
#include "server/handlers/metrics/metrics.h"

namespace tallowmarch::agents {

namespace {

constexpr size_t kDeleteSegments = 3;  // api, agents, {id}

// The encoded list as of one stamp of the agents table, shared by the copies of one handler,
// which may run on several threads at once. After a change the list is read and encoded
// whole: a hundred agents cost tens of microseconds, once per change, however many polls
// follow.
class AgentsCache {
 public:
  // The cached body when it was encoded at stamp.
  std::shared_ptr<const std::string> Get(const db::DB::AgentsStamp& stamp) {
    MutexLock lock(&mu_);
    if (!body_) return nullptr;
    return stamp_ == stamp ? body_ : nullptr;
  }

  // Brings the list up to the stamp known now, waiting for the connection when it must read
  // the list: one caller at a time, so polls that arrive together read it once. Answers from
  // the cache when a caller before this one already did, unless reread (a failed probe,
  // whose cause the read then reports). onFill runs after each read of the database.
  Result<std::shared_ptr<const std::string>> Refresh(db::DB& db,
                                                     const std::function<void()>& onFill,
                                                     bool reread) {
    MutexLock fill(&fillMu_);
    if (!reread) {
      if (std::shared_ptr<const std::string> body = Get(db.KnownAgentsStamp())) return body;
    }
    models::AgentListWriter writer(lastSize_ + 4096);
    Result<db::DB::AgentsStamp> read =
        db.ScanAgents([&writer](const models::AgentView& a) { writer.Add(a); });
    if (!read.ok()) return read.error();
    Result<std::string> text = std::move(writer).Finish();
    if (!text.ok()) return text.error();
    text.value().push_back('\n');
    lastSize_ = text.value().size();
    auto body = std::make_shared<const std::string>(std::move(text).value());
    if (onFill) onFill();
    MutexLock lock(&mu_);
    stamp_ = read.value();
    body_ = body;
    return std::shared_ptr<const std::string>(std::move(body));
  }

 private:
  Mutex fillMu_;  // taken before mu_
  size_t lastSize_ TM_GUARDED_BY(fillMu_) = 0;

  Mutex mu_;
  db::DB::AgentsStamp stamp_ TM_GUARDED_BY(mu_);
  std::shared_ptr<const std::string> body_ TM_GUARDED_BY(mu_);  // null until the first fill
};

}  // namespace

struct AgentList::State {
  State(db::DB& d, std::function<void()> fill) : db(d), onFill(std::move(fill)) {}

  db::DB& db;
  const std::function<void()> onFill;
  AgentsCache cache;
  // When the list was last asked for, in steady_clock ticks; 0 before the first time.
  std::atomic<std::chrono::steady_clock::rep> polled{0};
};

namespace {

http::Handler listHandler(std::shared_ptr<AgentList::State> state) {
  return [state = std::move(state)](const http::Request&) -> http::Response {
    state->polled.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                        std::memory_order_relaxed);
    // The stamp never waits for the connection: other programs' commits are probed for when
    // it is free; while it is held (a batch being written) the stamp known from the last
    // commit answers, and the writer reads the list again after each batch, before the next.
    std::optional<Result<db::DB::AgentsStamp>> probed = state->db.ProbeAgentsStampIfFree();
    const bool failed = probed && !probed->ok();
    if (!failed) {
      const db::DB::AgentsStamp stamp = probed ? probed->value() : state->db.KnownAgentsStamp();
      if (std::shared_ptr<const std::string> body = state->cache.Get(stamp)) {
        return http::JSONReply(std::move(body));
      }
    }
    Result<std::shared_ptr<const std::string>> body =
        state->cache.Refresh(state->db, state->onFill, failed);
    if (!body.ok()) return http::ErrorReply(500, body.error().message());
    return http::JSONReply(std::move(body).value());
  };
}

}  // namespace

AgentList::AgentList(db::DB& db) : state_(std::make_shared<State>(db, nullptr)) {}

http::Handler AgentList::Handler() { return listHandler(state_); }

void AgentList::Refresh() {
  const auto polled = state_->polled.load(std::memory_order_relaxed);
  if (polled == 0) return;
  const auto since =
      std::chrono::steady_clock::now() -
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(polled));
  if (since > kPolledFor) return;
  // Between two batches the connection is held only by short operations (the polls never
  // queue for it unless the list is out of date), so the wait is short, and the polls
  // during the next batch find the list ready. A failed read leaves the list to the next
  // poll, which reports it.
  (void)state_->cache.Refresh(state_->db, state_->onFill, false);
}

http::Handler AgentsHandlerWithFillHook(db::DB& db, std::function<void()> onFill) {
  return listHandler(std::make_shared<AgentList::State>(db, std::move(onFill)));
}

AgentList AgentListWithFillHook(db::DB& db, std::function<void()> onFill) {
  return AgentList(std::make_shared<AgentList::State>(db, std::move(onFill)));
}

http::Handler AgentsHandler(db::DB& db) { return AgentList(db).Handler(); }

http::Handler DeleteAgentHandler(db::DB& db, DeletedFn onDeleted) {
  return [&db, onDeleted = std::move(onDeleted)](const http::Request& req) -> http::Response {
    std::optional<std::string> id = handlers::AgentIdentity(req.path, kDeleteSegments);
    if (!id) return http::ErrorReply(400, "invalid path");
    if (Status deleted = db.DeleteAgent(*id); !deleted.ok()) {
      return http::ErrorReply(500, deleted.error().message());
    }
    if (onDeleted) onDeleted(*id);
    return http::NoContent();
  };
}

http::Handler AgentDispatcher(db::DB& db, confighandlers::ConfigPusher push,
                              http::Handler iconUpload, http::Handler iconGet,
                              DeletedFn onDeleted) {
  // The order of the tests matters: "/config" and "/history" win over DELETE, so a DELETE
  // on them never removes the agent, while a DELETE on "/icon" does.
  return [history = history::MetricsHistoryHandler(db),
          config = confighandlers::AgentConfigHandler(db, std::move(push)),
          iconUpload = std::move(iconUpload), iconGet = std::move(iconGet),
          remove = DeleteAgentHandler(db, std::move(onDeleted))](
             const http::Request& req) -> http::Response {
    const std::string& path = req.path;
    if (path.ends_with("/history")) return history(req);
    if (path.ends_with("/config")) return config(req);
    if (path.ends_with("/icon")) {
      if (req.method == "POST" && iconUpload) return iconUpload(req);
      if (req.method == "GET" && iconGet) return iconGet(req);
    }
    if (req.method == "DELETE") return remove(req);
    return http::ErrorReply(404, "404 page not found");
  };
}

}  // namespace tallowmarch::agents
