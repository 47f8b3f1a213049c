/*
 * Runs the configuration build on a separate thread and brings its outcome back through a job on
 * the caller's stack.
 */
#include "main/configuration_thread.hpp"

#include <optional>

#include "core/stdio_lines.hpp"
#include "os/threads.hpp"

namespace ervo::shell {
namespace {

constexpr std::size_t kStackReservation = 8 * 1024 * 1024;
constexpr char kThreadName[] = "ervo-gen-config";  // at most 15 characters
// sizeof counts the terminating null; without it this name has exactly 15 characters, the limit.
static_assert(sizeof(kThreadName) - 1 <= 15);

struct Job {
  config::ConfigurationInputs inputs;
  // Empty until the worker stores a value or an error.
  std::optional<Result<config::Configuration>> result;
};

void build_on_worker(Job& job) {
  os::name_current_thread(kThreadName);
  job.result = config::build_configuration(job.inputs);
  if (!*job.result) {
    stdio::write_stderr_line(std::string("thread '") + kThreadName + "' panicked: " + job.result->error().message);
  }
}

}  // namespace

Result<config::Configuration> build_configuration_on_worker(config::ConfigurationInputs inputs) {
  Job job{std::move(inputs), std::nullopt};

  // The job is captured by reference, so this call must not return before the worker is done with
  // it.
  auto ran = os::run_on_thread_and_wait(kStackReservation, [&job] { build_on_worker(job); });
  if (!ran) return fail("unable to create thread with 8MiB stack: " + ran.error().message);
  if (!job.result || !*job.result) return fail("the generated configuration panicked during creation");
  return std::move(**job.result);
}

}  // namespace ervo::shell
