#include "platform/metrics/scrape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/metrics/exposition.h"
#include "platform/metrics/testing/read_exposition.h"

namespace tallowmarch::metrics {
namespace {

using testing::Header;
using testing::MakeRequest;

// Has no encoding parameter, so each use appends its own, as in kProto + ";encoding=delimited".
// parseBody needs that parameter in the reply to choose a reader.
const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily";

// Reads a body back by the encoding its Content-Type names.
std::optional<std::vector<Family>> parseBody(const http::Response& r) {
  // A reply without a Content-Type ends at the nullopt below, so a missing header fails the
  // caller's has_value check instead of being read as some default format.
  const std::string ct = Header(r, "Content-Type").value_or("");
  if (ct.starts_with("text/plain")) return testing::ParseText(r.body);
  if (ct.find("encoding=delimited") != std::string::npos) return testing::ParseDelimited(r.body);
  // The separators differ because a compact message takes one line, while an "encoding=text"
  // message spans several and ends at a blank line. Splitting the latter at "\n" would cut it
  // apart.
  if (ct.find("encoding=compact-text") != std::string::npos) {
    return testing::ParseProtoText(r.body, "\n");
  }
  if (ct.find("encoding=text") != std::string::npos) {
    return testing::ParseProtoText(r.body, "\n\n");
  }
  return std::nullopt;
}

// Holds one small registry whose values stay fixed after SetUp, so two scrapes in the same test
// can be compared byte for byte.
class HandlerForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backslash and the accented letter in the help text check that the text format doubles
    // the one and passes the other through as UTF-8.
    auto g = std::make_shared<GaugeVec>("agent_value", "Valeur utilisée \\ de l'agent",
                                        std::vector<std::string>{"agent"});
    // The label value holds both characters that need escaping inside quotes. The number is 2^53,
    // which the text body has to print with all its digits, as 9.007199254740992e+15.
    g->WithLabelValues("b\"ack\\slash").Set(9007199254740992.0);
    g->WithLabelValues("alpha").Set(-0.5);
    // NaN is unequal to itself, so this sample passes the comparison only because SameFamilies
    // goes through SameValue.
    g->WithLabelValues("nan").Set(std::nan(""));
    g->WithLabelValues("inf").Set(std::numeric_limits<double>::infinity());
    auto c =
        std::make_shared<CounterVec>("events_total", "Events.", std::vector<std::string>{"kind"});
    c->WithLabelValues("x").Add(1e21);
    // Registered but never given a child. The exact text body expected in
    // NoHeadersGiveUncompressedText has no HELP or TYPE line for it, so a vector without samples
    // must leave no trace.
    auto unused =
        std::make_shared<GaugeVec>("unused", "Never set.", std::vector<std::string>{"agent"});
    ASSERT_TRUE(registry_.Register(g).ok());
    ASSERT_TRUE(registry_.Register(c).ok());
    ASSERT_TRUE(registry_.Register(unused).ok());
    auto fams = registry_.Gather();
    ASSERT_TRUE(fams.ok());
    // Taken straight from the registry, before any encoding, so it is the reference for every
    // format.
    want_ = fams.value();
  }

  http::Response scrape(std::vector<http::Header> headers = {}) {
    return HandlerFor(registry_)(MakeRequest(std::move(headers)));
  }

  Registry registry_;
  std::vector<Family> want_;
};

