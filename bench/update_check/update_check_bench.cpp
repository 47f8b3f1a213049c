// Figures for the update check's readers: a manifest as the endpoint serves it, large manifests of 10 KB, 1 MB and
// 10 MB in four shapes (shape 0 many platforms, 1 many unknown members, 2 long notes, 3 repeats nested deep, which is
// refused at the nesting limit) with the peak heap of one reading, a version, a publication time.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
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

// Manifests of a given size, in the shapes a hostile or a very large endpoint could serve.
enum Shape { kPlatforms, kExtraMembers, kLongNotes, kRepeatsNestedDeep };

std::string manifest_of_size(Shape shape, std::size_t size) {
  std::string text = R"({"version":"0.2.0","url":"https://studio.example/a.zip","signature":"s")";
  std::size_t i = 0;
  switch (shape) {
    case kPlatforms:
      text += R"(,"platforms":{)";
      while (text.size() < size) {
        if (i > 0) text += ",";
        text += "\"windows-x86_64-v" + std::to_string(i) + R"(":{"url":"https://studio.example/downloads/)" +
                std::to_string(i) + R"(.zip","signature":"dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQo="})";
        ++i;
      }
      return text + "}}";
    case kExtraMembers:
      for (; text.size() < size; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
      return text + "}";
    case kLongNotes:
      text += R"(,"notes":")";
      text.append(size > text.size() ? size - text.size() : 0, 'n');
      return text + "\"}";
    case kRepeatsNestedDeep:
      text += R"(,"notes":)";
      while (text.size() < size) text += R"({"a":1,"a":)";
      return text;
  }
  return text;
}

// Heap bytes in use and their high-water mark, counted by the operator new and delete below.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

// Time per manifest, and (counter peak_heap_MiB) the most heap that one reading held at once beyond what was in use
// before it.
void BM_ReadLargeManifest(benchmark::State& state) {
  const std::string text =
      manifest_of_size(static_cast<Shape>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const std::size_t before = heap_in_use.load();
  heap_peak = before;
  {
    auto document = ervo::update::parse_json_document(text);
    if (document) benchmark::DoNotOptimize(ervo::update::read_manifest(*document));
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(heap_peak.load() - before) / (1 << 20);
  for (auto _ : state) {
    auto document = ervo::update::parse_json_document(text);
    if (document) {
      auto manifest = ervo::update::read_manifest(*document);
      benchmark::DoNotOptimize(manifest);
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLargeManifest)
    ->ArgNames({"shape", "bytes"})
    ->ArgsProduct({{kPlatforms, kExtraMembers, kLongNotes, kRepeatsNestedDeep}, {10 << 10, 1 << 20, 10 << 20}})
    ->Unit(benchmark::kMillisecond);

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

// The replaced global allocation functions take their memory from malloc; GCC cannot see that the pair matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = heap_in_use.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  for (std::size_t peak = heap_peak.load(); now > peak && !heap_peak.compare_exchange_weak(peak, now);) {
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  heap_in_use.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

BENCHMARK_MAIN();
