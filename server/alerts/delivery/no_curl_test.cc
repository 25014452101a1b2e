// A server whose libcurl.so.4 is not libcurl: CTest runs this test with a stand-in library of
// that name first on the library path (testing/not_curl.c), which lacks libcurl's functions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/log/testing/capture.h"
#include "server/alerts/delivery/delivery.h"
#include "server/alerts/delivery/delivery_internal.h"

namespace tallowmarch::delivery {
namespace {

using ::testing::HasSubstr;

// Every send waits to be tried again, says why, and tries to load libcurl again (installing
// it later helps without a restart); a URL cannot be checked, and a mask hides it whole.
TEST(NoCurlTest, SendsWaitForRetryAndEachTryLoadsAgain) {
  log::testing::LogCapture log;
  std::unique_ptr<Sender> sender = SenderAccess::New(SenderOptions{});
  const Channel ch{1, "hook", "webhook", R"({"url":"http://127.0.0.1:9/hook?key=s3cret"})"};
  Message msg;
  msg.title = "t";
  msg.rule = "test";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto done = std::make_shared<std::promise<SendResult>>();
    ASSERT_TRUE(sender->Send(ch, msg, [done](const SendResult& r) { done->set_value(r); }));
    std::future<SendResult> f = done->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const SendResult r = f.get();
    EXPECT_EQ(r.outcome, Outcome::kRetry) << r.detail;
    EXPECT_THAT(r.detail, HasSubstr("libcurl.so.4 lacks curl_global_init"));
    EXPECT_EQ(log.Count("[delivery] libcurl indisponible"), attempt);
  }
  Status s = Validate("webhook", ch.settingsJSON);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("libcurl.so.4"));
  EXPECT_EQ(Mask("webhook", ch.settingsJSON), R"({"url":"********"})");
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace tallowmarch::delivery
