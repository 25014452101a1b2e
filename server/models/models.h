// The records that cross module and process boundaries, with their JSON forms.
// Records are plain values; the JSON forms are written and read by the functions below,
// which follow the rules of platform/json.
#ifndef TALLOWMARCH_SERVER_MODELS_MODELS_H_
#define TALLOWMARCH_SERVER_MODELS_MODELS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace tallowmarch::models {

// Disk health readings inside a report.
struct SmartMetrics {
  bool Passed = false;
  std::optional<int64_t> Temperature;
  std::optional<int64_t> ReallocatedSectors;
  std::optional<int64_t> PowerOnHours;
  std::optional<int64_t> WearLevel;
  bool operator==(const SmartMetrics&) const = default;
};

// The fuller picture of a machine, all of it optional in a report. Byte counters are the
// kernel's lifetime counters as read; sizes are bytes.

// The run-queue load averages over 1, 5 and 15 minutes.
struct LoadAverage {
  double Load1 = 0, Load5 = 0, Load15 = 0;
  bool operator==(const LoadAverage&) const = default;
};

struct SwapMetrics {
  int64_t Used = 0, Total = 0;
  bool operator==(const SwapMetrics&) const = default;
};

// One mounted filesystem, its figures as df shows them: Used = total - free blocks, Free =
// the blocks an unprivileged user may still write.
struct DiskMetrics {
  std::string Mountpoint, Device, FSType;
  int64_t Used = 0, Free = 0, Total = 0;
  bool operator==(const DiskMetrics&) const = default;
};

// One network interface's lifetime byte counters.
struct InterfaceMetrics {
  std::string Name;
  int64_t RX = 0, TX = 0;
  bool operator==(const InterfaceMetrics&) const = default;
};

// One block device's lifetime bytes read and written.
struct DeviceIOMetrics {
  std::string Name;
  int64_t Read = 0, Written = 0;
  bool operator==(const DeviceIOMetrics&) const = default;
};

// One running container. The figures are left out when they cannot be measured (no sample
// before, no network namespace of its own).
struct ContainerMetrics {
  std::string ID;       // the first 12 hex digits of the container's id, or its cgroup name
  std::string Name;     // the runtime's name for it, or the id
  std::string Runtime;  // "docker", "podman" or empty
  std::optional<double> CPUPercent;  // of one CPU, so above 100 on several
  std::optional<int64_t> MemoryUsed;
  std::optional<int64_t> NetworkRX, NetworkTX;
  bool operator==(const ContainerMetrics&) const = default;
};

// How many entries of each list a report left out beyond the bounds below; zero members are
// not written.
struct DroppedCounts {
  int64_t Disks = 0, Interfaces = 0, Devices = 0, Containers = 0;
  bool operator==(const DroppedCounts&) const = default;
};

// The bounds of a report's lists and of each text in them (bytes).
inline constexpr size_t kMaxReportDisks = 64;
inline constexpr size_t kMaxReportInterfaces = 64;
inline constexpr size_t kMaxReportDevices = 64;
inline constexpr size_t kMaxReportContainers = 256;
inline constexpr size_t kMaxReportTextBytes = 255;

// One report from one agent. It carries no time stamp.
struct AgentMetrics {
  std::string Hostname;
  std::string IP;
  std::string Status;
  std::string Version;
  std::optional<double> CPUPercent;
  std::optional<int64_t> MemoryUsed;
  std::optional<int64_t> MemoryFree;
  std::optional<int64_t> MemoryTotal;
  std::optional<int64_t> HDDUsed;
  std::optional<int64_t> HDDFree;
  std::optional<int64_t> HDDTotal;
  std::optional<int64_t> Uptime;
  std::optional<int64_t> NetworkRX;
  std::optional<int64_t> NetworkTX;
  std::optional<double> Temperature;
  std::optional<SmartMetrics> Smart;
  // "seq": a number the sending agent gives each report, the same for the copies it sends
  // by both transports, so that the server stores one; written only when present, so
  // reports without it read and write as they always did.
  std::optional<int64_t> Seq;
  // The fuller picture, each written only when present, like "seq".
  std::optional<LoadAverage> Load;
  std::optional<SwapMetrics> Swap;
  std::optional<std::vector<DiskMetrics>> Disks;
  std::optional<std::vector<InterfaceMetrics>> Interfaces;
  std::optional<std::vector<DeviceIOMetrics>> Devices;
  std::optional<std::vector<ContainerMetrics>> Containers;
  std::optional<DroppedCounts> Dropped;
  bool operator==(const AgentMetrics&) const = default;
};

