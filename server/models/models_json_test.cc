#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/models/models.h"

namespace tallowmarch::models {
namespace {

// A failed encoding is recorded as a test failure and yields "", which equals none of the expected
// texts, so the calling test carries on to its own comparison.
template <typename T>
std::string mustJSON(const T& v) {
  Result<std::string> r = ToJSON(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : "";
}

// No number is used twice, so two members swapped in the writer or the reader change the text.
AgentMetrics fullReport() {
  AgentMetrics m;
  m.Hostname = "nas";
  m.IP = "10.0.0.5";
  m.Status = "online";
  m.Version = "1.2.0";
  m.CPUPercent = 12.5;
  m.MemoryUsed = 1000;
  m.MemoryFree = 24;
  m.MemoryTotal = 1024;
  m.HDDUsed = 5;
  m.HDDFree = 95;
  m.HDDTotal = 100;
  m.Uptime = 3600;
  m.NetworkRX = 7;
  m.NetworkTX = 8;
  m.Temperature = 41.5;
  // Filled by position: passed, temperature, reallocated sectors, power-on hours, wear level. The
  // 0 is a present value and must be written as 0, not null.
  m.Smart = SmartMetrics{true, 35, 0, 9000, 3};
  return m;
}

constexpr std::string_view kFullReportJSON =
    R"({"hostname":"nas","ip":"10.0.0.5","status":"online","version":"1.2.0",)"
    R"("cpu_percent":12.5,"memory_used":1000,"memory_free":24,"memory_total":1024,)"
    R"("hdd_used":5,"hdd_free":95,"hdd_total":100,"uptime":3600,"network_rx":7,)"
    R"("network_tx":8,"temperature":41.5,"smart":{"passed":true,"temperature":35,)"
    R"("reallocated_sectors":0,"power_on_hours":9000,"wear_level":3}})";

TEST(ModelsWriteTest, ReportHasEveryMemberInOrder) {
  EXPECT_EQ(mustJSON(fullReport()), kFullReportJSON);
}

// "seq" is additive: written last and only when present, read like any member.
TEST(ModelsWriteTest, ReportSequenceNumberIsWrittenOnlyWhenPresent) {
  AgentMetrics m = fullReport();
  EXPECT_EQ(mustJSON(m), kFullReportJSON);
  m.Seq = 42;
  const std::string withSeq = mustJSON(m);
  EXPECT_EQ(withSeq,
            std::string(kFullReportJSON.substr(0, kFullReportJSON.size() - 1)) + ",\"seq\":42}");
  AgentMetrics back;
  ASSERT_TRUE(FromJSON(withSeq, ReadMode::kWhole, &back).ok());
  EXPECT_EQ(back, m);
  ASSERT_TRUE(FromJSON(R"({"hostname":"a","seq":null})", ReadMode::kWhole, &back).ok());
  EXPECT_FALSE(back.Seq);
  EXPECT_FALSE(FromJSON(R"({"hostname":"a","seq":"1"})", ReadMode::kWhole, &back).ok());
}

AgentMetrics hostPicture() {
  AgentMetrics m = fullReport();
  m.Seq = 7;
  m.Load = LoadAverage{0.12, 0.3, 0.25};
  m.Swap = SwapMetrics{1024, 4096};
  m.Disks = std::vector<DiskMetrics>{{"/srv", "/dev/sdb1", "ext4", 10, 80, 100}};
  m.Interfaces = std::vector<InterfaceMetrics>{{"eth0", 5, 6}, {"wlan0", 0, 0}};
  m.Devices = std::vector<DeviceIOMetrics>{{"sda", 512, 1024}};
  ContainerMetrics full{"0123456789ab", "nginx", "docker", 1.5, 2048, 3, 4};
  ContainerMetrics bare{"abc.scope",  "abc.scope",  "",          std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt};
  m.Containers = std::vector<ContainerMetrics>{full, bare};
  m.Dropped = DroppedCounts{0, 0, 2, 0};
  return m;
}

// The members of the host picture follow "seq", each only when present; a container's
// unmeasured figures and zero drop counts are left out.
TEST(ModelsWriteTest, HostPictureMembersAreAdditive) {
  const std::string head(kFullReportJSON.substr(0, kFullReportJSON.size() - 1));
  const std::string want =
      head +
      R"(,"seq":7,"load":{"load1":0.12,"load5":0.3,"load15":0.25},)"
      R"("swap":{"used":1024,"total":4096},)"
      R"("disks":[{"mountpoint":"/srv","device":"/dev/sdb1","fstype":"ext4","used":10,)"
      R"("free":80,"total":100}],"interfaces":[{"name":"eth0","rx":5,"tx":6},)"
      R"({"name":"wlan0","rx":0,"tx":0}],"devices":[{"name":"sda","read":512,"written":1024}],)"
      R"("containers":[{"id":"0123456789ab","name":"nginx","runtime":"docker",)"
      R"("cpu_percent":1.5,"memory_used":2048,"network_rx":3,"network_tx":4},)"
      R"({"id":"abc.scope","name":"abc.scope","runtime":""}],"dropped":{"devices":2}})";
  const AgentMetrics m = hostPicture();
  EXPECT_EQ(mustJSON(m), want);
  AgentMetrics back;
  ASSERT_TRUE(FromJSON(want, ReadMode::kWhole, &back).ok());
  EXPECT_EQ(back, m);

  // Empty lists are written as such: the agent measured and found none.
  AgentMetrics empty = fullReport();
  empty.Containers.emplace();
  EXPECT_EQ(mustJSON(empty), head + R"(,"containers":[]})");

  // A report that never had the members writes exactly as before, also inside an event.
  AgentMetrics plain;
  ASSERT_TRUE(FromJSON(kFullReportJSON, ReadMode::kWhole, &plain).ok());
  EXPECT_EQ(mustJSON(plain), kFullReportJSON);
  EXPECT_EQ(
      mustJSON(MetricsUpdateEvent(plain)),
      R"({"type":"metrics_update","agent_id":"nas","data":)" + std::string(kFullReportJSON) + "}");
}

TEST(ModelsReadTest, HostPictureLists) {
  AgentMetrics m;
  // null leaves a list absent; a null entry is a zero record; an array replaces the list.
  ASSERT_TRUE(FromJSON(R"({"hostname":"a","disks":null,"interfaces":[null,{"NAME":"e"}],)"
                       R"("containers":[{"id":"x","cpu_percent":null}],"dropped":null})",
                       ReadMode::kWhole, &m)
                  .ok());
  EXPECT_FALSE(m.Disks);
  ASSERT_TRUE(m.Interfaces);
  EXPECT_EQ(*m.Interfaces, (std::vector<InterfaceMetrics>{{}, {"e", 0, 0}}));
  ASSERT_TRUE(m.Containers);
  EXPECT_FALSE((*m.Containers)[0].CPUPercent);
  EXPECT_FALSE(m.Dropped);

  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"disks":{}})", "json: cannot unmarshal object into field disks of type []DiskMetrics"},
      {R"({"devices":[1]})",
       "json: cannot unmarshal number into field devices of type "
       "DeviceIOMetrics"},
      {R"({"interfaces":[{"rx":1.5}]})",
       "json: cannot unmarshal number 1.5 into field interfaces.rx of type int64"},
      {R"({"load":{"load1":"1"}})",
       "json: cannot unmarshal string into field load.load1 of type float64"},
      {R"({"containers":[{"memory_used":"1"}]})",
       "json: cannot unmarshal string into field containers.memory_used of type int64"},
  };
  for (const Case& c : cases) {
    AgentMetrics bad;
    Status st = FromJSON(c.json, ReadMode::kWhole, &bad);
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().message(), c.error) << c.json;
  }
}

