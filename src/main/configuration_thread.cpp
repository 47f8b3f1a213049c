#include "main/configuration_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <optional>

#include "core/stdio_lines.hpp"

namespace ervo::shell {
namespace {

constexpr std::size_t kStackReservation = 8 * 1024 * 1024;
constexpr char kThreadName[] = "ervo-gen-config";  // at most 15 characters
static_assert(sizeof(kThreadName) - 1 <= 15);

struct Job {
  config::ConfigurationInputs inputs;
  std::optional<Result<config::Configuration>> result;
};

void* build_on_worker(void* data) {
  auto* job = static_cast<Job*>(data);
  pthread_setname_np(pthread_self(), kThreadName);
  job->result = config::build_configuration(job->inputs);
  if (!*job->result) {
    stdio::write_stderr_line(std::string("thread '") + kThreadName + "' panicked: " + job->result->error().message);
  }
  return nullptr;
}

}  // namespace

Result<config::Configuration> build_configuration_on_worker(config::ConfigurationInputs inputs) {
  Job job{std::move(inputs), std::nullopt};

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackReservation);
  pthread_t worker{};
  const int created = pthread_create(&worker, &attributes, &build_on_worker, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));

  pthread_join(worker, nullptr);
  if (!job.result || !*job.result) return fail("the generated configuration panicked during creation");
  return std::move(**job.result);
}

}  // namespace ervo::shell
