// The alerts' tables in the server's database file: rules, channels, the state of every
// firing alert, the recent alerts and the outbox. Each operation is one statement or one
// transaction through DB::WithConnection; the tables are created with CREATE TABLE IF NOT
// EXISTS, so an older file takes them as they are.
//
// Thread-safe: every call runs with the DB's connection held, one at a time.
#ifndef TALLOWMARCH_SERVER_ALERTS_STORE_H_
#define TALLOWMARCH_SERVER_ALERTS_STORE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "server/db/db.h"

namespace tallowmarch::alerts {

// Recent alerts kept (firing and resolved together); older ones are pruned.
inline constexpr int64_t kEventsKept = 1000;
// Outbox rows that ended (sent or failed) are kept this long for the outbox's state.
inline constexpr int64_t kOutboxKeptSec = 7 * 86400;

struct ChannelRow {
  int64_t id = 0;
  std::string name;
  std::string kind;
  std::string settings;  // JSON, secrets in clear: never logged, masked in replies
  bool enabled = true;
  int64_t created = 0;
};

// A firing alert.
struct StateRow {
  std::string agent;
  std::string rule;
  int64_t since = 0;  // when it fired
  double value = 0;   // the figure when it fired
  double threshold = 0;
  int64_t lastSent = 0;  // when a message about it was last queued
};

// One entry of the recent alerts.
struct EventRow {
  int64_t id = 0;
  std::string agent;
  std::string rule;
  std::string state;  // "firing", "resolved" or "repeat"
  int64_t at = 0;
  int64_t since = 0;
  double value = 0;
  double threshold = 0;
  std::string title;
};

// A change of one alert, written as a whole: its state row (set or removed), its event
// (none for a silent end) and one outbox message per enabled channel (none when silent).
struct Change {
  enum class Kind { kFire, kRepeat, kResolve, kEnd };
  Kind kind = Kind::kFire;
  StateRow state;    // the state after kFire and kRepeat; the ended one otherwise
  EventRow event;    // id and title filled by the writer / caller
  std::string body;  // the message's JSON text (see the outbox)
};

struct OutboxRow {
  int64_t id = 0;
  int64_t channelID = 0;
  std::string message;  // JSON: title, body, agent, rule, resolved, url, at
  std::string state;    // "pending", "sent", "failed"
  int64_t attempts = 0;
  int64_t created = 0;
  int64_t nextAt = 0;
  int64_t updated = 0;
  std::string detail;
};

class Store {
 public:
  // db lives as long as the store.
  explicit Store(db::DB& db) : db_(db) {}

  // Creates the tables when missing.
  Status Init();

  // The stored defaults' JSON text; nullopt when none was stored.
  Result<std::optional<std::string>> Defaults();
  Status SetDefaults(std::string_view json);
  // Every agent's stored override text, by agent.
  Result<std::map<std::string, std::string>> Overrides();
  Status SetOverride(std::string_view agent, std::string_view json);
  Status DeleteOverride(std::string_view agent);

  Result<std::vector<ChannelRow>> Channels();
  Result<std::optional<ChannelRow>> Channel(int64_t id);
  // Stores a new channel; gives its id.
  Result<int64_t> AddChannel(const ChannelRow& c);
  // Replaces name, kind, settings and enabled of c.id; false when there is no such channel.
  Result<bool> UpdateChannel(const ChannelRow& c);
  // Deletes the channel and its messages still waiting; false when there was none.
  Result<bool> DeleteChannel(int64_t id);

  Result<std::vector<StateRow>> States();
  // Writes every change in one transaction, all or nothing: state rows, events (ids set in
  // the changes), and one pending outbox row per enabled channel for each change that
  // sends (kFire, kRepeat, kResolve), due at now. Prunes events beyond kEventsKept.
  Status Apply(std::vector<Change>& changes, int64_t now);
  // Ends every alert of agent silently (state rows removed, no event, no message); gives the
  // rules that were firing.
  Result<std::vector<std::string>> Forget(std::string_view agent);

  // The recent alerts, newest first, at most limit.
  Result<std::vector<EventRow>> Events(int64_t limit);

  // The oldest pending message of each enabled channel, with its channel: a channel's
  // messages go out one at a time, in the order they were queued.
  struct Head {
    OutboxRow row;
    ChannelRow channel;
  };
  Result<std::vector<Head>> Heads();
  Status MarkSent(int64_t id, int64_t now);
  Status MarkRetry(int64_t id, int64_t attempts, int64_t nextAt, std::string_view detail,
                   int64_t now);
  Status MarkFailed(int64_t id, int64_t attempts, std::string_view detail, int64_t now);
  // Counts by state and the newest rows, at most limit.
  struct OutboxState {
    int64_t pending = 0;
    int64_t sent = 0;
    int64_t failed = 0;
    std::vector<OutboxRow> recent;
  };
  Result<OutboxState> Outbox(int64_t limit);
  // Removes sent and failed rows updated before now - kOutboxKeptSec.
  Status PruneOutbox(int64_t now);

 private:
  db::DB& db_;
};

}  // namespace tallowmarch::alerts

#endif  // TALLOWMARCH_SERVER_ALERTS_STORE_H_
