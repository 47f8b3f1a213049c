// Runs only the update path's download and signature check of one artifact, and prints what it cost:
//   update_install_bench_driver URL PUBKEY_BASE64 SIGNATURE_BASE64 VERSION
// Output, one JSON line: {"ok", "message", "bytes", "seconds", "user_seconds", "system_seconds", "max_rss_kib"}.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "update/check/endpoint_url.hpp"
#include "update/check/http_client.hpp"
#include "update/download/download.hpp"
#include "update/verify/minisign.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s URL PUBKEY_BASE64 SIGNATURE_BASE64 VERSION\n", argv[0]);
    return 2;
  }
  auto url = ervo::update::parse_absolute_url(argv[1]);
  if (!url) {
    std::fprintf(stderr, "%s\n", url.error().message.c_str());
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();

  ervo::update::ArtifactVerifier verifier(argv[2], argv[3]);
  ervo::update::http::RequestOptions options;
  options.default_accept = "application/octet-stream";
  auto artifact = ervo::update::download_artifact(
      *url, options, [&verifier](std::span<const std::uint8_t> chunk) { verifier.update(chunk); },
      [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  ervo::Status verified =
      artifact ? verifier.finish(*artifact, argv[4], false) : ervo::Status(std::unexpected(artifact.error()));

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::string message = verified ? "" : verified.error().message;
  const auto cpu_seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  std::printf(
      "{\"ok\": %s, \"message\": \"%s\", \"bytes\": %zu, \"seconds\": %.6f, \"user_seconds\": %.3f, "
      "\"system_seconds\": %.3f, \"max_rss_kib\": %ld}\n",
      verified ? "true" : "false", message.c_str(), artifact ? artifact->size() : 0, seconds,
      cpu_seconds(usage.ru_utime), cpu_seconds(usage.ru_stime), usage.ru_maxrss);
  return verified ? 0 : 1;
}