// An explicit null (cpu_percent) and a member left out (memory_used) both leave the optional
// empty, and both are written as null. A plain string that was never set, such as ip, is written
// as "".
TEST(ModelsWriteTest, ReportWithoutValuesWritesNulls) {
  AgentMetrics m;
  ASSERT_TRUE(FromJSON(R"({"hostname":"pi","status":"online","cpu_percent":null,"uptime":5})",
                       ReadMode::kWhole, &m)
                  .ok());
  WSMessage ev{"metrics_update", m.Hostname, m};
  EXPECT_EQ(mustJSON(ev),
            R"({"type":"metrics_update","agent_id":"pi","data":{"hostname":"pi","ip":"",)"
            R"("status":"online","version":"","cpu_percent":null,"memory_used":null,)"
            R"("memory_free":null,"memory_total":null,"hdd_used":null,"hdd_free":null,)"
            R"("hdd_total":null,"uptime":5,"network_rx":null,"network_tx":null,)"
            R"("temperature":null,"smart":null}})");

  AgentMetrics smartOnly;
  // A present but empty SMART record is written as an object, not as null. Passed is a plain bool
  // and so gives false, while the unset optionals inside give null.
  smartOnly.Smart = SmartMetrics{};
  EXPECT_NE(mustJSON(smartOnly).find(
                R"("smart":{"passed":false,"temperature":null,"reallocated_sectors":null,)"
                R"("power_on_hours":null,"wear_level":null})"),
            std::string::npos);
}

