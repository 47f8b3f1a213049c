// Figures for the update check's readers: a manifest as the endpoint serves it, a version, a publication time.
#include <benchmark/benchmark.h>

#include <string>

#include "core/semver/semver.hpp"
#include "update/check/manifest.hpp"
#include "update/check/rfc3339.hpp"

namespace {

const std::string kManifest = R"({
  "version": "v0.2.0",
  "notes": "Bug fixes and a faster start.",
  "pub_date": "2024-05-01T12:30:00Z",
  "platforms": {
    "windows-x86_64-nsis": {"url": "https://studio.example/downloads/studio/ERVO-Studio_0.2.0_x64-setup.exe",
                            "signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkK"},
    "windows-x86_64": {"url": "https://studio.example/downloads/studio/ERVO-Studio_0.2.0_x64.zip",
                       "signature": "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkK"}
  }
})";

void BM_ReadManifest(benchmark::State& state) {
  for (auto _ : state) {
    auto document = ervo::update::parse_json_document(kManifest);
    auto manifest = ervo::update::read_manifest(*document);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kManifest.size()));
}
BENCHMARK(BM_ReadManifest);

void BM_ParseVersion(benchmark::State& state) {
  for (auto _ : state) {
    auto version = ervo::semver::parse("1.0.0-alpha.beta.11+exp.sha.5114f85");
    benchmark::DoNotOptimize(version);
  }
}
BENCHMARK(BM_ParseVersion);

void BM_ParseRfc3339(benchmark::State& state) {
  for (auto _ : state) {
    auto date = ervo::update::parse_rfc3339("2024-05-01T12:30:00.123456+02:00");
    benchmark::DoNotOptimize(date);
  }
}
BENCHMARK(BM_ParseRfc3339);

}  // namespace

BENCHMARK_MAIN();
