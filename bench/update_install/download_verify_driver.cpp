// Runs only the update path's download and signature check of one artifact, and prints what it cost:
//   update_install_bench_driver URL PUBKEY_BASE64 SIGNATURE_BASE64 VERSION
// Output, one JSON line: {"ok", "message", "bytes", "seconds", "user_seconds", "system_seconds", "max_rss_kib"}.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "os/http/http_client.hpp"
#include "update/check/check.hpp"
#include "update/check/endpoint_url.hpp"
#include "update/download/download.hpp"
#include "update/handoff/update_directory.hpp"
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

  // The update path as the shell runs it: into a file of a fresh update folder, hashed on the way, verified from
  // the file.
  ervo::update::ArtifactVerifier verifier(argv[2], argv[3]);
  ervo::os::http::RequestOptions options;
  options.default_accept = "application/octet-stream";
  options.user_agent = ervo::update::updater_user_agent();
  auto directory = ervo::update::create_update_directory(ervo::update::temporary_directory(), "bench", "0.2.0");
  if (!directory) {
    std::fprintf(stderr, "%s\n", directory.error().message.c_str());
    return 2;
  }
  ervo::update::DirectoryGuard guard(*directory);
  auto file = ervo::os::NewFile::create(*directory / "artifact");
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message.c_str());
    return 2;
  }
  const ervo::update::ArtifactCallbacks callbacks{
      .on_bytes = [&verifier](std::span<const std::uint8_t> chunk) { verifier.update(chunk); },
      .on_chunk = {},
      .on_finished = {},
  };
  auto artifact = ervo::update::download_artifact(*url, options, *file, callbacks, ervo::update::max_artifact_bytes());
  auto mapping = file->map();
  ervo::Status verified = !artifact  ? ervo::Status(std::unexpected(artifact.error()))
                          : !mapping ? ervo::Status(std::unexpected(mapping.error()))
                                     : verifier.finish(mapping->bytes(), argv[4], false);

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
      verified ? "true" : "false", message.c_str(), artifact ? static_cast<std::size_t>(*artifact) : 0, seconds,
      cpu_seconds(usage.ru_utime), cpu_seconds(usage.ru_stime), usage.ru_maxrss);
  return verified ? 0 : 1;
}