// Only an empty version and absent last metrics are dropped from an agent. Other empty values stay
// in the text: the second host below has an empty ip and a last_seen of 0, and both are written.
TEST(ModelsWriteTest, AgentOmitsEmptyVersionAndLastMetrics) {
  Agent a{"nas", "nas", "10.0.0.5", "offline", 1700000000, "", std::nullopt};
  EXPECT_EQ(mustJSON(a), R"({"id":"nas","hostname":"nas","ip":"10.0.0.5","status":"offline",)"
                         R"("last_seen":1700000000})");
  a.Version = "2.0";
  EXPECT_EQ(mustJSON(a), R"({"id":"nas","hostname":"nas","ip":"10.0.0.5","status":"offline",)"
                         R"("last_seen":1700000000,"version":"2.0"})");

  // An absent list and an empty one are different texts, null and [], and readers of the JSON can
  // tell them apart.
  std::optional<std::vector<Agent>> none;
  EXPECT_EQ(mustJSON(none), "null");
  EXPECT_EQ(mustJSON(std::optional<std::vector<Agent>>(std::vector<Agent>{})), "[]");
  Agent b{"a<b&c", "a<b&c", "", "offline", 0, "", std::nullopt};
  EXPECT_EQ(mustJSON(std::optional<std::vector<Agent>>({a, b})),
            R"([{"id":"nas","hostname":"nas","ip":"10.0.0.5","status":"offline",)"
            R"("last_seen":1700000000,"version":"2.0"},)"
            R"({"id":"a\u003cb\u0026c","hostname":"a\u003cb\u0026c","ip":"","status":"offline",)"
            R"("last_seen":0}])");
}

// The list written entry by entry, as the agent list is served, is the list's own text.
TEST(ModelsWriteTest, AgentListWriterGivesTheListsText) {
  // The third entry gathers the awkward text: a control byte, a quote, a backslash, a two-byte
  // UTF-8 letter, a newline and a negative time.
  const std::vector<Agent> agents = {
      {"nas", "nas", "10.0.0.5", "online", 1700000000, "2.0", std::nullopt},
      {"a<b&c", "a<b&c", "", "offline", 0, "", std::nullopt},
      {"\x01\"quote\\", "h\xc3\xa9", "::1", "offline", -5, "v\n", std::nullopt},
  };
  // Runs over the first 0, 1, 2 and 3 agents, which covers the separators between entries and the
  // case where nothing is added, whose text has to be null.
  for (size_t n = 0; n <= agents.size(); ++n) {
    // The reserve may not show in the text, so each prefix is written once from 0 and once from
    // 65536.
    for (size_t reserve : {size_t{0}, size_t{1} << 16}) {
      AgentListWriter writer(reserve);
      std::vector<Agent> first(agents.begin(), agents.begin() + static_cast<ptrdiff_t>(n));
      for (const Agent& a : first) {
        writer.Add(AgentView{a.ID, a.Hostname, a.IP, a.Status, a.LastSeen, a.Version});
      }
      // Finish takes the writer as an rvalue, so it is spent afterwards; each combination builds
      // its own.
      Result<std::string> text = std::move(writer).Finish();
      ASSERT_TRUE(text.ok());
      // The list read from storage is absent, not empty, when it has no entry.
      EXPECT_EQ(text.value(), mustJSON(n == 0 ? std::optional<std::vector<Agent>>()
                                              : std::optional<std::vector<Agent>>(first)))
          << n << " agents";
    }
  }
}

