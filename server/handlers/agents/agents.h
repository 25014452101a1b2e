// The agent endpoints: the list at "/api/agents", the dispatcher for every path below
// "/api/agents/", and the deletion of one agent.
//
// The handlers share the DB handle (and the pusher) and keep no state of their own besides
// the agent list's cache, which is guarded; they may run on several pool threads at once.
// They log nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_H_
#define TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/http.h"
#include "server/db/db.h"
#include "server/handlers/common/path.h"
#include "server/handlers/config/config_handlers.h"

namespace tallowmarch::agents {

// The handler of "/api/agents", for every method: 200 with the JSON array of agents in
// creation order (null when there is none); 500 with the storage error's text. The encoded
// list is kept until the agents table changes (db::DB::AgentsStamp: a commit of this process
// that changed it, or any commit of another program), so a poll while nothing changed costs
// a probe of the file when the connection is free and nothing when it is held.
http::Handler AgentsHandler(db::DB& db);

// The encoded agent list that AgentsHandler keeps, for a caller that knows when the
// database changed. A poll never waits for the connection while the list is current: during
// a batch of reports being written it answers the list as of the last commit. Only a poll
// that finds the list out of date reads it with the connection, waiting for whatever holds
// it; Refresh, called right after a write (the ingestion writer calls it after each batch,
// before it takes the next), reads it first, so that the polls that follow find it ready.
class AgentList {
 public:
  explicit AgentList(db::DB& db);
  struct State;
  explicit AgentList(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // AgentsHandler over this list. db and the list live as long as the handler.
  http::Handler Handler();
  // Brings the list up to date when it was asked for in the last kPolledFor, waiting for
  // the connection when it must read it, and does nothing otherwise: a list nobody reads is
  // not kept up to date. Thread-safe.
  void Refresh();

  static constexpr std::chrono::seconds kPolledFor{10};

 private:
  std::shared_ptr<State> state_;
};

// The per-agent dispatcher for every path below "/api/agents/". It tests the decoded path,
// untrimmed, and the method (letter case significant), first match deciding:
//   ends in "/history"           -> history::MetricsHistoryHandler, any method
//   ends in "/config"            -> confighandlers::AgentConfigHandler(db, push), any method
//   ends in "/icon" and POST     -> iconUpload
//   ends in "/icon" and GET      -> iconGet
//   DELETE                       -> DeleteAgentHandler
//   otherwise                    -> 404 "404 page not found"
// An empty icon handler makes its case answer 404. The query string plays no part. db
// lives as long as the handler. onDeleted, when set, is called with the identity of each
// agent deleted (after the deletion succeeded).
using DeletedFn = std::function<void(const std::string& agentID)>;
http::Handler AgentDispatcher(db::DB& db, confighandlers::ConfigPusher push,
                              http::Handler iconUpload, http::Handler iconGet,
                              DeletedFn onDeleted = nullptr);

// Deletes the agent named by the third segment of the decoded path (at least 3 segments,
// else 400 "invalid path") with its history, configuration and icon: 204, also when nothing
// matched; 500 with the storage error's text. onDeleted as for AgentDispatcher.
http::Handler DeleteAgentHandler(db::DB& db, DeletedFn onDeleted = nullptr);

}  // namespace tallowmarch::agents

#endif  // TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_H_
