// Framing throughput on a realistic controller stream, and the cost of one flow-control cycle.
#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include <chrono>
#include <string>
#include <vector>

#include "grbl/flow.hpp"
#include "runtime/block_on.hpp"
#include "runtime/task.hpp"

namespace {

using emberlink::grbl::flow::FlowControl;
namespace rt = emberlink::runtime;

// What a controller sends while a job streams: mostly acknowledgements, a status report for every
// poll, now and then a bracketed line.
struct Stream {
  std::string bytes;
  std::size_t answers = 0;
};

Stream controller_stream(std::size_t target) {
  Stream s;
  const char* reports[] = {
      "<Run|MPos:123.456,78.900,-1.250|Bf:12,96|FS:1500,12000|WCO:0.000,0.000,0.000>\r\n",
      "<Run|MPos:124.001,79.312,-1.250|Bf:10,64|FS:1500,12000|Ov:100,100,100>\r\n",
      "<Run|MPos:125.880,80.004,-1.250|Bf:14,110|FS:1480,12000>\r\n",
  };
  int i = 0;
  while (s.bytes.size() < target) {
    for (int k = 0; k < 6; ++k) {
      s.bytes += "ok\r\n";
      ++s.answers;
    }
    s.bytes += reports[i % 3];
    if (i % 25 == 0) s.bytes += "[MSG:Pgm End]\r\n";
    if (i % 40 == 0) s.bytes += "[GC:G1 G54 G17 G21 G90 G94 M3 M9 T0 F1500 S12000]\r\n";
    ++i;
  }
  return s;
}

constexpr std::size_t kChunk = 64;

void BM_FrameControllerStream(benchmark::State& state) {
  const Stream stream = controller_stream(1 << 20);
  FlowControl flow;
  std::size_t responses = 0;
  for (auto _ : state) {
    state.PauseTiming();
    flow.reset();
    for (std::size_t i = 0; i < stream.answers; ++i) flow.track_command(20, static_cast<std::int64_t>(i), "G1 X1 Y1");
    state.ResumeTiming();
    for (std::size_t at = 0; at < stream.bytes.size(); at += kChunk) {
      auto out = flow.parse_incoming(std::string_view(stream.bytes).substr(at, kChunk));
      responses += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    flow.flush_notifications();
  }
  benchmark::DoNotOptimize(responses);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}
BENCHMARK(BM_FrameControllerStream)->Unit(benchmark::kMillisecond);

// For comparison: only the acknowledgement pass, done with RE2 over the same chunks (search,
// erase, search again), keeping partial lines as the framing does. No classification at all.
void BM_OkPassWithRe2(benchmark::State& state) {
  const Stream stream = controller_stream(1 << 20);
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 ok_ack("ok\\r*\\n", options);
  std::size_t oks = 0;
  for (auto _ : state) {
    std::string raw;
    for (std::size_t at = 0; at < stream.bytes.size(); at += kChunk) {
      raw.append(stream.bytes, at, kChunk);
      re2::StringPiece m;
      while (ok_ack.Match(raw, 0, raw.size(), RE2::UNANCHORED, &m, 1)) {
        raw.erase(static_cast<std::size_t>(m.data() - raw.data()), m.size());
        ++oks;
      }
      if (auto lf = raw.rfind('\n'); lf != std::string::npos) raw.erase(0, lf + 1);
    }
  }
  benchmark::DoNotOptimize(oks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.bytes.size()));
}
BENCHMARK(BM_OkPassWithRe2)->Unit(benchmark::kMillisecond);

// One streamed line's accounting, uncontended: wait for room (there is room), track the line,
// frame its "ok", flush.
rt::Task<void> space_cycles(benchmark::State& state, FlowControl& flow) {
  for (auto _ : state) {
    bool timed_out = co_await flow.wait_for_space(20, std::chrono::seconds(1));
    benchmark::DoNotOptimize(timed_out);
    flow.track_command(20, 1, "G1 X10.000 Y20.000");
    auto out = flow.parse_incoming(std::string_view("ok\r\n"));
    benchmark::DoNotOptimize(out.data());
    flow.flush_notifications();
  }
}

void BM_SpaceTrackReleaseCycle(benchmark::State& state) {
  FlowControl flow;
  rt::block_on(space_cycles(state, flow), std::chrono::minutes(5));
}
BENCHMARK(BM_SpaceTrackReleaseCycle)->UseRealTime();

}  // namespace