TEST(ModelsWriteTest, EventsEscapeHostNames) {
  AgentMetrics m;
  m.Hostname = "<x>&\u2028";
  std::string text = mustJSON(WSMessage{"metrics_update", m.Hostname, m});
  // rfind from position 0 can only match at the start, so this checks the prefix and leaves the
  // rest of the report alone.
  EXPECT_EQ(text.rfind(R"({"type":"metrics_update","agent_id":"\u003cx\u003e\u0026\u2028",)"
                       R"("data":{"hostname":"\u003cx\u003e\u0026\u2028",)",
                       0),
            0u)
      << text;
}

TEST(ModelsWriteTest, EventKinds) {
  EXPECT_EQ(mustJSON(WSMessage{"status_update", "nas", TextMap{{"status", "offline"}}}),
            R"({"type":"status_update","agent_id":"nas","data":{"status":"offline"}})");
  // Keys come out in byte order, not in the order given: b, a, é becomes a, b, é, because the
  // first byte of é (0xC3) is above every ASCII letter. The letter itself is not escaped.
  EXPECT_EQ(mustJSON(WSMessage{"x", "", TextMap{{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}}}),
            "{\"type\":\"x\",\"agent_id\":\"\","
            "\"data\":{\"a\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}}");
  EXPECT_EQ(mustJSON(WSMessage{"server_stats", "", ServerStats{37.5, 2048, 4096}}),
            R"({"type":"server_stats","agent_id":"","data":)"
            R"({"cpu_percent":37.5,"mem_used":2048,"mem_total":4096}})");
  // An event without a payload still has its data member, written as null, and an empty agent_id
  // is kept too.
  EXPECT_EQ(mustJSON(WSMessage{"ping", "", std::monostate{}}),
            R"({"type":"ping","agent_id":"","data":null})");
  EXPECT_EQ(mustJSON(ServerStats{100, 1, 2}), R"({"cpu_percent":100,"mem_used":1,"mem_total":2})");
}

TEST(ModelsWriteTest, EventConstructorsFillTheEnvelope) {
  EXPECT_EQ(mustJSON(StatusUpdateEvent("nas", "offline")),
            R"({"type":"status_update","agent_id":"nas","data":{"status":"offline"}})");
  EXPECT_EQ(mustJSON(ServerStatsEvent(ServerStats{37.5, 2048, 4096})),
            R"({"type":"server_stats","agent_id":"","data":)"
            R"({"cpu_percent":37.5,"mem_used":2048,"mem_total":4096}})");
  AgentMetrics m;
  m.Hostname = "nas";
  m.CPUPercent = 12.5;
  // The event takes its agent id from the report's own host name, so it equals the envelope built
  // by hand with "nas".
  EXPECT_EQ(mustJSON(MetricsUpdateEvent(m)), mustJSON(WSMessage{"metrics_update", "nas", m}));
}

// JSON has no form for NaN or infinity, so one such value fails the whole text, however deep it
// sits: in a report, in an event's data or in one row of a list. ToJSON is called directly because
// mustJSON would count the expected error as a failure.
TEST(ModelsWriteTest, NonFiniteFloatsFailTheEncoding) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    AgentMetrics m;
    m.Temperature = v;
    EXPECT_FALSE(ToJSON(m).ok());
    EXPECT_FALSE(ToJSON(WSMessage{"metrics_update", "", m}).ok());
    EXPECT_FALSE(ToJSON(WSMessage{"server_stats", "", ServerStats{v, 0, 0}}).ok());
    // Row values keep integers and floating-point numbers apart, so the literal is given its exact
    // type.
    HistoryRow row{{"ts", int64_t{1}}, {"cpu_percent", v}};
    EXPECT_FALSE(ToJSON(std::optional<std::vector<HistoryRow>>({row})).ok());
  }
}

// Each thread reuses one writer for its texts: nothing of a failed or a large text may
// reach the next one.
TEST(ModelsWriteTest, ATextStartsCleanAfterAFailedAndALargeOne) {
  AgentMetrics bad;
  bad.Temperature = std::nan("");
  Agent one;
  one.ID = "agent-with-a-long-name";
  one.Hostname = "h";
  std::vector<Agent> many(2000, one);
  const std::string large = mustJSON(std::optional<std::vector<Agent>>(many));
  // Makes sure the large text really is large: 2000 entries of about 80 bytes come to some 160,000
  // bytes, against the 65,536 asked for here.
  ASSERT_GT(large.size(), size_t{64} << 10);
  // The small report is written right after a failure and right after the large list. The second
  // round puts the failure after a successful text as well.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(ToJSON(bad).ok());
    EXPECT_EQ(mustJSON(fullReport()), kFullReportJSON);
    EXPECT_EQ(mustJSON(std::optional<std::vector<Agent>>(many)), large);
    EXPECT_EQ(mustJSON(fullReport()), kFullReportJSON);
  }
}

