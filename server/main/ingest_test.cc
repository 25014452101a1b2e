#include "server/main/ingest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/runtime/runtime.h"
#include "server/db/db.h"
#include "server/prometheus/metrics/gauges.h"
#include "server/websocket/hub/hub.h"
#include "server/websocket/hub/testing/memory_client.h"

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
  auto count = [&] {
    auto agents = db_->GetAgents();
    return agents.ok() && agents.value() ? agents.value()->size() : 0;
  };
  // What the database held each time the writer was done with a batch.
  Mutex mu;
  std::vector<size_t> afterBatches;
  Ingestor ing(*db_, *hub_, {.minWaiting = 10, .maxWaiting = 10, .afterBatch = [&] {
                               const size_t n = count();
                               MutexLock lock(&mu);
                               afterBatches.push_back(n);
                             }});
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(ing.Offer(report("w" + std::to_string(i)), "", &decodeAll));
  EXPECT_FALSE(ing.Offer(report("over"), "", &decodeAll));
  ing.Start(rt);
  for (int i = 0; i < 500 && count() < 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), 10u);
  EXPECT_TRUE(ing.Offer(report("after"), "", &decodeAll));
  auto last = [&] {
    MutexLock lock(&mu);
    return afterBatches.empty() ? size_t{0} : afterBatches.back();
  };
  for (int i = 0; i < 500 && last() < 11; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), 11u);
  // Called after each batch was stored, the ten waiting in one, the last alone.
  MutexLock lock(&mu);
  EXPECT_EQ(afterBatches, (std::vector<size_t>{10, 11}));
}

// Reports pass three stages (decoding, writing, announcing), in chunks and batches of
// different sizes (a batch may take part of a decoder's chunk, ending on its count or on its
// bytes): the events must still come in the order the reports were offered, and every
// report taken or refused must give its place in the backlog back, in count and in bytes.
TEST_F(IngestorTest, StagesKeepTheOrderOfOfferAndRefusedReportsFreeTheirPlace) {
  constexpr size_t kCapacity = 700;
  constexpr size_t kPayload = 80;  // every payload, report or not, is this long
  struct Case {
    const char* name;
    size_t maxBatch;
    size_t maxBatchBytes;
  };
  const Case cases[] = {
      {"batches end on their count", 64, size_t{16} << 20},
      {"batches end on their bytes", 5000, 3 * kPayload - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt(1, 1);
    rt.Start();
    auto dash = hub::MemoryClient::Register(*hub_);
    Ingestor ing(*db_, *hub_,
                 {.maxBatch = c.maxBatch,
                  .minWaiting = kCapacity,
                  .maxWaiting = kCapacity,
                  .maxWaitingBytes = kCapacity * kPayload,
                  .maxBatchBytes = c.maxBatchBytes});
    std::vector<int> want;
    auto offer = [&](int i) {
      std::string payload;
      if (i % 7 == 3) {
        payload = "not a report";
      } else {
        want.push_back(i);
        payload = R"({"hostname":"o)" + std::to_string(i % 3) + R"(","uptime":)" +
                  std::to_string(i) + R"(,"ip":")";
        payload += std::string(kPayload - payload.size() - 2, 'x') + R"("})";
      }
      payload.resize(kPayload, ' ');
      return ing.Offer(std::move(payload), "", &decodeAll);
    };
    // A backlog filled before the stages start, then more while they run.
    int next = 0;
    for (; next < static_cast<int>(kCapacity); ++next) ASSERT_TRUE(offer(next));
    ing.Start(rt);
    for (int round = 0; round < 3; ++round) {
      // Every report offered so far is announced or refused (the last one offered is a
      // report, announced after the refusals before it): the whole capacity is free again.
      const size_t announced = want.size();
      ASSERT_EQ(dash->WaitWritten(announced, 10s).size(), announced);
      for (size_t i = 0; i < kCapacity; ++i, ++next) ASSERT_TRUE(offer(next)) << next;
    }
    const std::vector<std::string> got = dash->WaitWritten(want.size(), 10s);
    ASSERT_EQ(got.size(), want.size());
    std::vector<int> uptimes;
    for (const std::string& ev : got) {
      const size_t at = ev.find(R"("uptime":)");
      ASSERT_NE(at, std::string::npos) << ev;
      uptimes.push_back(std::stoi(ev.substr(at + 9)));
    }
    EXPECT_EQ(uptimes, want);
  }
}

}  // namespace
}  // namespace tallowmarch::ingest
