// The JSON reader and the record decoders that outside text reaches: reports (UDP and MQTT
// datagrams, bounded as they are decoded), agent settings and display settings (HTTP bodies
// and stored rows).
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/json/json.h"
#include "server/models/models.h"

namespace tallowmarch::fuzz {
namespace {

// A record that decoded is written again, and what is written must read back to the same
// text: the writer's output is always valid input for the reader.
template <typename Record>
void decodeAndRoundTrip(std::string_view text, models::ReadMode mode) {
  Record first;
  if (!models::FromJSON(text, mode, &first).ok()) return;
  Result<std::string> written = models::ToJSON(first);
  TM_FUZZ_CHECK(written.ok());
  Record second;
  TM_FUZZ_CHECK(models::FromJSON(written.value(), models::ReadMode::kWhole, &second).ok());
  Result<std::string> again = models::ToJSON(second);
  TM_FUZZ_CHECK(again.ok());
  TM_FUZZ_CHECK(again.value() == written.value());
}

// A decoded report never holds more than the bounds allow, whatever it was sent.
void decodeBounded(std::string_view text) {
  models::DecodedReport d = models::DecodeReport(text);
  const models::AgentMetrics& m = d.report;
  TM_FUZZ_CHECK(!m.Disks || m.Disks->size() <= models::kMaxReportDisks);
  TM_FUZZ_CHECK(!m.Interfaces || m.Interfaces->size() <= models::kMaxReportInterfaces);
  TM_FUZZ_CHECK(!m.Devices || m.Devices->size() <= models::kMaxReportDevices);
  TM_FUZZ_CHECK(!m.Containers || m.Containers->size() <= models::kMaxReportContainers);
}

}  // namespace
}  // namespace tallowmarch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallowmarch;
  std::string_view text = fuzz::AsText(data, size);
  (void)json::Parse(text, json::ParseMode::kWhole);
  (void)json::Parse(text, json::ParseMode::kStream);
  fuzz::decodeBounded(text);
  for (models::ReadMode mode : {models::ReadMode::kWhole, models::ReadMode::kStream}) {
    fuzz::decodeAndRoundTrip<models::AgentMetrics>(text, mode);
    fuzz::decodeAndRoundTrip<models::AgentConfig>(text, mode);
    fuzz::decodeAndRoundTrip<models::ServerConfig>(text, mode);
  }
  return 0;
}
