// The agent endpoints: the list at "/api/agents", the dispatcher for every path below
// "/api/agents/", and the deletion of one agent.
//
// The handlers share the DB handle (and the pusher) and keep no state of their own besides
// the agent list's cache, which is guarded; they may run on several pool threads at once.
// They log nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_H_
#define TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_H_

#include "platform/http/http.h"
#include "server/db/db.h"
#include "server/handlers/agents/path.h"
#include "server/handlers/config/config_handlers.h"

namespace tallowmarch::agents {

using ConfigPusher = confighandlers::ConfigPusher;

// The handler of "/api/agents", for every method: 200 with the JSON array of agents in
// creation order (null when there is none); 500 with the storage error's text. The encoded
// list is kept until the database file changes (a commit by this process or any other), so
// a poll while nothing changed costs one read of the file's header.
http::Handler AgentsHandler(db::DB& db);

// The per-agent dispatcher for every path below "/api/agents/". It tests the decoded path,
// untrimmed, and the method (letter case significant), first match deciding:
//   ends in "/history"           -> history::MetricsHistoryHandler, any method
//   ends in "/config"            -> confighandlers::AgentConfigHandler(db, push), any method
//   ends in "/icon" and POST     -> iconUpload
//   ends in "/icon" and GET      -> iconGet
//   DELETE                       -> DeleteAgentHandler
//   otherwise                    -> 404 "404 page not found"
// An empty icon handler makes its case answer 404. The query string plays no part. db
// lives as long as the handler.
http::Handler AgentDispatcher(db::DB& db, ConfigPusher push, http::Handler iconUpload,
                              http::Handler iconGet);

// Deletes the agent named by the third segment of the decoded path (at least 3 segments,
// else 400 "invalid path") with its history, configuration and icon: 204, also when nothing
// matched; 500 with the storage error's text.
http::Handler DeleteAgentHandler(db::DB& db);

}  // namespace tallowmarch::agents

#endif  // TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_H_
