// JSON forms of the records. Each record is described once, as its JSON keys in member order
// bound to its fields; the generic writer and reader below walk those descriptions, so the
// order written and the keys read cannot drift apart.
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/json/json.h"
#include "server/models/models.h"

namespace tallowmarch::models {
namespace {

// When a member is left out of the object it belongs to.
enum class Omit {
  kNever,
  // When absent: a member added to a record after its first form, so that what a reader of
  // that form was sent stays byte for byte the same.
  kAbsent,
  // When zero: a count that only matters when something happened.
  kZero,
};

template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit = Omit::kNever;
};

// Deduces the record and member types, so the tables below need not spell them out.
template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <typename R, typename M>
constexpr Field<R, std::optional<M>> addedField(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Omit::kAbsent};
}

template <typename R>
constexpr Field<R, int64_t> countField(std::string_view key, int64_t R::*member) {
  return {key, member, Omit::kZero};
}

// Record<R>::kName is the type name errors show; Record<R>::kFields the members in order.
template <typename R>
struct Record;

// The order of the tuple is the order of the keys in the written JSON. Moving an entry changes the
// output, and a member without an entry is neither written nor read.
template <>
struct Record<SmartMetrics> {
  static constexpr std::string_view kName = "SmartMetrics";
  static constexpr auto kFields = std::make_tuple(
      field("passed", &SmartMetrics::Passed), field("temperature", &SmartMetrics::Temperature),
      field("reallocated_sectors", &SmartMetrics::ReallocatedSectors),
      field("power_on_hours", &SmartMetrics::PowerOnHours),
      field("wear_level", &SmartMetrics::WearLevel));
};

template <>
struct Record<AgentMetrics> {
  static constexpr std::string_view kName = "AgentMetrics";
  static constexpr auto kFields = std::make_tuple(
      field("hostname", &AgentMetrics::Hostname), field("ip", &AgentMetrics::IP),
      field("status", &AgentMetrics::Status), field("version", &AgentMetrics::Version),
      field("cpu_percent", &AgentMetrics::CPUPercent),
      field("memory_used", &AgentMetrics::MemoryUsed),
      field("memory_free", &AgentMetrics::MemoryFree),
      field("memory_total", &AgentMetrics::MemoryTotal), field("hdd_used", &AgentMetrics::HDDUsed),
      field("hdd_free", &AgentMetrics::HDDFree), field("hdd_total", &AgentMetrics::HDDTotal),
      field("uptime", &AgentMetrics::Uptime), field("network_rx", &AgentMetrics::NetworkRX),
      field("network_tx", &AgentMetrics::NetworkTX),
      field("temperature", &AgentMetrics::Temperature), field("smart", &AgentMetrics::Smart),
      addedField("seq", &AgentMetrics::Seq), addedField("load", &AgentMetrics::Load),
      addedField("swap", &AgentMetrics::Swap), addedField("disks", &AgentMetrics::Disks),
      addedField("interfaces", &AgentMetrics::Interfaces),
      addedField("devices", &AgentMetrics::Devices),
      addedField("containers", &AgentMetrics::Containers),
      addedField("dropped", &AgentMetrics::Dropped));
};

template <>
struct Record<LoadAverage> {
  static constexpr std::string_view kName = "LoadAverage";
  static constexpr auto kFields =
      std::make_tuple(field("load1", &LoadAverage::Load1), field("load5", &LoadAverage::Load5),
                      field("load15", &LoadAverage::Load15));
};

template <>
struct Record<SwapMetrics> {
  static constexpr std::string_view kName = "SwapMetrics";
  static constexpr auto kFields =
      std::make_tuple(field("used", &SwapMetrics::Used), field("total", &SwapMetrics::Total));
};

template <>
struct Record<DiskMetrics> {
  static constexpr std::string_view kName = "DiskMetrics";
  static constexpr auto kFields = std::make_tuple(
      field("mountpoint", &DiskMetrics::Mountpoint), field("device", &DiskMetrics::Device),
      field("fstype", &DiskMetrics::FSType), field("used", &DiskMetrics::Used),
      field("free", &DiskMetrics::Free), field("total", &DiskMetrics::Total));
};

template <>
struct Record<InterfaceMetrics> {
  static constexpr std::string_view kName = "InterfaceMetrics";
  static constexpr auto kFields =
      std::make_tuple(field("name", &InterfaceMetrics::Name), field("rx", &InterfaceMetrics::RX),
                      field("tx", &InterfaceMetrics::TX));
};

