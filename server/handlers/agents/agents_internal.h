// Pieces of the agent endpoints that tests reach directly.
#ifndef TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_INTERNAL_H_
#define TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_INTERNAL_H_

#include <functional>

#include "platform/http/http.h"
#include "server/db/db.h"
#include "server/handlers/agents/agents.h"

namespace tallowmarch::agents {

// AgentsHandler that calls onFill (when set) each time it reads the database instead of
// answering from its cache.
http::Handler AgentsHandlerWithFillHook(db::DB& db, std::function<void()> onFill);
// An AgentList whose reads of the database call onFill in the same way.
AgentList AgentListWithFillHook(db::DB& db, std::function<void()> onFill);

}  // namespace tallowmarch::agents

#endif  // TALLOWMARCH_SERVER_HANDLERS_AGENTS_AGENTS_INTERNAL_H_
