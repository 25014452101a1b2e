// /metrics on the running binary: what the first scrape holds, the agent gauges after UDP
// reports, and the format and compression chosen from the request headers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/testing/client.h"
#include "platform/metrics/metrics.h"
#include "platform/metrics/testing/read_exposition.h"
#include "tests/e2e/harness.h"
#include "tests/support/paths.h"

namespace tallowmarch::e2e {
namespace {

namespace mt = tallowmarch::metrics::testing;
using http::testing::Reply;
using metrics::Family;

// Scrapes /metrics over HTTP and parses each body back into metric families, so most checks
// compare values instead of text. The first two tests start their own server, because they depend
// on what has been scraped or reported so far. The negotiation tests share one server holding a
// single agent and vary only the request headers. Reports arrive over UDP without a reply, so
// waitForAgents polls until the agents appear before values are checked.
const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";
// The response puts a space after each semicolon, unlike the request form above. It ends at
// "encoding=", so each test appends the encoding and the escaping it expects.
const std::string kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
const std::string kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=";

// The seven agent families with their help texts.
const std::pair<std::string, std::string> kAgentFamilies[] = {
    {"tallowmarch_cpu_percent", "Pourcentage CPU de l'agent"},
    {"tallowmarch_memory_used_bytes", "RAM utilisée en octets"},
    {"tallowmarch_memory_total_bytes", "RAM totale en octets"},
    {"tallowmarch_disk_used_bytes", "Disque utilisé en octets"},
    {"tallowmarch_disk_total_bytes", "Disque total en octets"},
    {"tallowmarch_uptime_seconds", "Uptime de l'agent en secondes"},
    {"tallowmarch_agent_online", "1 si l'agent est en ligne, 0 sinon"},
};

// A failed request is recorded as a test failure and yields an empty Reply, so the caller carries
// on and its own checks fail too.
Reply scrape(uint16_t port, const std::vector<http::Header>& headers = {}) {
  auto r = http::testing::Fetch(port, "GET", "/metrics", headers);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : Reply{};
}

// The pointer leads into fams, so it is valid only while that vector lives unchanged; it is null
// when the family is missing.
const Family* findFamily(const std::vector<Family>& fams, const std::string& name) {
  for (const Family& f : fams) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The value of the series whose first label has this value (or the only series), or
// nullopt.
std::optional<double> valueOf(const std::vector<Family>& fams, const std::string& name,
                              const std::string& label = "") {
  const Family* f = findFamily(fams, name);
  if (!f) return std::nullopt;
  for (const metrics::Sample& s : f->samples) {
    // With no label given, only a series without labels matches, so a labelled family asked for
    // without a label yields nullopt instead of its first series.
    if (label.empty() ? s.labels.empty() : !s.labels.empty() && s.labels[0].value == label) {
      return s.value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> labelValues(const Family* f) {
  std::vector<std::string> out;
  if (!f) return out;
  // Throws on a series without labels, so this is meant for labelled families such as those of the
  // agents.
  for (const metrics::Sample& s : f->samples) out.push_back(s.labels.at(0).value);
  return out;
}

// Scrapes until the online series of every host shows up (bounded); the last text body.
std::vector<Family> waitForAgents(uint16_t port, const std::vector<std::string>& hosts) {
  std::vector<Family> fams;
  // Sleeps 200 times 25 ms at most, 5 s plus the time of the requests. On timeout the last
  // families are returned without a failure, so callers must check the values themselves. Every
  // poll is a scrape and raises the handler's request counter.
  for (int i = 0; i < 200; ++i) {
    fams = mt::ParseText(scrape(port).body);
    bool all = true;
    // Tests that the series exists, not its value: an agent exported as offline, with value 0,
    // counts as arrived.
    for (const auto& h : hosts) all = all && valueOf(fams, "tallowmarch_agent_online", h);
    if (all) break;
    std::this_thread::sleep_for(25ms);
  }
  return fams;
}

TEST(MetricsE2ETest, ReadingsAndLastSeenAfterReports) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();
  // Wall-clock time is taken before the send and after the poll; the last-seen time must fall
  // between the two, give or take a second for rounding.
  const double before = static_cast<double>(std::time(nullptr));
  SendUDP(srv.udpPort(),
          R"({"hostname":"disk-host","status":"online","network_rx":123456789,)"
          R"("network_tx":42,"temperature":51.5,"smart":{"passed":true,"temperature":39,)"
          R"("reallocated_sectors":3,"power_on_hours":8760,"wear_level":7}})");
  // The second host reports no readings, so that the loop below can show that they yield no series
  // rather than a 0.
  SendUDP(srv.udpPort(), R"({"hostname":"bare-host","status":"online"})");
  std::vector<Family> fams = waitForAgents(srv.httpPort(), {"disk-host", "bare-host"});
  const double after = static_cast<double>(std::time(nullptr));

  for (const char* host : {"disk-host", "bare-host"}) {
    std::optional<double> seen =
        valueOf(fams, "tallowmarch_agent_last_seen_timestamp_seconds", host);
    ASSERT_TRUE(seen) << host;
    EXPECT_GE(*seen, before - 1) << host;
    EXPECT_LE(*seen, after + 1) << host;
  }
  // Two readings change form on the way: passed true becomes 1, and 8760 power-on hours become
  // 31536000 seconds.
  const std::pair<std::string, double> readings[] = {
      {"tallowmarch_network_receive_bytes", 123456789},
      {"tallowmarch_network_transmit_bytes", 42},
      {"tallowmarch_temperature_celsius", 51.5},
      {"tallowmarch_smart_passed", 1},
      {"tallowmarch_smart_temperature_celsius", 39},
      {"tallowmarch_smart_reallocated_sectors", 3},
      {"tallowmarch_smart_power_on_seconds", 8760.0 * 3600},
      {"tallowmarch_smart_wear_level", 7},
  };
  for (const auto& [name, value] : readings) {
    EXPECT_EQ(valueOf(fams, name, "disk-host"), value) << name;
    EXPECT_EQ(valueOf(fams, name, "bare-host"), std::nullopt) << name;  // nothing reported
  }

  const std::string promtool = testsupport::FindOnPath("promtool");
  // The skip stands after the value checks, so those run even where promtool is missing.
  if (promtool.empty()) GTEST_SKIP() << "promtool not installed";
  const std::string file = srv.dir() + "/scrape.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file) << scrape(srv.httpPort()).body;
  const std::string cmd = promtool + " check metrics < " + file + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // The output is read to its end first; pclose then waits for promtool and returns its status,
  // which is 0 only if the check passed.
  EXPECT_EQ(::pclose(p), 0) << output;
}

TEST(MetricsE2ETest, FirstScrapeThenGaugesAfterReports) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Log();

  // Must come before any report or other scrape, since the checks below expect no agents and
  // counters at zero.
  Reply first = scrape(srv.httpPort());
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.HeaderValue("Content-Type"), kTextType + "underscores");
  for (const auto& [name, help] : kAgentFamilies) {
    // A family without series is left out whole, including its HELP and TYPE lines.
    EXPECT_EQ(first.body.find(name), std::string::npos) << name << " before any report";
  }
  std::vector<Family> fams = mt::ParseText(first.body);
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds",
        "process_network_receive_bytes_total", "process_network_transmit_bytes_total",
        "process_threads", "malloc_allocated_bytes", "tallowmarch_build_info",
        "promhttp_metric_handler_requests_total", "promhttp_metric_handler_requests_in_flight"}) {
    EXPECT_NE(findFamily(fams, name), nullptr) << name;
  }
  // The binary's own process, not the test's.
  EXPECT_NEAR(valueOf(fams, "process_start_time_seconds").value_or(0),
              static_cast<double>(std::time(nullptr)), 120);
  // The series exist at 0 before any response was counted, and this first scrape doesn't count
  // itself, as it is still being answered.
  for (const char* code : {"200", "500", "503"}) {
    EXPECT_EQ(valueOf(fams, "promhttp_metric_handler_requests_total", code), 0) << code;
  }
  // Here the scrape does see itself: it is the one request in flight.
  EXPECT_EQ(valueOf(fams, "promhttp_metric_handler_requests_in_flight"), 1);
  std::vector<Family> second = mt::ParseText(scrape(srv.httpPort()).body);
  // Now the first scrape has been counted. Another scrape between the two would make this 2.
  EXPECT_EQ(valueOf(second, "promhttp_metric_handler_requests_total", "200"), 1);