// Drops the list entries beyond the bounds above and the entries with a text longer than
// kMaxReportTextBytes, adding them to Dropped (created when something was dropped). The
// agent calls it before sending and the server on what it is sent, so no list grows
// without limit on either side.
void ApplyReportBounds(AgentMetrics& m);

// One entry of the agent list.
struct Agent {
  std::string ID;
  std::string Hostname;
  std::string IP;
  std::string Status;
  int64_t LastSeen = 0;
  std::string Version;                      // left out of the JSON when empty
  std::optional<AgentMetrics> LastMetrics;  // never filled; left out when absent
};

// An agent-list entry as read from storage, without copies: the views belong to the reader.
struct AgentView {
  std::string_view ID;
  std::string_view Hostname;
  std::string_view IP;
  std::string_view Status;
  int64_t LastSeen = 0;
  std::string_view Version;  // left out of the JSON when empty
};

struct MetricProto {
  bool UDP = false;
  bool MQTT = false;
  bool operator==(const MetricProto&) const = default;
};

struct MetricsConfig {
  MetricProto CPU;
  MetricProto Memory;
  MetricProto Disk;
  MetricProto Network;
  MetricProto Uptime;
  MetricProto Temperature;
  MetricProto Smart;
  // Switches added later: absent means the agent's default (on for both transports), and an
  // absent one is not written, so older settings read and write as they did.
  std::optional<MetricProto> Disks;
  std::optional<MetricProto> Load;
  std::optional<MetricProto> Swap;
  std::optional<MetricProto> Interfaces;
  std::optional<MetricProto> DiskIO;
  std::optional<MetricProto> Containers;
};

struct UDPConfig {
  bool Enabled = false;
};

struct MQTTConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string TopicBase;
  bool AutoDiscovery = false;
  bool BirthMessage = false;
  bool LastWill = false;
};

struct ProtocolsConfig {
  UDPConfig UDP;
  MQTTConfig MQTT;
};

// The collection settings of one agent. The server never interprets them.
struct AgentConfig {
  MetricsConfig Metrics;
  ProtocolsConfig Protocols;
};

// The dashboards' shared display settings plus the history retention.
// Value-initialised members are the zero record; DefaultServerConfig gives the defaults.
struct ServerConfig {
  int64_t TileMinWidth = 0;
  int64_t FontSize = 0;
  int64_t WarnCPU = 0;
  int64_t ErrCPU = 0;
  int64_t WarnDisk = 0;
  int64_t RetentionDays = 0;
  int64_t ChartDurationMin = 0;
  bool HideOffline = false;
  bool Notifications = false;
  int64_t PopupDetailW = 0;
  int64_t PopupDetailH = 0;
};

// CPU and memory load of the machine the server runs on.
struct ServerStats {
  double CPUPercent = 0;
  int64_t MemUsed = 0;
  int64_t MemTotal = 0;
};

// A map of texts, written with its keys in byte order (the "status_update" payload).
using TextMap = std::map<std::string, std::string>;

// The envelope of every live event.
struct WSMessage {
  std::string Type;
  std::string AgentID;
  std::variant<std::monostate, AgentMetrics, TextMap, ServerStats> Data;  // monostate: null
};

// The live events, one constructor for each kind.
// "metrics_update": an accepted report, addressed by its host name.
WSMessage MetricsUpdateEvent(AgentMetrics report);
// "status_update": the agent's new status ("offline", from the maintenance sweep).
WSMessage StatusUpdateEvent(std::string agentID, std::string status);
// "server_stats": a sample of the server's own machine, addressed to no agent.
WSMessage ServerStatsEvent(const ServerStats& stats);

