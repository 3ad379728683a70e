// The job-time estimate of a million-line job: CAM-style short moves with corners, and a job
// with arcs, each timed as CPU per line so that runs on different machines compare as ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "grbl/job_estimate.hpp"

namespace {

namespace estimate = emberlink::grbl::estimate;

std::string short_moves(int lines) {
  std::string g = "G21 G90 G94 G17\nF1500\n";
  char buf[64];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(buf, sizeof buf, "G1X%.3fY%.3f\n", (i * 37 % 1000) * 0.1, (i * 91 % 1000) * 0.1);
    g += buf;
  }
  return g;
}

std::string arcs(int lines) {
  std::string g = "G21 G90 G94 G17\nF800\nG0X0Y0\n";
  for (int i = 0; i < lines; ++i) g += (i % 2) ? "G2X10Y0I5J0\n" : "G3X0Y0I-5J0\n";
  return g;
}

void run(benchmark::State& state, const std::string& gcode, int lines) {
  const auto settings = estimate::settings_from_pairs({});
  for (auto _ : state) benchmark::DoNotOptimize(estimate::estimate_job(gcode, *settings).total_s);
  state.SetItemsProcessed(state.iterations() * lines);
}

void BM_EstimateMillionShortMoves(benchmark::State& state) {
  static const std::string gcode = short_moves(1'000'000);
  run(state, gcode, 1'000'000);
}
BENCHMARK(BM_EstimateMillionShortMoves)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_EstimateArcs(benchmark::State& state) {
  static const std::string gcode = arcs(10'000);
  run(state, gcode, 10'000);
}
BENCHMARK(BM_EstimateArcs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