  // Reported out of byte order; the second report carries only host name and status.
  SendUDP(srv.udpPort(),
          R"({"hostname":"zeta","status":"online","cpu_percent":55.25,"memory_used":1,)"
          R"("memory_total":2,"hdd_used":3,"hdd_total":4,"uptime":5})");
  SendUDP(srv.udpPort(), R"({"hostname":"alpha","status":"Online"})");
  fams = waitForAgents(srv.httpPort(), {"zeta", "alpha"});
  // A fresh scrape for the raw text, since the HELP and TYPE lines are compared letter by letter
  // and waitForAgents returns only parsed families.
  Reply after = scrape(srv.httpPort());
  for (const auto& [name, help] : kAgentFamilies) {
    SCOPED_TRACE(name);
    EXPECT_NE(after.body.find("# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n"),
              std::string::npos);
    const Family* f = findFamily(fams, name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->samples.at(0).labels.at(0).name, "agent");
    if (name == "tallowmarch_agent_online") {
      // "zeta" reported first, yet "alpha" leads: series are ordered by label value, not by
      // arrival.
      EXPECT_EQ(labelValues(f), (std::vector<std::string>{"alpha", "zeta"}));
    } else {
      // "alpha" sent no readings, so it appears in the online family alone.
      EXPECT_EQ(labelValues(f), (std::vector<std::string>{"zeta"}));
    }
  }
  EXPECT_EQ(valueOf(fams, "tallowmarch_cpu_percent", "zeta"), 55.25);
  EXPECT_EQ(valueOf(fams, "tallowmarch_uptime_seconds", "zeta"), 5);
  EXPECT_EQ(valueOf(fams, "tallowmarch_agent_online", "zeta"), 1);
  // "Online" with a capital is not "online": the comparison is case-sensitive and the gauge stays
  // 0.
  EXPECT_EQ(valueOf(fams, "tallowmarch_agent_online", "alpha"), 0);
}

// One server with one agent reported, shared by the negotiation tests.
class NegotiationTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. If the server fails to start, ready_ stays false and
  // SetUp reports that with the log for each test.
  static void SetUpTestSuite() {
    srv_ = new ServerProcess();
    if (!srv_->Start()) return;
    SendUDP(srv_->udpPort(), R"({"hostname":"neg","status":"online","cpu_percent":0.1})");
    ready_ = valueOf(waitForAgents(srv_->httpPort(), {"neg"}), "tallowmarch_agent_online", "neg")
                 .has_value();
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  // A failed ASSERT here keeps the test body from running. srv_ is set even when the start failed,
  // so its log can be read.
  void SetUp() override { ASSERT_TRUE(ready_) << srv_->Log(); }

  static uint16_t port() { return srv_->httpPort(); }

  // Reads a body back by the format its Content-Type names.
  static std::optional<std::vector<Family>> parse(const std::string& contentType,
                                                  const std::string& body) {
    // The order of the checks for the protobuf encodings doesn't matter, because "encoding=text"
    // does not occur within "encoding=compact-text".
    if (contentType.starts_with("text/plain")) return mt::ParseText(body);
    if (contentType.find("encoding=delimited") != std::string::npos) {
      return mt::ParseDelimited(body);
    }
    if (contentType.find("encoding=compact-text") != std::string::npos) {
      // The compact form puts one message on each line, while the text form below separates them
      // by a blank line.
      return mt::ParseProtoText(body, "\n");
    }
    if (contentType.find("encoding=text") != std::string::npos) {
      return mt::ParseProtoText(body, "\n\n");
    }
    // An unknown type gives nullopt, which the callers' has_value check turns into a failure.
    return std::nullopt;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the server must
  // outlive them all.
  static ServerProcess* srv_;
  static bool ready_;
};
ServerProcess* NegotiationTest::srv_ = nullptr;
bool NegotiationTest::ready_ = false;

TEST_F(NegotiationTest, AcceptChoosesTheFormat) {
  struct Case {
    std::optional<std::string> accept;
    std::string contentType;
  };
  const Case cases[] = {
      {std::nullopt, kTextType + "underscores"},
      {"text/plain", kTextType + "underscores"},
      {"text/plain;version=0.0.4", kTextType + "underscores"},
      {kProto + ";encoding=delimited", kProtoType + "delimited; escaping=underscores"},
      {kProto + ";encoding=text", kProtoType + "text; escaping=underscores"},
      {kProto + ";encoding=compact-text", kProtoType + "compact-text; escaping=underscores"},
      // Quality decides, whatever the order of the entries.
      {"text/plain;q=0.5, " + kProto + ";encoding=delimited;q=0.9",
       kProtoType + "delimited; escaping=underscores"},
      {kProto + ";encoding=delimited;q=0.2, text/plain;q=0.8", kTextType + "underscores"},
      // OpenMetrics is never offered.
      {"application/openmetrics-text;version=1.0.0,*/*;q=0.1", kTextType + "underscores"},
      {"text/plain;version=0.0.4;escaping=allow-utf-8", kTextType + "allow-utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept.value_or("(no Accept)"));
    std::vector<http::Header> headers;
    // No header at all is sent for nullopt, which is a different case from an empty Accept.
    if (c.accept) headers.push_back({"Accept", *c.accept});
    Reply r = scrape(port(), headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.HeaderValue("Content-Type"), c.contentType);
    // No compression was asked for, so the body can be parsed as it came.
    EXPECT_EQ(r.HeaderValue("Content-Encoding"), std::nullopt);
    auto fams = parse(c.contentType, r.body);
    ASSERT_TRUE(fams.has_value()) << r.body.substr(0, 300);
    // 0.1 has no exact binary form, so equality here shows that each format carries the double
    // without loss.
    EXPECT_EQ(valueOf(*fams, "tallowmarch_cpu_percent", "neg"), 0.1) << r.body.substr(0, 300);
    EXPECT_NE(findFamily(*fams, "process_cpu_seconds_total"), nullptr);
  }
}

TEST_F(NegotiationTest, AcceptEncodingChoosesTheCompression) {
  struct Case {
    std::optional<std::string> acceptEncoding;
    bool gzip;
    std::string accept = "";
  };
  // Gzip needs to be named and to rank above identity: "*" alone and the tie in "gzip, identity"
  // stay uncompressed, 0.8 against 0.5 compresses, and q=0 forbids it. The last row shows that
  // compression works apart from the format.
  const Case cases[] = {
      {"gzip", true},
      {"*", false},
      {"gzip, identity", false},
      {std::nullopt, false},
      {"identity;q=0.5, gzip;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip", true, kProto + ";encoding=delimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acceptEncoding.value_or("(no Accept-Encoding)") + " " + c.accept);
    std::vector<http::Header> headers;
    if (c.acceptEncoding) headers.push_back({"Accept-Encoding", *c.acceptEncoding});
    if (!c.accept.empty()) headers.push_back({"Accept", c.accept});
    Reply r = scrape(port(), headers);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.HeaderValue("Content-Encoding"),
              c.gzip ? std::optional<std::string>("gzip") : std::nullopt);
    // Compression wraps the finished body, so it is undone before the Content-Type picks the
    // parser.
    std::string body = c.gzip ? mt::Gunzip(r.body) : r.body;
    auto fams = parse(r.HeaderValue("Content-Type").value_or(""), body);
    ASSERT_TRUE(fams.has_value());
    EXPECT_EQ(valueOf(*fams, "tallowmarch_agent_online", "neg"), 1);
  }
}

TEST_F(NegotiationTest, DelimitedBodyParsesIntoTheFamiliesOfTheTextBody) {
  std::vector<Family> text = mt::ParseText(scrape(port()).body);
  Reply r = scrape(port(), {{"Accept", kProto + ";encoding=delimited"}});
  auto proto = mt::ParseDelimited(r.body);
  ASSERT_TRUE(proto.has_value());
  // The loop pairs families by index, so equal sizes are required before it starts; the name check
  // then proves that both formats use the same order.
  ASSERT_EQ(proto->size(), text.size()) << mt::Describe(*proto) << "---\n" << mt::Describe(text);
  std::vector<Family> textAgents, protoAgents;
  for (size_t i = 0; i < text.size(); ++i) {
    const Family& t = text[i];
    const Family& p = (*proto)[i];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(p.name, t.name);
    EXPECT_EQ(p.help, t.help);
    EXPECT_EQ(p.type, t.type);
    // ASSERT rather than EXPECT, because the inner loops index both sides by the text body's
    // counts.
    ASSERT_EQ(p.samples.size(), t.samples.size());
    for (size_t k = 0; k < t.samples.size(); ++k) {
      ASSERT_EQ(p.samples[k].labels.size(), t.samples[k].labels.size());
      for (size_t j = 0; j < t.samples[k].labels.size(); ++j) {
        EXPECT_EQ(p.samples[k].labels[j].name, t.samples[k].labels[j].name);
        EXPECT_EQ(p.samples[k].labels[j].value, t.samples[k].labels[j].value);
      }
    }
    // The process figures move between two scrapes; the agent gauges do not.
    if (t.name.starts_with("tallowmarch_") && t.name != "tallowmarch_build_info") {
      // Kept aside for the comparison of values at the end; the loop itself compares only names,
      // help, types and labels.
      textAgents.push_back(t);
      protoAgents.push_back(p);
    }
  }
  // online, cpu and the last-seen time of "neg".
  EXPECT_EQ(textAgents.size(), 3u);
  // Values can be compared across the two scrapes because no report arrives between them, so even
  // the last-seen time stands still.
  EXPECT_TRUE(mt::SameFamilies(textAgents, protoAgents)) << mt::Describe(textAgents) << "---\n"
                                                         << mt::Describe(protoAgents);
}

}  // namespace
}  // namespace tallowmarch::e2e