// Pins the body byte for byte, including the order: SetUp creates the children as b, alpha, nan,
// inf, but they must come out sorted by label value as alpha, b, inf, nan.
TEST_F(HandlerForTest, NoHeadersGiveUncompressedText) {
  http::Response r = scrape();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Header(r, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_FALSE(Header(r, "Content-Encoding").has_value());
  EXPECT_EQ(r.body,
            "# HELP agent_value Valeur utilisée \\\\ de l'agent\n"
            "# TYPE agent_value gauge\n"
            "agent_value{agent=\"alpha\"} -0.5\n"
            "agent_value{agent=\"b\\\"ack\\\\slash\"} 9.007199254740992e+15\n"
            "agent_value{agent=\"inf\"} +Inf\n"
            "agent_value{agent=\"nan\"} NaN\n"
            "# HELP events_total Events.\n"
            "# TYPE events_total counter\n"
            "events_total{kind=\"x\"} 1e+21\n");
}

TEST_F(HandlerForTest, AcceptChoosesTheFormatAndEveryFormatCarriesTheSameFamilies) {
  // Without an escaping parameter the reply names "underscores"; a requested one is echoed. With
  // weights 0.2 for text and 0.8 for delimited, delimited wins although it is listed second.
  // OpenMetrics is not among the formats answered, so asking only for it gives plain text with
  // status 200, not a refusal.
  struct Case {
    std::string accept;
    std::string contentType;
  } cases[] = {
      {"text/plain", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"text/plain;version=0.0.4;escaping=allow-utf-8",
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {kProto + ";encoding=delimited",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {kProto + ";encoding=text",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=text; escaping=underscores"},
      {kProto + ";encoding=compact-text;escaping=values",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text; escaping=values"},
      {"text/plain;q=0.2, " + kProto + ";encoding=delimited;q=0.8",
       "application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores"},
      {"application/openmetrics-text;version=1.0.0",
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
  };
  for (const Case& c : cases) {
    http::Response r = scrape({{"Accept", c.accept}});
    EXPECT_EQ(r.status, 200) << c.accept;
    EXPECT_EQ(Header(r, "Content-Type"), c.contentType) << c.accept;
    auto got = parseBody(r);
    // Has to be an ASSERT, because the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << c.accept;
    EXPECT_TRUE(testing::SameFamilies(*got, want_)) << c.accept << "\n" << testing::Describe(*got);
  }
}

TEST_F(HandlerForTest, AcceptEncodingChoosesGzip) {
  const std::string plain = scrape().body;
  // Gzip must be named and must outweigh identity: "*" alone does not choose it, "gzip, identity"
  // is a tie that identity wins, and q=0 forbids it. In "deflate, gzip;q=0.5" the heavier deflate
  // is passed over and gzip is still used.
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"*", false},
      {"gzip, identity", false},
      {"gzip;q=0", false},
      {"deflate, gzip;q=0.5", true},
      {"identity;q=0.1, gzip;q=0.9", true},
  };
  for (const Case& c : cases) {
    // Each header runs once without Accept and once asking for delimited protobuf, so compression
    // is shown not to depend on the format.
    for (const std::string& accept : {std::string(), kProto + ";encoding=delimited"}) {
      std::vector<http::Header> headers = {{"Accept-Encoding", c.header}};
      if (!accept.empty()) headers.push_back({"Accept", accept});
      http::Response r = scrape(headers);
      // Comes from a separate scrape without Accept-Encoding. It is comparable because nothing
      // changes the registry between the two requests.
      const std::string identity = accept.empty() ? plain : scrape({{"Accept", accept}}).body;
      if (c.gzip) {
        EXPECT_EQ(Header(r, "Content-Encoding"), "gzip") << c.header;
        EXPECT_EQ(testing::Gunzip(r.body), identity) << c.header;
      } else {
        EXPECT_FALSE(Header(r, "Content-Encoding").has_value()) << c.header;
        EXPECT_EQ(r.body, identity) << c.header;
      }
    }
  }
}

// The names differ in case and each list is split over two headers. Reading only the first of each
// would give text, at weight 0.1, and no gzip. Joined, compact-text wins with its default weight
// of 1, and gzip is found after "br".
TEST_F(HandlerForTest, RepeatedHeadersCountAsOneList) {
  http::Response r = scrape({{"accept", "text/plain;q=0.1"},
                             {"ACCEPT", kProto + ";encoding=compact-text"},
                             {"Accept-Encoding", "br"},
                             {"accept-encoding", "gzip"}});
  EXPECT_NE(Header(r, "Content-Type")->find("encoding=compact-text"), std::string::npos);
  EXPECT_EQ(Header(r, "Content-Encoding"), "gzip");
}

// Names its family properly, so Register accepts it, and fails only when collected. That puts the
// error inside the scrape.
class FailingCollector : public Collector {
 public:
  std::vector<std::string> Describe() const override { return {"broken"}; }
  Result<std::vector<Family>> Collect() const override { return Error("disk on fire"); }
};

// The request offers gzip on purpose: the error reply must still go out uncompressed, and with the
// collector's message in its body.
TEST(HandlerForFailureTest, GatherErrorAnswers500) {
  Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<FailingCollector>()).ok());
  http::Response r = HandlerFor(registry)(MakeRequest({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(Header(r, "Content-Encoding").has_value());
  EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\ndisk on fire\n");
}

// Returns the first matching sample's value, or -1 when there is none. The metrics looked up here
// cannot be negative, so a result of 0 or more also proves that the sample exists. Without
// labelValue only a sample with no labels matches; with it, only the first label's value is
// compared.
double sampleValue(const std::vector<Family>& fams, const std::string& name,
                   const std::string& labelValue = "") {
  for (const Family& f : fams) {
    if (f.name != name) continue;
    for (const Sample& s : f.samples) {
      if (labelValue.empty() ? s.labels.empty()
                             : (!s.labels.empty() && s.labels[0].value == labelValue)) {
        return s.value;
      }
    }
  }
  return -1;
}

TEST(ScrapeHandlerTest, ServesTheDefaultFamiliesAndCountsItself) {
  http::Handler h = ScrapeHandler();
  http::Response first = h(MakeRequest());
  ASSERT_EQ(first.status, 200);
  std::vector<Family> a = testing::ParseText(first.body);
  std::set<std::string> names;
  for (const Family& f : a) names.insert(f.name);
  // Checks presence only, so further families in the body do not fail the test.
  for (const char* want :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds",
        "process_network_receive_bytes_total", "process_network_transmit_bytes_total",
        "process_threads", "malloc_allocated_bytes", "malloc_system_bytes",
        "tallowmarch_build_info", "promhttp_metric_handler_requests_total",
        "promhttp_metric_handler_requests_in_flight"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  // The scrape that is running is in flight; it is counted only once it
  // completes.
  EXPECT_EQ(sampleValue(a, "promhttp_metric_handler_requests_in_flight"), 1);
  // Read from inside the first scrape, so it does not include that scrape yet. The second body
  // must therefore show before + 1, not before + 2.
  const double before = sampleValue(a, "promhttp_metric_handler_requests_total", "200");
  // A missing series would give -1, so these two lines require the 500 and 503 series to be there
  // even when their count is 0.
  EXPECT_GE(sampleValue(a, "promhttp_metric_handler_requests_total", "500"), 0);
  EXPECT_GE(sampleValue(a, "promhttp_metric_handler_requests_total", "503"), 0);

  std::vector<Family> b = testing::ParseText(h(MakeRequest()).body);
  EXPECT_EQ(sampleValue(b, "promhttp_metric_handler_requests_total", "200"), before + 1);
  EXPECT_EQ(sampleValue(b, "promhttp_metric_handler_requests_in_flight"), 1);
}

// Compares structure, help, types and label values but not sample values, since figures such as
// CPU time can move between the two scrapes.
TEST(ScrapeHandlerTest, DelimitedBodyHoldsTheFamiliesOfTheTextBody) {
  http::Handler h = ScrapeHandler();
  std::vector<Family> text = testing::ParseText(h(MakeRequest()).body);
  http::Response r = h(MakeRequest({{"Accept", kProto + ";encoding=delimited"}}));
  auto proto = testing::ParseDelimited(r.body);
  ASSERT_TRUE(proto.has_value());
  // The sizes are asserted, here and in the loops below, because the text body's indexes are used
  // on the protobuf families too.
  ASSERT_EQ(proto->size(), text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const Family& t = text[i];
    const Family& p = (*proto)[i];
    EXPECT_EQ(p.name, t.name);
    EXPECT_EQ(p.help, t.help);
    EXPECT_EQ(p.type, t.type) << t.name;
    ASSERT_EQ(p.samples.size(), t.samples.size()) << t.name;
    for (size_t k = 0; k < t.samples.size(); ++k) {
      ASSERT_EQ(p.samples[k].labels.size(), t.samples[k].labels.size()) << t.name;
      for (size_t j = 0; j < t.samples[k].labels.size(); ++j) {
        EXPECT_EQ(p.samples[k].labels[j].value, t.samples[k].labels[j].value) << t.name;
      }
    }
  }
}

TEST(ScrapeHandlerTest, ConcurrentScrapesAllSucceedAndLeaveNothingInFlight) {
  http::Handler h = ScrapeHandler();
  // This scrape is not in its own count. That is why the final total adds 1 for it, plus 4 * 10 =
  // 40 for the threads, and nothing for the scrape that reads the total.
  const double before = sampleValue(testing::ParseText(h(MakeRequest()).body),
                                    "promhttp_metric_handler_requests_total", "200");
  constexpr int kThreads = 4, kScrapes = 10;
  std::vector<std::thread> threads;
  // Atomic because all the threads increment it.
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kScrapes; ++i) {
        if (h(MakeRequest({{"Accept-Encoding", "gzip"}})).status == 200) ++ok;
      }
    });
  }
  // The threads use h and ok by reference and must be finished before the final scrape, or the
  // in-flight gauge could read more than 1.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, kThreads * kScrapes);
  std::vector<Family> after = testing::ParseText(h(MakeRequest()).body);
  EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_in_flight"), 1);
  EXPECT_EQ(sampleValue(after, "promhttp_metric_handler_requests_total", "200"),
            before + 1 + kThreads * kScrapes);
}

// The body of a reply, with the pieces of a streamed one.
std::string wholeBody(http::Response& r, int* pieces = nullptr) {
  // Works on a copy, so r.body still holds just the first piece afterwards; LargeScrapeTest relies
  // on that. Each call of more appends to the string and returns whether another call is due.
  std::string body = r.body;
  int n = 0;
  if (r.more) {
    // The bound keeps a callback that never reports its end from hanging the test. n counts the
    // calls, the last one included, but not the initial r.body.
    for (bool more = true; more && n < 100000; ++n) more = r.more(&body);
  }
  if (pieces != nullptr) *pieces = n;
  return body;
}

TEST(LargeScrapeTest, StreamedBodyIsTheBodyMadeWhole) {
  // Enough agents that the text body runs to several MiB.
  Registry registry;
  auto group = std::make_shared<GaugeGroup>(
      std::vector<GaugeGroup::FamilyDesc>{{"big_a", "A."}, {"big_b", "B é."}, {"big_c", "C."}},
      "agent");
  auto vec = std::make_shared<GaugeVec>("big_vec", "V.", std::vector<std::string>{"agent"});
  for (int i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 20000, so each number from 0 to 19999 comes up exactly once, out
    // of order: 0, 7919, 15838, 3757 and so on. The rows are thus created unsorted and without
    // duplicates.
    const std::string host = "host-with-a-longish-name-" + std::to_string(i * 7919 % 20000);
    GaugeGroup::Row& row = group->WithLabelValue(host);
    row.Set(0, i * 0.25);
    row.Set(1, 1e15 + i);
    // Two rows in three leave the third family unset, so the families of one group differ in their
    // number of samples.
    if (i % 3 == 0) row.Set(2, -i);
    vec->WithLabelValues(host).Set(i);
  }
  ASSERT_TRUE(registry.Register(group).ok());
  ASSERT_TRUE(registry.Register(vec).ok());
  auto families = registry.Gather();
  ASSERT_TRUE(families.ok());

  for (Encoding encoding : {Encoding::kText, Encoding::kProtoDelimited, Encoding::kProtoText,
                            Encoding::kProtoCompactText}) {
    std::string want;
    for (const Family& f : families.value()) ASSERT_TRUE(WriteFamily(f, encoding, &want).ok());
    // Guards the test itself: a body of 2 MiB or less might not be streamed, and the checks on
    // pieces below would lose their meaning.
    ASSERT_GT(want.size(), size_t{2} << 20);
    std::string accept = "text/plain";
    if (encoding == Encoding::kProtoDelimited) accept = kProto + ";encoding=delimited";
    if (encoding == Encoding::kProtoText) accept = kProto + ";encoding=text";
    if (encoding == Encoding::kProtoCompactText) accept = kProto + ";encoding=compact-text";
    for (bool gzip : {false, true}) {
      std::vector<http::Header> headers = {{"Accept", accept}};
      if (gzip) headers.push_back({"Accept-Encoding", "gzip"});
      http::Response r = HandlerFor(registry)(MakeRequest(headers));
      EXPECT_EQ(r.status, 200) << accept;
      int pieces = 0;
      const std::string body = wholeBody(r, &pieces);
      if (gzip) {
        EXPECT_EQ(Header(r, "Content-Encoding"), "gzip") << accept;
        // Compares the compressed bytes themselves, so compressing in pieces must give exactly
        // what one Gzip call over the whole body gives. EXPECT_TRUE with == keeps megabytes of
        // data out of a failure message.
        EXPECT_TRUE(body == Gzip(want).value()) << accept << ", gzip";
      } else {
        // Too large to go out whole: the rest is made family by family.
        ASSERT_TRUE(r.more != nullptr) << accept;
        EXPECT_LT(r.body.size(), want.size()) << accept;
        EXPECT_GE(pieces, 2) << accept;
        EXPECT_TRUE(body == want) << accept << ": " << body.size() << " bytes of " << want.size();
      }
    }
  }
}

}  // namespace
}  // namespace tallowmarch::metrics
