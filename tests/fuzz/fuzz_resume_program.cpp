// Any bytes as a program, either controller and any line to resume at: a plan or a refusal naming the line, never a
// crash; a plan's rest is the program's own text from that line on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "grbl/resume.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto line = in.ConsumeIntegralInRange<std::int64_t>(-2, 40);
  const auto firmware = in.ConsumeBool() ? emberlink::grbl::types::FirmwareKind::GrblHal
                                         : emberlink::grbl::types::FirmwareKind::Grbl;
  const std::string gcode = in.ConsumeRemainingBytesAsString();
  const auto plan = emberlink::grbl::resume::resume_program(gcode, line, firmware);
  if (plan) {
    if (gcode.size() < plan->rest.size() || gcode.compare(gcode.size() - plan->rest.size(), plan->rest.size(), plan->rest) != 0)
      std::abort();
    if (plan->preamble.empty() || plan->preamble.back() != '\n') std::abort();
  } else if (plan.error().find("cannot resume at line " + std::to_string(line) + ": ") != 0) {
    std::abort();
  }
  return 0;
}
