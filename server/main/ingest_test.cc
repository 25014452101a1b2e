#include "server/main/ingest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/runtime/runtime.h"
#include "server/db/db.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/websocket/hub/hub.h"

namespace tallowmarch::ingest {
namespace {

using namespace std::chrono_literals;

std::optional<models::AgentMetrics> decodeAll(std::string_view, std::string_view payload) {
  models::DecodedReport d = models::DecodeReport(payload);
  if (d.outcome != models::DecodedReport::Outcome::kReport) return std::nullopt;
  return d.report;
}

class IngestorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prometheus::RegisterGauges();
    dir_ = std::filesystem::temp_directory_path() /
           ("tm-ingest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto opened = db::Open((dir_ / "t.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(opened.value());
    hub_ = hub::NewHub();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string report(const std::string& host, size_t pad = 0) {
    return R"({"hostname":")" + host + R"(","ip":")" + std::string(pad, 'x') + R"("})";
  }

  std::filesystem::path dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<hub::Hub> hub_;
};

TEST_F(IngestorTest, BacklogIsBoundedInCountAndInBytes) {
  struct Case {
    const char* name;
    Options options;
    size_t pad;
    size_t taken;
  };
  const Case cases[] = {
      {"count", {.minWaiting = 5, .maxWaiting = 5}, 0, 5},
      {"bytes", {.minWaiting = 100, .maxWaiting = 100, .maxWaitingBytes = 3000}, 900, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not started: nothing is taken out of the backlog.
    Ingestor ing(*db_, *hub_, c.options);
    size_t taken = 0;
    for (int i = 0; i < 20; ++i) {
      if (ing.Offer(report("h", c.pad), "", &decodeAll)) ++taken;
    }
    EXPECT_EQ(taken, c.taken);
  }
}

TEST_F(IngestorTest, WritesWhatWaitsAndTakesMoreOnceWritten) {
  runtime::Runtime rt(1, 1);
  rt.Start();
  Ingestor ing(*db_, *hub_, {.minWaiting = 10, .maxWaiting = 10});
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(ing.Offer(report("w" + std::to_string(i)), "", &decodeAll));
  EXPECT_FALSE(ing.Offer(report("over"), "", &decodeAll));
  ing.Start(rt);
  auto count = [&] {
    auto agents = db_->GetAgents();
    return agents.ok() && agents.value() ? agents.value()->size() : 0;
  };
  for (int i = 0; i < 500 && count() < 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), 10u);
  EXPECT_TRUE(ing.Offer(report("after"), "", &decodeAll));
  for (int i = 0; i < 500 && count() < 11; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), 11u);
}

}  // namespace
}  // namespace tallowmarch::ingest