// Keys are sorted whatever order they were given in, so memory_total comes before memory_used ('t'
// before 'u') and ts comes last. Rows need not have the same keys: the second one has just two.
TEST(ModelsWriteTest, HistoryRowsHaveSortedKeys) {
  // A monostate is a column without a value and becomes null. 1e21 is written in exponent form
  // with a sign, 1e+21, while 0.1 keeps its short form.
  HistoryRow row{{"ts", int64_t{1700000000}},  {"cpu_percent", 0.1},
                 {"memory_used", int64_t{-5}}, {"memory_total", std::monostate{}},
                 {"hdd_used", 1e21},           {"hdd_total", std::monostate{}}};
  HistoryRow second{{"ts", int64_t{1}}, {"cpu_percent", std::monostate{}}};
  EXPECT_EQ(mustJSON(std::optional<std::vector<HistoryRow>>({row, second})),
            R"([{"cpu_percent":0.1,"hdd_total":null,"hdd_used":1e+21,"memory_total":null,)"
            R"("memory_used":-5,"ts":1700000000},{"cpu_percent":null,"ts":1}])");
  EXPECT_EQ(mustJSON(std::optional<std::vector<HistoryRow>>()), "null");
  EXPECT_EQ(mustJSON(std::optional<std::vector<HistoryRow>>(std::vector<HistoryRow>{})), "[]");
}

TEST(ModelsWriteTest, Defaults) {
  EXPECT_EQ(mustJSON(DefaultAgentConfig()),
            R"({"metrics":{"cpu":{"udp":true,"mqtt":false},"memory":{"udp":true,"mqtt":false},)"
            R"("disk":{"udp":true,"mqtt":false},"network":{"udp":false,"mqtt":false},)"
            R"("uptime":{"udp":true,"mqtt":false},"temperature":{"udp":false,"mqtt":false},)"
            R"("smart":{"udp":true,"mqtt":false}},"protocols":{"udp":{"enabled":true},)"
            R"("mqtt":{"enabled":false,"host":"","port":0,"topic_base":"",)"
            R"("auto_discovery":false,"birth_message":false,"last_will":false}}})");
  // The switches added later are written only when set, and read back.
  AgentConfig c = DefaultAgentConfig();
  c.Metrics.Containers = MetricProto{true, false};
  c.Metrics.DiskIO = MetricProto{false, true};
  const std::string j = mustJSON(c);
  EXPECT_NE(j.find(R"("smart":{"udp":true,"mqtt":false},"diskio":{"udp":false,"mqtt":true},)"
                   R"("containers":{"udp":true,"mqtt":false}},"protocols")"),
            std::string::npos)
      << j;
  AgentConfig back;
  ASSERT_TRUE(FromJSON(j, ReadMode::kWhole, &back).ok());
  EXPECT_EQ(mustJSON(back), j);
  EXPECT_FALSE(back.Metrics.Disks);
  EXPECT_EQ(back.Metrics.Containers, c.Metrics.Containers);
  EXPECT_EQ(mustJSON(DefaultServerConfig()),
            R"({"tile_min_width":220,"font_size":13,"warn_cpu":70,"err_cpu":85,)"
            R"("warn_disk":75,"retention_days":30,"chart_duration_min":30,)"
            R"("hide_offline":false,"notifications":true,"popup_detail_w":560,)"
            R"("popup_detail_h":600})");
}

// A member the reader missed would come back as null or an empty string and change the text.
TEST(ModelsReadTest, ReportRoundTrips) {
  AgentMetrics m;
  ASSERT_TRUE(FromJSON(kFullReportJSON, ReadMode::kWhole, &m).ok());
  EXPECT_EQ(mustJSON(m), kFullReportJSON);
}

