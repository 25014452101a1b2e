// The default collection setting for new agents: what an agent that has no settings of its
// own stored receives (over HTTP when it asks, over MQTT when the default changes), and the
// explicit action that gives it to every agent.
//
// The handlers keep no state of their own and may run on several pool threads at once.
// They log nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_DEFAULTS_DEFAULTS_H_
#define TALLOWMARCH_SERVER_HANDLERS_DEFAULTS_DEFAULTS_H_

#include "platform/http/http.h"
#include "server/db/db.h"
#include "server/handlers/config/config_handlers.h"

namespace tallowmarch::defaults {

// The paths, outside /api/agents/ so that no agent identity can take them.
inline constexpr const char* kDefaultsPath = "/api/agent-defaults";
inline constexpr const char* kApplyPath = "/api/agent-defaults/apply";

// The handler of kDefaultsPath.
//   GET: 200 with {"stored":<bool>,"config":<AgentConfig>}: the stored default, or
//        DefaultAgentConfig with "stored" false when none is stored.
//   PUT: the body's first JSON value is read into an empty AgentConfig, as for an agent's
//        own settings (400 with the decoding error's text, nothing stored), stored as the
//        default, then pushed to every listed agent without settings of its own; 204.
//   DELETE: the stored default is removed, and DefaultAgentConfig pushed to those agents;
//        204.
//   500 with the storage error's text; other methods 405 "method not allowed".
// push may be empty. db lives as long as the handler.
http::Handler DefaultsHandler(db::DB& db, confighandlers::ConfigPusher push);

// The handler of kApplyPath.
//   POST: stores the default (the stored one, else DefaultAgentConfig) as the settings of
//         every listed agent, replacing their own, and pushes it to each; 200 with
//         {"applied":<number of agents>}. 500 with the storage error's text (the agents
//         before the failing one keep the default).
//   other methods: 405 "method not allowed".
http::Handler ApplyHandler(db::DB& db, confighandlers::ConfigPusher push);

}  // namespace tallowmarch::defaults

#endif  // TALLOWMARCH_SERVER_HANDLERS_DEFAULTS_DEFAULTS_H_