template <>
struct Record<DeviceIOMetrics> {
  static constexpr std::string_view kName = "DeviceIOMetrics";
  static constexpr auto kFields =
      std::make_tuple(field("name", &DeviceIOMetrics::Name), field("read", &DeviceIOMetrics::Read),
                      field("written", &DeviceIOMetrics::Written));
};

template <>
struct Record<ContainerMetrics> {
  static constexpr std::string_view kName = "ContainerMetrics";
  static constexpr auto kFields =
      std::make_tuple(field("id", &ContainerMetrics::ID), field("name", &ContainerMetrics::Name),
                      field("runtime", &ContainerMetrics::Runtime),
                      addedField("cpu_percent", &ContainerMetrics::CPUPercent),
                      addedField("memory_used", &ContainerMetrics::MemoryUsed),
                      addedField("network_rx", &ContainerMetrics::NetworkRX),
                      addedField("network_tx", &ContainerMetrics::NetworkTX));
};

template <>
struct Record<DroppedCounts> {
  static constexpr std::string_view kName = "DroppedCounts";
  static constexpr auto kFields =
      std::make_tuple(countField("disks", &DroppedCounts::Disks),
                      countField("interfaces", &DroppedCounts::Interfaces),
                      countField("devices", &DroppedCounts::Devices),
                      countField("containers", &DroppedCounts::Containers));
};

template <>
struct Record<MetricProto> {
  static constexpr std::string_view kName = "MetricProto";
  static constexpr auto kFields =
      std::make_tuple(field("udp", &MetricProto::UDP), field("mqtt", &MetricProto::MQTT));
};

template <>
struct Record<MetricsConfig> {
  static constexpr std::string_view kName = "MetricsConfig";
  static constexpr auto kFields = std::make_tuple(
      field("cpu", &MetricsConfig::CPU), field("memory", &MetricsConfig::Memory),
      field("disk", &MetricsConfig::Disk), field("network", &MetricsConfig::Network),
      field("uptime", &MetricsConfig::Uptime), field("temperature", &MetricsConfig::Temperature),
      field("smart", &MetricsConfig::Smart), addedField("disks", &MetricsConfig::Disks),
      addedField("load", &MetricsConfig::Load), addedField("swap", &MetricsConfig::Swap),
      addedField("interfaces", &MetricsConfig::Interfaces),
      addedField("diskio", &MetricsConfig::DiskIO),
      addedField("containers", &MetricsConfig::Containers));
};

// With a single field this is still an object, {"enabled":true}, not a bare boolean.
template <>
struct Record<UDPConfig> {
  static constexpr std::string_view kName = "UDPConfig";
  static constexpr auto kFields = std::make_tuple(field("enabled", &UDPConfig::Enabled));
};

template <>
struct Record<MQTTConfig> {
  static constexpr std::string_view kName = "MQTTConfig";
  static constexpr auto kFields = std::make_tuple(
      field("enabled", &MQTTConfig::Enabled), field("host", &MQTTConfig::Host),
      field("port", &MQTTConfig::Port), field("topic_base", &MQTTConfig::TopicBase),
      field("auto_discovery", &MQTTConfig::AutoDiscovery),
      field("birth_message", &MQTTConfig::BirthMessage), field("last_will", &MQTTConfig::LastWill));
};

template <>
struct Record<ProtocolsConfig> {
  static constexpr std::string_view kName = "ProtocolsConfig";
  static constexpr auto kFields =
      std::make_tuple(field("udp", &ProtocolsConfig::UDP), field("mqtt", &ProtocolsConfig::MQTT));
};

template <>
struct Record<AgentConfig> {
  static constexpr std::string_view kName = "AgentConfig";
  static constexpr auto kFields = std::make_tuple(field("metrics", &AgentConfig::Metrics),
                                                  field("protocols", &AgentConfig::Protocols));
};

// Reading fills over existing values, so a text of {"font_size":15} read into the defaults changes
// the font size and leaves the retention at 30 days.
template <>
struct Record<ServerConfig> {
  static constexpr std::string_view kName = "ServerConfig";
  static constexpr auto kFields = std::make_tuple(
      field("tile_min_width", &ServerConfig::TileMinWidth),
      field("font_size", &ServerConfig::FontSize), field("warn_cpu", &ServerConfig::WarnCPU),
      field("err_cpu", &ServerConfig::ErrCPU), field("warn_disk", &ServerConfig::WarnDisk),
      field("retention_days", &ServerConfig::RetentionDays),
      field("chart_duration_min", &ServerConfig::ChartDurationMin),
      field("hide_offline", &ServerConfig::HideOffline),
      field("notifications", &ServerConfig::Notifications),
      field("popup_detail_w", &ServerConfig::PopupDetailW),
      field("popup_detail_h", &ServerConfig::PopupDetailH));
};

