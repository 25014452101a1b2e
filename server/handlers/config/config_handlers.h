// The settings endpoints: one agent's collection settings (/api/agents/{id}/config) and the
// dashboards' shared display settings with the history retention (/api/config).
//
// The handlers keep no state of their own; they share only the DB handle (and the pusher),
// so they may run on several pool threads at once. They log nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_CONFIG_CONFIG_HANDLERS_H_
#define TALLOWMARCH_SERVER_HANDLERS_CONFIG_CONFIG_HANDLERS_H_

#include <functional>
#include <string>

#include "platform/http/http.h"
#include "server/db/db.h"
#include "server/models/models.h"

namespace tallowmarch::confighandlers {

// Publishes an agent's collection settings to that agent. Declared here, by its user, so
// that the handlers do not depend on the MQTT client (the server's main makes one from
// mqtt::MQTTClient::QueuePush). A pusher returns at once: it runs the publication in its own task,
// keeps the pushes for one agent in the order of the calls, logs its own failures and does nothing
// without MQTT.
using ConfigPusher =
    std::function<void(const std::string& agentID, const models::AgentConfig& cfg)>;

// The handler of /api/agents/{id}/config (a decoded path of at least 4 segments, else
// 400 "invalid path", whatever the method).
//   GET: 200 with the stored AgentConfig; when none is stored, the stored default for new
//        agents (db::GetAgentDefault) or else DefaultAgentConfig (nothing is stored for the
//        agent); 500 with the storage error's text.
//   PUT: the body's first JSON value is read into an empty AgentConfig (text after it is
//        ignored); 400 with the decoding error's text, nothing stored. The record is stored
//        (500 with the error's text on failure, nothing pushed), then handed to push, and
//        the reply is 204 without waiting for the publication.
//   other methods: 405 "method not allowed".
// push may be empty, in which case nothing is pushed. db lives as long as the handler.
http::Handler AgentConfigHandler(db::DB& db, ConfigPusher push);

// The handler of "/api/config".
//   GET: 200 with the current ServerConfig (stored members over the defaults).
//   PUT: the body's first JSON value is read into a zero ServerConfig (text after it is
//        ignored); 400 with the decoding error's text, nothing stored. A body without
//        "retention_days" (or with it null) keeps the stored retention; a retention below 1
//        is refused with 400 "retention_days must be at least 1". Every other member is
//        stored as read. 204 on success, 500 with the storage error's text.
//        "rollup_retention_days", the days the rollup tiers keep (365 until one is stored),
//        is stored apart: a body without it (or with it null) keeps the stored one; one
//        that is not a whole number of at least 1 is refused with 400
//        "rollup_retention_days must be at least 1" before anything is stored. GET gives it
//        as the last member once one is stored, so a client that never set it gets the
//        same bytes as before.
//   other methods: 405 "method not allowed".
http::Handler ServerConfigHandler(db::DB& db);

}  // namespace tallowmarch::confighandlers

#endif  // TALLOWMARCH_SERVER_HANDLERS_CONFIG_CONFIG_HANDLERS_H_
