// The alert engine: evaluates the rules for every agent, keeps each alert's state, and
// writes every change with its messages to the outbox in one transaction before anyone is
// told of it.
//
// Reports reach it through OnReport, which only notes the figures (a map lookup and a few
// comparisons under a lock: it runs on the ingestion path). Tick decides and writes what
// changed; the server calls it every second.
//
// Thread-safe. The engine is dormant (Tick does nothing) until a channel exists or rules
// were stored, so that a server nobody configured behaves as one without alerts.
#ifndef TALLOWMARCH_SERVER_ALERTS_ENGINE_H_
#define TALLOWMARCH_SERVER_ALERTS_ENGINE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "server/alerts/rules.h"
#include "server/alerts/store.h"
#include "server/db/db.h"
#include "server/models/models.h"

namespace tallowmarch::alerts {

struct EngineOptions {
  // The dashboard's address as users reach it ("" for none): messages link to it.
  std::string publicURL;
};

class Engine {
 public:
  // Told of the changes of a Tick (or a Forget) once they are stored, on the caller's thread.
  using Notify = std::function<void(const std::vector<Change>&)>;

  // db and clock live as long as the engine.
  Engine(db::DB& db, const Clock& clock, EngineOptions options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates the tables when missing and reads the rules, the firing alerts and each agent's
  // last report time. Call once, before anything else.
  Status Load();
  void SetNotify(Notify n);

  // Notes one accepted report stamped now (Unix seconds). Never touches the database.
  void OnReport(const models::AgentMetrics& m, int64_t now);
  // Evaluates every agent's rules at the clock's time and writes what changed
  // (Store::Apply); on a storage error nothing changes and the next Tick tries again.
  Status Tick();
  // Ends the agent's alerts silently and forgets it (a deleted agent).
  Status Forget(std::string_view agent);

  // The rules as the API shows them: {"defaults":<rule set>,"overrides":{agent:override}}.
  std::string RulesJSON();
  // {"override":<override or null>,"effective":<rule set>} for one agent.
  std::string AgentRulesJSON(std::string_view agent);
  // Reads text over the defaults (members absent are kept) and stores them. The error
  // names the bad member.
  Status SetDefaults(std::string_view text);
  // Reads text as the agent's whole override and stores it.
  Status SetOverride(std::string_view agent, std::string_view text);
  Status DeleteOverride(std::string_view agent);
  // Wakes the engine up (a channel was added).
  void Activate();

  // The alerts firing now, by agent then rule.
  std::vector<StateRow> Firing();

  Store& store() { return store_; }
  const EngineOptions& options() const { return options_; }

 private:
  struct Track {
    std::optional<int64_t> pendingSince;  // since when the figure has been above the threshold
    bool clear = false;                   // the latest figure was at or below it
    double value = 0;                     // the latest figure
    std::optional<StateRow> firing;
  };
  struct AgentTrack {
    int64_t lastSeen = 0;  // 0: no report known
    std::optional<bool> smartFailed;
    // The mountpoint of the fullest disk of the latest disk figure ("" for the hdd_ ones).
    std::string disk;
    // The containers of the latest report that listed them, and since when each container
    // listed before is missing (forgotten after a day, as one removed on purpose).
    bool containersListed = false;
    std::set<std::string, std::less<>> containers;
    std::map<std::string, int64_t, std::less<>> missing;
    std::array<Track, kRuleKinds> tracks{};
  };

  RuleSet rulesFor(std::string_view agent) const TM_REQUIRES(mu_);
  void evaluate(const std::string& agent, AgentTrack& a, int64_t now, std::vector<Change>* out)
      TM_REQUIRES(mu_);
  void compose(Change& c, RuleKind k, const Rule& r, const AgentTrack& a, int64_t now) const;

  // Constant after construction
  db::DB& db_;
  const Clock& clock_;
  const EngineOptions options_;
  Store store_;
  int64_t startedAt_ = 0;  // set by Load

  // Serialises Tick, Forget and rule changes: each decides from the tracks and then writes.
  Mutex writeMu_;
  Notify notify_ TM_GUARDED_BY(writeMu_);

  Mutex mu_;
  bool active_ TM_GUARDED_BY(mu_) = false;
  RuleSet defaults_ TM_GUARDED_BY(mu_);
  std::map<std::string, RuleOverride, std::less<>> overrides_ TM_GUARDED_BY(mu_);
  std::map<std::string, AgentTrack, std::less<>> agents_ TM_GUARDED_BY(mu_);
};

// A duration as messages write it: "45s", "5m", "2h 3m", "3d 4h".
std::string FormatDuration(int64_t seconds);

}  // namespace tallowmarch::alerts

#endif  // TALLOWMARCH_SERVER_ALERTS_ENGINE_H_
