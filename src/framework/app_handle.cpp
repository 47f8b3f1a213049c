#include "framework/app_handle.hpp"

#include "core/stdio_lines.hpp"
#include "core/trace_writer.hpp"
#include "framework/application.hpp"
#include "os/threads.hpp"

namespace ervo::framework {

const config::Configuration& AppHandle::configuration() const { return state_->configuration; }

std::span<const std::string> AppHandle::arguments() const { return state_->arguments; }

std::shared_ptr<Plugin> AppHandle::plugin(std::string_view name) const {
  const auto found = state_->plugins.find(name);
  return found == state_->plugins.end() ? nullptr : found->second;
}

void AppHandle::cleanup_before_exit() const {
  trace::drain_stdout(trace::kExitDrainLimit);
  stdio::flush_standard_streams();
}

void AppHandle::exit(int status) const {
  cleanup_before_exit();
  // Ends the process at once: other threads may be blocked in network calls, and tearing down the toolkit or running
  // static destructors under their feet would be unsafe. Nothing of ours is buffered beyond the trace queue, drained
  // above.
  os::exit_process_now(status);
}

}  // namespace ervo::framework
