/*
 * Times the encoding of one sample record and the decoding of its text, alone and behind a growing
 * number of foreign members.
 */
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

// A settings file that another program padded with many members of its own
// before the five of the record.
void BM_DecodeConfigWithManyMembers(benchmark::State& state) {
  std::string text = "{";
  for (int64_t i = 0; i < state.range(0); ++i) text += "\"member" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // Drops the encoder's opening brace, as text already has one. Each added member ends in a comma,
  // so the sample's members complete the object.
  text += encodeConfig(sample).substr(1);
  for (auto _ : state) {
    Config config;
    benchmark::DoNotOptimize(decodeConfig(text, config));
  }
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
// If decoding time grows in step with the text, bytes per second stay about level across these
// sizes.
BENCHMARK(BM_DecodeConfigWithManyMembers)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