// The default collection settings answered for an agent that has none stored.
AgentConfig DefaultAgentConfig();
// The default display settings (retention 30 days).
ServerConfig DefaultServerConfig();

// --- JSON forms -------------------------------------------------------------------------
// Writers give compact JSON without a trailing newline. They fail only when a float is NaN
// or infinite.
Result<std::string> ToJSON(const AgentMetrics& m);
Result<std::string> ToJSON(const Agent& a);
Result<std::string> ToJSON(const AgentConfig& c);
Result<std::string> ToJSON(const ServerConfig& c);
Result<std::string> ToJSON(const ServerStats& s);
Result<std::string> ToJSON(const WSMessage& m);
// A list of agents; an absent list (nullopt) is written as null.
Result<std::string> ToJSON(const std::optional<std::vector<Agent>>& agents);
// The same text, written one entry at a time as they are read: what ToJSON gives for the
// list of the agents added (null when none was).
class AgentListWriter {
 public:
  explicit AgentListWriter(size_t reserve);

  void Add(const AgentView& a);
  // Appends one entry of the list, the object alone (no separator), to out: the bytes Add
  // writes for it.
  static void AppendEntry(std::string* out, const AgentView& a);
  Result<std::string> Finish() &&;

 private:
  // The entries have a fixed shape, so their keys and punctuation are written as they are;
  // only the values go through the JSON writer's escaping.
  std::string out_;
};

// One stored history value as SQLite returns it: NULL, an integer or a real.
using SQLValue = std::variant<std::monostate, int64_t, double>;
// One row of a metric history: the six keys "ts", "cpu_percent", "memory_used",
// "memory_total", "hdd_used", "hdd_total". Written as an object with sorted keys.
using HistoryRow = std::map<std::string, SQLValue>;
// A history window; an absent list is written as null.
Result<std::string> ToJSON(const std::optional<std::vector<HistoryRow>>& rows);

// How a reader treats text after the first JSON value.
enum class ReadMode {
  kWhole,   // exactly one value, white space around it allowed (datagrams, MQTT, stored text)
  kStream,  // the first value is read, anything after it ignored (HTTP bodies)
};

// Readers fill *out from JSON text by the reading rules: an object or null; keys matched
// exactly, then without regard to case; later duplicates win; a wrong-kind or out-of-range
// value is reported after the remaining members are filled; a syntax error fills nothing.
// The record is filled over whatever *out already holds (the server configuration is read
// over its defaults). Returns the first error, if any.
Status FromJSON(std::string_view text, ReadMode mode, AgentMetrics* out);
Status FromJSON(std::string_view text, ReadMode mode, AgentConfig* out);
Status FromJSON(std::string_view text, ReadMode mode, ServerConfig* out);

// What became of one report payload (a UDP datagram, an MQTT message) read as a report.
struct DecodedReport {
  enum class Outcome {
    kReport,         // a report to ingest: `report` holds it
    kInvalid,        // not a report: `reason` holds the reader's error
    kNoHostname,     // no host name (absent, null or ""): dropped without a word
    kUnaddressable,  // a host name the API could not address: `reason` says why
  };
  Outcome outcome = Outcome::kInvalid;
  AgentMetrics report;
  std::string reason;
};

// Reads payload as one whole JSON report and sorts it: a report, not a report, no host
// name, or a host name that no agent endpoint could reach (see CheckAddressableHostname).
// Both transports decode with it and log the outcome in their own words.
DecodedReport DecodeReport(std::string_view payload);

// The agent endpoints take the identity out of a path split at "/": a host name holding
// "/" names an agent that no endpoint reaches (and whose deletion would hit another one),
// and one that is "." or ".." is redirected away by path cleaning. Returns the reason for
// such a name; every other text (blanks, "%", "?", "#", non-ASCII, HTML characters)
// passes and is reached with percent-encoding.
Status CheckAddressableHostname(std::string_view hostname);

}  // namespace tallowmarch::models

#endif  // TALLOWMARCH_SERVER_MODELS_MODELS_H_