template <>
struct Record<ServerStats> {
  // Written only, never read: errors never name it.
  [[maybe_unused]] static constexpr std::string_view kName = "ServerStats";
  static constexpr auto kFields = std::make_tuple(field("cpu_percent", &ServerStats::CPUPercent),
                                                  field("mem_used", &ServerStats::MemUsed),
                                                  field("mem_total", &ServerStats::MemTotal));
};

// True for types with a Record specialisation above. A new nested record needs its table before
// the templates that use it; without one, writeValue takes its last branch and fails to compile.
template <typename T>
concept IsRecord = requires {
  Record<T>::kFields;
};

// Separates an optional record from an optional number: reading the former has to create the
// record and descend into it, while the latter goes straight to the field reader.
template <typename T>
struct IsOptionalRecord : std::false_type {};
template <IsRecord R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};

// A list of records, absent (null) or an array.
template <typename T>
struct IsOptionalList : std::false_type {};
template <IsRecord R>
struct IsOptionalList<std::optional<std::vector<R>>> : std::true_type {};

// --- Writing ----------------------------------------------------------------------------

template <typename T>
void writeValue(json::Writer& w, const T& v);

template <typename R, typename M>
void writeField(json::Writer& w, const R& v, const Field<R, M>& f) {
  if constexpr (requires { (v.*f.member).has_value(); }) {
    if (f.omit == Omit::kAbsent && !(v.*f.member).has_value()) return;
  }
  if constexpr (std::is_same_v<M, int64_t>) {
    if (f.omit == Omit::kZero && v.*f.member == 0) return;
  }
  w.Key(f.key);
  writeValue(w, v.*f.member);
}

