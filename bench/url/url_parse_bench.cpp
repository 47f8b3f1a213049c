// Parse time of long URLs: the figures for 1 KB, 100 KB and 10 MB must grow linearly with the size (the bytes per
// second stay flat); a quadratic step shows as a collapse of the throughput at the larger sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "core/url/capability_pattern.hpp"
#include "core/url/url.hpp"

namespace {

// An address of about `size` bytes: many path segments (some of them dot segments), then a query and a fragment
// with characters that need percent-encoding.
std::string long_address(std::size_t size) {
  std::string address = "https://user:pw@Studio.Example:443/";
  const std::string segments[] = {"segment/", "./", "caf\xC3\xA9 x/", "a/../", "%2e/"};
  std::size_t i = 0;
  while (address.size() < size * 3 / 4) address += segments[i++ % 5];
  address += "?";
  while (address.size() < size * 7 / 8) address += "k=v w&";
  address += "#";
  while (address.size() < size) address += "frag<>";
  return address;
}

void BM_ParseLongUrl(benchmark::State& state) {
  const std::string address = long_address(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto url = ervo::url::parse(address);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_ParseLongUrl)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

// One long authority: the authority state rescans its buffer once for the host, which must stay linear too.
void BM_ParseLongHost(benchmark::State& state) {
  std::string address = "https://";
  while (address.size() < static_cast<std::size_t>(state.range(0))) address += "label.";
  address += "example/";
  for (auto _ : state) {
    auto url = ervo::url::parse(address);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_ParseLongHost)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

// Long hosts of international labels ("bücher." repeated), which go through UTS 46: mapping, NFC, the validity
// criteria and Punycode per label.
void BM_ParseLongIdnHost(benchmark::State& state) {
  std::string address = "https://";
  while (address.size() < static_cast<std::size_t>(state.range(0)))
    address +=
        "B\xC3\xBC"
        "cher.";
  address += "example/";
  for (auto _ : state) {
    auto url = ervo::url::parse(address);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_ParseLongIdnHost)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

// Long hosts of A-labels ("xn--bcher-kva." repeated), whose Punycode is decoded and checked.
void BM_ParseLongAceHost(benchmark::State& state) {
  std::string address = "https://";
  while (address.size() < static_cast<std::size_t>(state.range(0))) address += "xn--bcher-kva.";
  address += "example/";
  for (auto _ : state) {
    auto url = ervo::url::parse(address);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_ParseLongAceHost)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

// One international label of the given size: no DNS length limit applies, so Punycode must stay n log n.
void BM_ParseLongIdnLabel(benchmark::State& state) {
  std::string address = "https://";
  while (address.size() < static_cast<std::size_t>(state.range(0)))
    address +=
        "\xC3\xA4"
        "b\xE4\xB8\xAD";
  address += "/";
  for (auto _ : state) {
    auto url = ervo::url::parse(address);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_ParseLongIdnLabel)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

// The capability's check of a page address, parse included.
void BM_CapabilityTest(benchmark::State& state) {
  auto pattern = ervo::url::compile_capability_pattern("https://studio.example/*");
  const std::string address = long_address(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto result = pattern->test(address);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(address.size()));
}
BENCHMARK(BM_CapabilityTest)->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
