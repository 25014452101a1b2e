// The alert endpoints below "/api/alerts/":
//   GET  rules                 {"defaults":<rule set>,"overrides":{agent:<override>}}
//   PUT  rules                 a rule set, read over the stored defaults -> 204
//   GET  rules/{agent}         {"override":<override or null>,"effective":<rule set>}
//   PUT  rules/{agent}         the agent's whole override -> 204
//   DELETE rules/{agent}       back to the defaults -> 204
//   GET  channels              [{"id","name","kind","enabled","created","settings"}], secrets
//                              masked
//   POST channels              {"name","kind","enabled","settings"} -> {"id":n}
//   GET  channels/{id}         one channel, masked
//   PUT  channels/{id}         as POST; secrets absent or still masked keep their values -> 204
//   DELETE channels/{id}       the channel and its waiting messages -> 204
//   POST channels/{id}/test    sends a test message now: {"outcome","detail"}
//   GET  kinds                 the channel kinds this build sends to
//   GET  firing                the alerts firing now
//   GET  recent[?limit=n]      the recent alerts, newest first (100 unless limit, at most 1000)
//   GET  outbox[?limit=n]      {"pending","sent","failed","recent":[...]} (50 unless limit)
// Errors: 400 with the reason (naming a member, never a value), 404 "404 page not found",
// 405 "method not allowed", 500 with the storage error. The handlers log nothing.
#ifndef TALLOWMARCH_SERVER_HANDLERS_ALERTS_ALERTS_HANDLERS_H_
#define TALLOWMARCH_SERVER_HANDLERS_ALERTS_ALERTS_HANDLERS_H_

#include "platform/http/http.h"

namespace tallowmarch::alerts {
class Service;
}

namespace tallowmarch::alertshandlers {

// The handler for every path below "/api/alerts/". service lives as long as the handler.
http::Handler AlertsHandler(alerts::Service& service);

}  // namespace tallowmarch::alertshandlers

#endif  // TALLOWMARCH_SERVER_HANDLERS_ALERTS_ALERTS_HANDLERS_H_
