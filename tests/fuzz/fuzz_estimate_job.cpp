// Any bytes as a program, with settings and the controller drawn from the input too: the estimate
// must finish with a finite, non-negative time for every line, whatever the text says.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "grbl/job_estimate.hpp"

namespace estimate = emberlink::grbl::estimate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const keys[] = {"1", "11", "12", "32", "100", "101", "102", "110",
                                     "111", "112", "120", "121", "122", "OPT", "398"};
  emberlink::grbl::types::FirmwareInfo firmware;
  if (in.ConsumeBool()) firmware.kind = emberlink::grbl::types::FirmwareKind::GrblHal;
  if (in.ConsumeBool()) firmware.planner_blocks = in.ConsumeIntegralInRange<std::int64_t>(-2, 1200);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
    pairs.emplace_back(keys[in.ConsumeIntegralInRange<std::size_t>(0, std::size(keys) - 1)],
                       in.ConsumeRandomLengthString(12));
  const std::string gcode = in.ConsumeRemainingBytesAsString();
  auto settings = estimate::settings_from_pairs(pairs, firmware);
  if (!settings) settings = estimate::settings_from_pairs({}, firmware);
  const auto result = estimate::estimate_job(gcode, *settings);
  if (result.line_s.size() != estimate::split_lines(gcode).size()) std::abort();
  for (double s : result.line_s)
    if (!std::isfinite(s) || s < 0) std::abort();
  if (!std::isfinite(result.total_s)) std::abort();
  return 0;
}
