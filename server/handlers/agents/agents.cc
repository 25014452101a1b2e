#include "server/handlers/agents/agents.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
#include "server/handlers/agents/agents_internal.h"
#include "server/handlers/metrics/metrics.h"

namespace tallowmarch::agents {

namespace {

constexpr size_t kDeleteSegments = 3;  // api, agents, {id}
// Room beyond the last body's size for the entries added since.
constexpr size_t kSizeSlack = 4096;

// The encoded list as of one stamp of the database file. Shared by the copies of one
// handler, which may run on several threads at once.
class AgentsCache {
 public:
  // The cached body when it was encoded at stamp.
  std::shared_ptr<const std::string> Get(const db::DB::FileStamp& stamp) {
    MutexLock lock(&mu_);
    return body_ && stamp_ == stamp ? body_ : nullptr;
  }
  // The size of the last body encoded (0 before the first).
  size_t LastSize() {
    MutexLock lock(&mu_);
    return body_ ? body_->size() : 0;
  }
  void Put(const db::DB::FileStamp& stamp, std::shared_ptr<const std::string> body) {
    MutexLock lock(&mu_);
    stamp_ = stamp;
    body_ = std::move(body);
  }

 private:
  Mutex mu_;
  db::DB::FileStamp stamp_ TM_GUARDED_BY(mu_);
  std::shared_ptr<const std::string> body_ TM_GUARDED_BY(mu_);  // null until the first fill
};

http::Response jsonResponse(const std::string& body) {
  http::Response resp = http::JSONReply("");
  resp.body = body;
  return resp;
}

}  // namespace

http::Handler AgentsHandlerWithFillHook(db::DB& db, std::function<void()> onFill) {
  auto cache = std::make_shared<AgentsCache>();
  return [&db, cache, onFill = std::move(onFill)](const http::Request&) -> http::Response {
    // A poll while nothing changed costs one read of the file's header, without waiting
    // for the connection, instead of the list and its encoding. When the stamp cannot be
    // read, the list read below reports why.
    if (Result<db::DB::FileStamp> stamp = db.Stamp(); stamp.ok()) {
      if (std::shared_ptr<const std::string> body = cache->Get(stamp.value())) {
        return jsonResponse(*body);
      }
    }
    // The list is written while it is read, into room for the last body: a list of tens of
    // thousands of agents then costs no copy of each entry and no regrowth of the text.
    models::AgentListWriter writer(cache->LastSize() + kSizeSlack);
    Result<db::DB::FileStamp> read =
        db.ScanAgents([&writer](const models::AgentView& a) { writer.Add(a); });
    if (!read.ok()) return http::ErrorReply(500, read.error().message());
    Result<std::string> json = std::move(writer).Finish();
    if (!json.ok()) return http::ErrorReply(500, json.error().message());
    auto body = std::make_shared<std::string>(std::move(json).value());
    body->push_back('\n');
    cache->Put(read.value(), body);
    if (onFill) onFill();
    return jsonResponse(*body);
  };
}

http::Handler AgentsHandler(db::DB& db) { return AgentsHandlerWithFillHook(db, nullptr); }

http::Handler DeleteAgentHandler(db::DB& db) {
  return [&db](const http::Request& req) -> http::Response {
    std::optional<std::string> id = AgentIdentity(req.path, kDeleteSegments);
    if (!id) return http::ErrorReply(400, "invalid path");
    if (Status deleted = db.DeleteAgent(*id); !deleted.ok()) {
      return http::ErrorReply(500, deleted.error().message());
    }
    return http::NoContent();
  };
}

http::Handler AgentDispatcher(db::DB& db, ConfigPusher push, http::Handler iconUpload,
                              http::Handler iconGet) {
  // The order of the tests matters: "/config" and "/history" win over DELETE, so a DELETE
  // on them never removes the agent, while a DELETE on "/icon" does.
  return [history = history::MetricsHistoryHandler(db),
          config = confighandlers::AgentConfigHandler(db, std::move(push)),
          iconUpload = std::move(iconUpload), iconGet = std::move(iconGet),
          remove = DeleteAgentHandler(db)](const http::Request& req) -> http::Response {
    const std::string& path = req.path;
    if (endsWith(path, "/history")) return history(req);
    if (endsWith(path, "/config")) return config(req);
    if (endsWith(path, "/icon")) {
      if (req.method == "POST" && iconUpload) return iconUpload(req);
      if (req.method == "GET" && iconGet) return iconGet(req);
    }
    if (req.method == "DELETE") return remove(req);
    return http::ErrorReply(404, "404 page not found");
  };
}

}  // namespace tallowmarch::agents