TEST(ModelsReadTest, KeysMatchWithoutCaseLaterDuplicatesWinUnknownIgnored) {
  AgentMetrics m;
  // "Status" and "status" reach the same field, so "up" is replaced by "online", just as 5 is
  // replaced by 7.25. Matching also folds two non-ASCII letters: the Kelvin sign U+212A counts as
  // k, giving the unknown name "key", and the long s U+017F counts as s, giving "smart".
  Status st =
      FromJSON(R"({"HOSTNAME":"pi","Status":"up","status":"online","extra":{"deep":[1,2]},)"
               R"("cpu_percent":5,"cpu_percent":7.25,"smart":{"PASSED":true,"wear_level":2},)"
               "\"uptime\":1,\"\u212Aey\":1,\"\u017Fmart\":{\"temperature\":30}}",
               ReadMode::kWhole, &m);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(m.Hostname, "pi");
  EXPECT_EQ(m.Status, "online");
  EXPECT_EQ(m.CPUPercent, 7.25);
  EXPECT_EQ(m.Uptime, 1);
  // Stops the test if the record is missing, since reading through an empty optional is undefined.
  ASSERT_TRUE(m.Smart.has_value());
  // The second "smart" (spelled with a long s) fills over the record the first one made.
  EXPECT_TRUE(m.Smart->Passed);
  EXPECT_EQ(m.Smart->WearLevel, 2);
  EXPECT_EQ(m.Smart->Temperature, 30);
}