template <typename T>
void writeValue(json::Writer& w, const T& v) {
  if constexpr (IsRecord<T>) {
    w.BeginObject();
    std::apply([&](const auto&... f) { (writeField(w, v, f), ...); }, Record<T>::kFields);
    w.EndObject();
  } else if constexpr (IsOptionalRecord<T>::value) {
    if (v) {
      writeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsOptionalList<T>::value) {
    if (!v) return w.Null();
    w.BeginArray();
    for (const auto& e : *v) writeValue(w, e);
    w.EndArray();
  } else if constexpr (std::is_same_v<T, std::optional<int64_t>> ||
                       std::is_same_v<T, std::optional<double>>) {
    if (v) {
      writeValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(v);
  } else {
    static_assert(std::is_same_v<T, std::string>);
    w.String(v);
  }
}

// Written by hand because "version" and "last_metrics" are left out when empty, while the
// table-driven writer puts out all keys. AgentListWriter::AppendEntry writes the same entry
// separately, so a change to the keys or their order here must be made there too.
void writeAgent(json::Writer& w, const Agent& a) {
  w.BeginObject();
  w.Key("id");
  w.String(a.ID);
  w.Key("hostname");
  w.String(a.Hostname);
  w.Key("ip");
  w.String(a.IP);
  w.Key("status");
  w.String(a.Status);
  w.Key("last_seen");
  w.Int(a.LastSeen);
  if (!a.Version.empty()) {
    w.Key("version");
    w.String(a.Version);
  }
  if (a.LastMetrics) {
    w.Key("last_metrics");
    writeValue(w, *a.LastMetrics);
  }
  w.EndObject();
}

void writeTextMap(json::Writer& w, const TextMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {  // std::map orders std::string keys bytewise
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

void writeRow(json::Writer& w, const HistoryRow& row) {
  w.BeginObject();
  for (const auto& [k, v] : row) {
    w.Key(k);
    // Integers and reals take separate paths, so a large stored integer never passes through a
    // double.
    if (const int64_t* i = std::get_if<int64_t>(&v)) {
      w.Int(*i);
    } else if (const double* d = std::get_if<double>(&v)) {
      w.Float(*d);
    } else {
      w.Null();
    }
  }
  w.EndObject();
}

// A text grown from empty is reallocated at every doubling, and an event is encoded for
// every report: each thread keeps one writer whose buffer it reuses, and a text leaves it
// as one allocation of its final size. A writer that grew past kKeptWriterBytes (an agent
// list, a history) is not kept.
constexpr size_t kKeptWriterBytes = 16 << 10;

// The flag guards the buffer against nested use on the same thread; no lock is needed because
// threads do not share the object.
struct KeptWriter {
  json::Writer writer;
  bool inUse = false;
};

// One per thread, shared by every kind of text.
KeptWriter& keptWriter() {
  thread_local KeptWriter kept;
  return kept;
}

// Runs write on a JSON writer and returns the finished text or the writer's error. Callers never
// see the kept writer, and the result is an independent string, so the next call on this thread
// cannot change it.
template <typename Fn>
Result<std::string> encode(Fn&& write) {
  KeptWriter& kept = keptWriter();
  if (kept.inUse) {  // a text written while another is being written
    json::Writer w;
    write(w);
    return std::move(w).Finish();
  }
  kept.inUse = true;
  json::Writer& w = kept.writer;
  // Clears what the previous text left behind; without it the new one would follow the old.
  w.Reset();
  write(w);
  // A failed text is not kept either: Finish takes the writer.
  const bool keep = w.ok() && w.text().capacity() <= kKeptWriterBytes;
  // The successful text is copied, which leaves the buffer with the writer for the next call. On
  // failure the writer is moved from to obtain its error.
  Result<std::string> out =
      w.ok() ? Result<std::string>(std::string(w.text())) : std::move(w).Finish();
  // Replaces a writer that was moved from or has grown too large. The limit is 16 << 10 = 16384
  // bytes of capacity, not of text: exactly 16384 is kept, 16385 is dropped.
  if (!keep) w = json::Writer();
  // Cleared last, once neither the text nor the writer is needed any more.
  kept.inUse = false;
  return out;
}

// --- Reading ----------------------------------------------------------------------------

template <IsRecord R>
constexpr auto keysOf() {
  // Position i in this array belongs to entry i of the table. readField depends on that match to
  // turn a key's position back into a member.
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      Record<R>::kFields);
}

// Declared early because readField calls it and its definition calls readField: the two recurse
// through nested records.
template <typename T>
void readValue(json::FieldReader& r, const json::Value& v, T* out);

// "[]DiskMetrics", the type errors show for a list.
template <IsRecord R>
std::string_view listTypeName() {
  static const std::string name = "[]" + std::string(Record<R>::kName);
  return name;
}

// Turns an index known only at run time into a member whose type is fixed at compile time. The
// fold compares the index with each table position and reads the one that matches: for
// AgentMetrics, index 4 reaches CPUPercent. An index outside the table does nothing.
template <typename R, size_t... I>
void readField(json::FieldReader& r, const json::Value& m, size_t index, R* out,
               std::index_sequence<I...>) {
  ((index == I ? readValue(r, m, &(out->*std::get<I>(Record<R>::kFields).member)) : void()), ...);
}

template <typename T>
void readValue(json::FieldReader& r, const json::Value& v, T* out) {
  if constexpr (IsRecord<T>) {
    static constexpr auto kNames = keysOf<T>();
    constexpr size_t n = std::tuple_size_v<decltype(Record<T>::kFields)>;
    r.ReadObject(v, Record<T>::kName, kNames, [&](size_t index, const json::Value& m) {
      readField(r, m, index, out, std::make_index_sequence<n>());
    });
  } else if constexpr (IsOptionalRecord<T>::value) {
    using R = typename T::value_type;
    if (v.kind == json::Kind::kNull) {
      out->reset();
    } else if (r.CheckObject(v, Record<R>::kName)) {
      if (!*out) out->emplace();  // an object for an absent record creates it
      readValue(r, v, &**out);
    }
  } else if constexpr (IsOptionalList<T>::value) {
    using R = typename T::value_type::value_type;
    if (v.kind == json::Kind::kNull) {
      out->reset();
    } else if (v.kind != json::Kind::kArray) {
      r.FailType(json::KindName(v.kind), listTypeName<R>());
    } else {
      // An array replaces the list; a null entry is a zero record, like an empty object.
      out->emplace(v.items.size());
      for (size_t i = 0; i < v.items.size(); ++i) readValue(r, v.items[i], &(**out)[i]);
    }
  } else {
    r.Read(v, out);
  }
}

json::ParseMode parseMode(ReadMode mode) {
  return mode == ReadMode::kWhole ? json::ParseMode::kWhole : json::ParseMode::kStream;
}

// Common path of the three FromJSON overloads; the type of out selects the table to walk.
template <IsRecord R>
Status decode(std::string_view text, ReadMode mode, R* out) {
  // The whole text is parsed first, so a syntax error leaves *out untouched.
  Result<json::Value> v = json::Parse(text, parseMode(mode));
  if (!v.ok()) return v.error();
  // One reader serves the whole walk, nested records included, so its status covers all levels.
  json::FieldReader r;
  readValue(r, v.value(), out);
  // An error here does not mean that nothing was read: with one member of the wrong kind, the
  // others are already in *out.
  return r.status();
}

}  // namespace

Result<std::string> ToJSON(const AgentMetrics& m) {
  return encode([&](json::Writer& w) { writeValue(w, m); });
}

Result<std::string> ToJSON(const Agent& a) {
  return encode([&](json::Writer& w) { writeAgent(w, a); });
}

Result<std::string> ToJSON(const AgentConfig& c) {
  return encode([&](json::Writer& w) { writeValue(w, c); });
}

Result<std::string> ToJSON(const ServerConfig& c) {
  return encode([&](json::Writer& w) { writeValue(w, c); });
}

Result<std::string> ToJSON(const ServerStats& s) {
  return encode([&](json::Writer& w) { writeValue(w, s); });
}

// All three keys are always present. A server sample, which has no agent, reads
// {"type":"server_stats","agent_id":"","data":{...}}.
Result<std::string> ToJSON(const WSMessage& m) {
  return encode([&](json::Writer& w) {
    w.BeginObject();
    w.Key("type");
    w.String(m.Type);
    w.Key("agent_id");
    w.String(m.AgentID);
    w.Key("data");
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, std::monostate>) {
            w.Null();
          } else if constexpr (std::is_same_v<D, TextMap>) {
            writeTextMap(w, d);
          } else {
            // Reports and server samples both have tables, so a new record kind in the variant
            // needs just its own table to be written here.
            writeValue(w, d);
          }
        },
        m.Data);
    w.EndObject();
  });
}

