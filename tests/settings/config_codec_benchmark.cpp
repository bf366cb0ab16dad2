#include <benchmark/benchmark.h>

#include "settings/config.h"

namespace {

const Config sample{"win-0123456789abcdef01234567", 1, "10.0.0.9:80", true, "Trinidad & Tobago \u00b7 Port of Spain"};

void BM_EncodeConfig(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encodeConfig(sample));
}
BENCHMARK(BM_EncodeConfig);

void BM_DecodeConfig(benchmark::State& state) {
  const std::string text = encodeConfig(sample);
  for (auto _ : state) {
    Config config;
    benchmark::DoNotOptimize(decodeConfig(text, config));
  }
}
BENCHMARK(BM_DecodeConfig);

}  // namespace