// A value of the wrong kind does not stop the reading: its own field is left as it was, the others
// are filled, and the first such error is the one returned.
TEST(ModelsReadTest, WrongValuesAreReportedAfterTheRestIsFilled) {
  struct Case {
    const char* memoryUsed;
    const char* error;
  };
  // An integer field takes plain integer digits only, so 1e3 is refused although it equals 1000.
  // The last two cases lie one beyond either end of int64.
  const Case cases[] = {
      {"1.5", "json: cannot unmarshal number 1.5 into field memory_used of type int64"},
      {"\"12\"", "json: cannot unmarshal string into field memory_used of type int64"},
      {"1e3", "json: cannot unmarshal number 1e3 into field memory_used of type int64"},
      {"true", "json: cannot unmarshal bool into field memory_used of type int64"},
      {"9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into field memory_used of type int64"},
      {"-9223372036854775809",
       "json: cannot unmarshal number -9223372036854775809 into field memory_used of type int64"},
  };
  for (const Case& c : cases) {
    AgentMetrics m;
    // The text holds a second wrong value, smart.temperature, after memory_used. The expected
    // message names only memory_used, while passed inside the same smart object is still applied.
    Status st = FromJSON(std::string(R"({"hostname":"a","memory_used":)") + c.memoryUsed +
                             R"(,"memory_total":8,"smart":{"temperature":"hot","passed":true}})",
                         ReadMode::kWhole, &m);
    ASSERT_FALSE(st.ok()) << c.memoryUsed;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(m.Hostname, "a");
    EXPECT_FALSE(m.MemoryUsed.has_value());
    EXPECT_EQ(m.MemoryTotal, 8);
    ASSERT_TRUE(m.Smart.has_value());
    EXPECT_TRUE(m.Smart->Passed);
  }

  AgentMetrics m;
  // An error inside a nested record names the whole path, smart.temperature, not just the last
  // key.
  Status st = FromJSON(R"({"smart":{"temperature":"hot"}})", ReadMode::kWhole, &m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into field smart.temperature of type int64");
  // 1e309 is beyond the largest double, about 1.8e308, and is an error rather than infinity.
  st = FromJSON(R"({"cpu_percent":1e309,"smart":3})", ReadMode::kWhole, &m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 1e309 into field cpu_percent of type float64");
  // The order of the members decides: smart comes first in the text, so its error is returned and
  // the one for hostname is not.
  st = FromJSON(R"({"smart":3,"hostname":7})", ReadMode::kWhole, &m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number into field smart of type SmartMetrics");
}

// The exact ends of int64 are accepted, where the cases one beyond them are refused. A
// floating-point field does take an exponent: -0.5e2 is -50.
TEST(ModelsReadTest, IntegerLimitsAreAccepted) {
  AgentMetrics m;
  ASSERT_TRUE(FromJSON(R"({"memory_used":9223372036854775807,"memory_free":-9223372036854775808,)"
                       R"("temperature":-0.5e2})",
                       ReadMode::kWhole, &m)
                  .ok());
  // Comparing an optional with a value is false when the optional is empty, so these lines also
  // check that the fields were filled.
  EXPECT_EQ(m.MemoryUsed, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m.MemoryFree, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(m.Temperature, -50);
}

// kWhole accepts nothing but blanks after the value, while kStream stops at the end of the first
// value and ignores what follows, even if that is not JSON.
TEST(ModelsReadTest, WholeAndStreamModes) {
  const std::string report = R"({"hostname":"pi","uptime":3})";
  for (const std::string& tail : {std::string(" {\"x\":1}"), std::string("garbage"),
                                  std::string("\n{\"hostname\":"), std::string("]")}) {
    AgentMetrics whole;
    EXPECT_FALSE(FromJSON(report + tail, ReadMode::kWhole, &whole).ok()) << tail;
    EXPECT_EQ(whole.Hostname, "") << "a syntax error fills nothing";
    AgentMetrics stream;
    EXPECT_TRUE(FromJSON(report + tail, ReadMode::kStream, &stream).ok()) << tail;
    EXPECT_EQ(stream.Hostname, "pi");
    EXPECT_EQ(stream.Uptime, 3);
  }
  AgentMetrics m;
  EXPECT_TRUE(FromJSON(" \r\n" + report + "\t\n", ReadMode::kWhole, &m).ok());
  // Input with no value in it is an error in both modes, so a stream caller cannot take an empty
  // body for an empty record.
  for (ReadMode mode : {ReadMode::kWhole, ReadMode::kStream}) {
    EXPECT_FALSE(FromJSON("", mode, &m).ok());
    EXPECT_FALSE(FromJSON("  ", mode, &m).ok());
  }
}

TEST(ModelsReadTest, OnlyObjectsOrNullAreRecords) {
  AgentMetrics m;
  // Set beforehand so that any write by the reads below would show.
  m.Hostname = "kept";
  m.Uptime = 9;
  EXPECT_TRUE(FromJSON("null", ReadMode::kWhole, &m).ok());
  EXPECT_TRUE(FromJSON(" null ", ReadMode::kStream, &m).ok());
  EXPECT_EQ(m.Hostname, "kept");
  EXPECT_EQ(m.Uptime, 9);

  struct Case {
    const char* text;
    const char* error;
  };
  // At the top level there is no field to name, so the message says "into value of type". The last
  // case is a syntax error: its hostname comes before the stray comma, yet it must not be stored.
  const Case cases[] = {
      {"[]", "json: cannot unmarshal array into value of type AgentMetrics"},
      {"[{\"hostname\":\"x\"}]", "json: cannot unmarshal array into value of type AgentMetrics"},
      {"42", "json: cannot unmarshal number into value of type AgentMetrics"},
      {"\"pi\"", "json: cannot unmarshal string into value of type AgentMetrics"},
      {"true", "json: cannot unmarshal bool into value of type AgentMetrics"},
      {"{\"hostname\":\"x\",}", "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    Status st = FromJSON(c.text, ReadMode::kWhole, &m);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(m.Hostname, "kept");
  }
}

TEST(ModelsReadTest, NullsForOptionalsAndPlainFields) {
  // Starts from a full report so that a cleared field can be told from one that was never set. A
  // null empties an optional, and a member not mentioned, such as memory_used, keeps its value.
  AgentMetrics m = fullReport();
  ASSERT_TRUE(FromJSON(R"({"hostname":null,"cpu_percent":null,"smart":null,"uptime":null})",
                       ReadMode::kWhole, &m)
                  .ok());
  EXPECT_EQ(m.Hostname, "nas");  // plain field: unchanged
  EXPECT_FALSE(m.CPUPercent.has_value());
  EXPECT_FALSE(m.Smart.has_value());
  EXPECT_FALSE(m.Uptime.has_value());
  EXPECT_EQ(m.MemoryUsed, 1000);
}

TEST(ModelsReadTest, TextsBecomeValidUTF8) {
  AgentMetrics m;
  // A high surrogate without its partner, a low one on its own and the byte 0xFF each become one
  // U+FFFD. A proper pair is joined: 0x10000 + 0x3D * 0x400 + 0x200 gives U+1F600.
  ASSERT_TRUE(FromJSON("{\"hostname\":\"a\\ud800b\\udc00c\xff\",\"ip\":\"\\u00e9\\ud83d\\ude00\"}",
                       ReadMode::kWhole, &m)
                  .ok());
  EXPECT_EQ(m.Hostname, "a\uFFFDb\uFFFDc\uFFFD");
  EXPECT_EQ(m.IP, "\u00e9\U0001F600");
}

TEST(ModelsReadTest, AgentConfig) {
  // An empty object adds nothing, so the record stays as constructed. That is not
  // DefaultAgentConfig(), where cpu has udp set to true.
  AgentConfig zero;
  ASSERT_TRUE(FromJSON("{}", ReadMode::kWhole, &zero).ok());
  EXPECT_EQ(mustJSON(zero), mustJSON(AgentConfig{}));
  EXPECT_NE(mustJSON(zero).find(R"("cpu":{"udp":false,"mqtt":false})"), std::string::npos);

  // Starts without the defaults, so each true in the result must have come from the text.
  AgentConfig c;
  ASSERT_TRUE(FromJSON(mustJSON(DefaultAgentConfig()), ReadMode::kWhole, &c).ok());
  EXPECT_EQ(mustJSON(c), mustJSON(DefaultAgentConfig()));

  AgentConfig partial;
  // Only the named members change, at any depth. The null for udp leaves that nested record as it
  // was, and the trailing text is ignored in stream mode.
  ASSERT_TRUE(FromJSON(R"({"metrics":{"network":{"MQTT":true}},"protocols":{"mqtt":)"
                       R"({"host":"broker","port":1883,"topic_base":"t"},"udp":null}} tail)",
                       ReadMode::kStream, &partial)
                  .ok());
  EXPECT_TRUE(partial.Metrics.Network.MQTT);
  EXPECT_FALSE(partial.Metrics.Network.UDP);
  EXPECT_EQ(partial.Protocols.MQTT.Host, "broker");
  EXPECT_EQ(partial.Protocols.MQTT.Port, 1883);
  EXPECT_EQ(partial.Protocols.MQTT.TopicBase, "t");

  AgentConfig bad;
  // Both port and metrics have the wrong kind. The port comes first and is reported with its full
  // path, and host is still filled after it.
  Status st = FromJSON(R"({"protocols":{"mqtt":{"port":"1883","host":"h"}},"metrics":[]})",
                       ReadMode::kWhole, &bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into field protocols.mqtt.port of type int64");
  EXPECT_EQ(bad.Protocols.MQTT.Host, "h");
}

// Reading over a record that already holds the defaults changes only the members in the text,
// which is how a partial config is laid over them.
TEST(ModelsReadTest, ServerConfigOverDefaults) {
  ServerConfig c = DefaultServerConfig();
  ASSERT_TRUE(FromJSON(R"({"font_size":16})", ReadMode::kWhole, &c).ok());
  ServerConfig want = DefaultServerConfig();
  want.FontSize = 16;
  EXPECT_EQ(mustJSON(c), mustJSON(want));

  // A wrong-kind member keeps its default while the others still apply.
  ServerConfig mixed = DefaultServerConfig();
  // A caller that ignores the error is left with a usable mix: 30 and 70 stay, while hide_offline
  // and popup_detail_h take the new values.
  EXPECT_FALSE(FromJSON(R"({"retention_days":"7","hide_offline":true,"warn_cpu":1.5,)"
                        R"("popup_detail_h":480})",
                        ReadMode::kWhole, &mixed)
                   .ok());
  EXPECT_EQ(mixed.RetentionDays, 30);
  EXPECT_EQ(mixed.WarnCPU, 70);
  EXPECT_TRUE(mixed.HideOffline);
  EXPECT_EQ(mixed.PopupDetailH, 480);

  // Text that is not JSON changes nothing.
  ServerConfig broken = DefaultServerConfig();
  // The closing brace is missing. font_size is complete by then, but the value 99 must not be
  // applied.
  EXPECT_FALSE(FromJSON(R"({"font_size":99)", ReadMode::kWhole, &broken).ok());
  EXPECT_EQ(mustJSON(broken), mustJSON(DefaultServerConfig()));

  // A stored record reads back exactly.
  ServerConfig stored = DefaultServerConfig();
  // Both values differ from the defaults that back starts with, so a member lost on the way would
  // show. The reader applies no range check: -1 comes back as -1.
  stored.RetentionDays = -1;
  stored.Notifications = false;
  ServerConfig back = DefaultServerConfig();
  ASSERT_TRUE(FromJSON(mustJSON(stored), ReadMode::kWhole, &back).ok());
  EXPECT_EQ(mustJSON(back), mustJSON(stored));
}

}  // namespace
}  // namespace tallowmarch::models