Result<std::string> ToJSON(const std::optional<std::vector<Agent>>& agents) {
  return encode([&](json::Writer& w) {
    // Absent and empty differ: nullopt gives null, a list without entries gives [].
    if (!agents) return w.Null();
    w.BeginArray();
    for (const Agent& a : *agents) writeAgent(w, a);
    w.EndArray();
  });
}

// The entries have a fixed shape, so their keys and punctuation are written as they are; only
// the values go through the escaping that writeAgent's text gets.
AgentListWriter::AgentListWriter(size_t reserve) { out_.reserve(reserve); }

// Finish must come after the last call, since it adds the closing bracket.
void AgentListWriter::Add(const AgentView& a) {
  // An empty buffer marks the first entry, so no counter is needed: two entries give [A,B once
  // Finish has closed the list with ].
  out_.push_back(out_.empty() ? '[' : ',');
  AppendEntry(&out_, a);
}

// Appends without clearing, so text already in *out stays in front. An agent "a" with no address
// and no version gives {"id":"a","hostname":"a","ip":"","status":"online","last_seen":5}.
void AgentListWriter::AppendEntry(std::string* out, const AgentView& a) {
  out->append("{\"id\":");
  json::AppendString(out, a.ID);
  out->append(",\"hostname\":");
  json::AppendString(out, a.Hostname);
  out->append(",\"ip\":");
  json::AppendString(out, a.IP);
  out->append(",\"status\":");
  json::AppendString(out, a.Status);
  out->append(",\"last_seen\":");
  json::AppendInt(out, a.LastSeen);
  // The same condition as in writeAgent, so that both forms leave out the key for the same agents.
  if (!a.Version.empty()) {
    out->append(",\"version\":");
    json::AppendString(out, a.Version);
  }
  out->push_back('}');
}

// Callable on an rvalue only, because the buffer is moved out and the writer is spent. No floats
// are written, so it has no error to report.
Result<std::string> AgentListWriter::Finish() && {
  // With no entries the bracket was never opened, so the result is null, not [], matching an
  // absent list.
  if (out_.empty()) return std::string("null");
  out_.push_back(']');
  return std::move(out_);
}

Result<std::string> ToJSON(const std::optional<std::vector<HistoryRow>>& rows) {
  return encode([&](json::Writer& w) {
    // A window without rows is written as [], so a reader can tell it from an absent one.
    if (!rows) return w.Null();
    w.BeginArray();
    for (const HistoryRow& row : *rows) writeRow(w, row);
    w.EndArray();
  });
}

Status FromJSON(std::string_view text, ReadMode mode, AgentMetrics* out) {
  return decode(text, mode, out);
}

Status FromJSON(std::string_view text, ReadMode mode, AgentConfig* out) {
  return decode(text, mode, out);
}

// Members missing from the text keep what *out holds, so the caller decides the fallback by what
// it puts there first.
Status FromJSON(std::string_view text, ReadMode mode, ServerConfig* out) {
  return decode(text, mode, out);
}

}  // namespace tallowmarch::models
