// What a scraper sees before any report, in a process where nothing else has
// run.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/metrics/scrape.h"
#include "platform/metrics/testing/read_exposition.h"
#include "server/models/models.h"
#include "server/prometheus/metrics/gauges.h"

namespace tallowmarch::prometheus {
namespace {

using metrics::testing::MakeRequest;
using metrics::testing::ParseText;

// Checks what a scrape shows before and after the first agent report: the gauge families leave no
// trace in the text until an update gives them a series, while the process, build and handler
// families are there from the start. Both scrapes go through one handler, so its own request
// counts can be compared between them. The expected counts are absolute and the registry is
// process-wide, so no scrape or update may run earlier in this process. valuesOf keys each sample
// by its first label value, or by an empty key when it has no label.
std::map<std::string, double> valuesOf(const std::vector<metrics::Family>& fams,
                                       const std::string& name) {
  std::map<std::string, double> out;
  for (const metrics::Family& f : fams) {
    if (f.name != name) continue;
    for (const metrics::Sample& s : f.samples) {
      out[s.labels.empty() ? "" : s.labels[0].value] = s.value;
    }
  }
  return out;
}

TEST(FreshProcessTest, FirstScrapes) {
  RegisterGauges();
  http::Handler scrape = metrics::ScrapeHandler();

  const std::string body = scrape(MakeRequest()).body;
  std::set<std::string> names;
  for (const metrics::Family& f : ParseText(body)) names.insert(f.name);
  for (const char* absent :
       {"tallowmarch_cpu_percent", "tallowmarch_memory_used_bytes",
        "tallowmarch_memory_total_bytes", "tallowmarch_disk_used_bytes",
        "tallowmarch_disk_total_bytes", "tallowmarch_uptime_seconds", "tallowmarch_agent_online"}) {
    EXPECT_FALSE(names.contains(absent)) << absent;
    EXPECT_EQ(body.find(absent), std::string::npos) << absent;  // no HELP or TYPE either
  }
  for (const char* present :
       {"process_cpu_seconds_total", "process_open_fds", "process_resident_memory_bytes",
        "process_start_time_seconds", "process_threads", "malloc_allocated_bytes",
        "tallowmarch_build_info", "promhttp_metric_handler_requests_total",
        "promhttp_metric_handler_requests_in_flight"}) {
    EXPECT_TRUE(names.contains(present)) << present;
  }
  // The first scrape's own count is not in its body; it is itself in flight.
  const auto fams = ParseText(body);
  // Map equality also requires all three status codes to be exported at 0 before a request has
  // ended with them.
  EXPECT_EQ(valuesOf(fams, "promhttp_metric_handler_requests_total"),
            (std::map<std::string, double>{{"200", 0}, {"500", 0}, {"503", 0}}));
  EXPECT_EQ(valuesOf(fams, "promhttp_metric_handler_requests_in_flight"),
            (std::map<std::string, double>{{"", 1}}));

  models::AgentMetrics m;
  m.Hostname = "first-agent";
  m.Status = "online";
  Update(m);
  const auto second = ParseText(scrape(MakeRequest()).body);
  // Code 200 has moved from 0 to 1 for the finished scrape.
  EXPECT_EQ(valuesOf(second, "promhttp_metric_handler_requests_total"),
            (std::map<std::string, double>{{"200", 1}, {"500", 0}, {"503", 0}}));
  EXPECT_EQ(valuesOf(second, "tallowmarch_agent_online"),
            (std::map<std::string, double>{{"first-agent", 1}}));
  // The report left CPUPercent empty, so the update must create no CPU series; a 0 here would look
  // like a measured idle machine.
  EXPECT_TRUE(valuesOf(second, "tallowmarch_cpu_percent").empty());
}

}  // namespace
}  // namespace tallowmarch::prometheus
