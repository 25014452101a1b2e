// Alert rules: what each kind watches, its defaults, and how per-agent overrides combine
// with the global settings. Plain values, no state; safe from any thread.
#ifndef TALLOWMARCH_SERVER_ALERTS_RULES_H_
#define TALLOWMARCH_SERVER_ALERTS_RULES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "server/models/models.h"

namespace tallowmarch::alerts {

enum class RuleKind : size_t {
  kSilent,
  kCPU,
  kMemory,
  kDisk,
  kTemperature,
  kDiskHealth,
  kContainerStopped,
};
inline constexpr size_t kRuleKinds = 7;

// "silent", "cpu", "memory", "disk", "temperature", "disk_health", "container_stopped".
std::string_view RuleName(RuleKind k);
std::optional<RuleKind> RuleByName(std::string_view name);

// One rule's settings. For kSilent, threshold is offline_after in seconds and forSec is
// unused; for kDiskHealth both are unused; for kContainerStopped threshold is unused and
// forSec is how long a container must have been missing.
struct Rule {
  bool enabled = false;
  double threshold = 0;
  int64_t forSec = 0;
};

// The global defaults, or an agent's effective rules.
struct RuleSet {
  std::array<Rule, kRuleKinds> rules{};
  // Seconds between reminders while an alert stays firing; 0: never.
  int64_t repeatSec = 0;
  const Rule& operator[](RuleKind k) const { return rules[static_cast<size_t>(k)]; }
  Rule& operator[](RuleKind k) { return rules[static_cast<size_t>(k)]; }
};

// silent after 60 s; cpu and memory above 90 % for 5 min; disk above 90 % at once;
// temperature off (80 for 5 min once enabled); disk health failed at once; container
// stopped off (missing for 1 min once enabled); no repeat.
RuleSet DefaultRules();

// What an agent changes of the defaults: each member absent keeps the default.
struct RuleOverride {
  struct Part {
    std::optional<bool> enabled;
    std::optional<double> threshold;
    std::optional<int64_t> forSec;
  };
  std::array<Part, kRuleKinds> parts{};
  std::optional<int64_t> repeatSec;
  bool empty() const;
};

// The defaults with o applied.
RuleSet Apply(const RuleSet& defaults, const RuleOverride& o);

// JSON forms. A rule set:
//   {"silent":{"enabled":true,"offline_after":60},
//    "cpu":{"enabled":true,"threshold":90,"for":300}, "memory":{...}, "disk":{...},
//    "temperature":{...}, "disk_health":{"enabled":true}, "repeat_interval":0}
// and "container_stopped":{"enabled":true,"for":60} only once it differs from its default
// (off), so that a rule set nobody changed reads as it always did.
// An override has the same shape with only the members it sets; a rule may also be given
// as the text "off" (enabled false). Unknown members are ignored.
std::string ToJSON(const RuleSet& s);
std::string ToJSON(const RuleOverride& o);
// Reads text over *base (members absent keep *base's values). Errors name the member:
// thresholds must be finite and >= 0 (offline_after >= 5), durations 0 to 30 days.
Status ReadRuleSet(std::string_view text, RuleSet* base);
Status ReadOverride(std::string_view text, RuleOverride* base);

// A report's figure for a threshold rule: cpu_percent; memory_used / memory_total in
// percent; the disk's use as df shows it, hdd_used / (hdd_used + hdd_free), or
// hdd_used / hdd_total when free is absent, and for a report listing its disks the fullest
// of those and of the hdd_ figures; temperature. nullopt when the report lacks it.
std::optional<double> Figure(RuleKind k, const models::AgentMetrics& m);
// The mountpoint of the disk that gives the disk figure: "" when it is the hdd_ figures
// (or there is none).
std::string FullestDisk(const models::AgentMetrics& m);

}  // namespace tallowmarch::alerts

#endif  // TALLOWMARCH_SERVER_ALERTS_RULES_H_
