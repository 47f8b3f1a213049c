// Shareable, reference-counted handle of the running application. Safe to copy and use from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ervo::config {
class Configuration;
}

namespace ervo::framework {

class Plugin;
struct ApplicationState;

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<const ApplicationState> state) : state_(std::move(state)) {}

  const config::Configuration& configuration() const;
  // The process's command-line arguments, the program path first.
  std::span<const std::string> arguments() const;
  // The registered plug-in of that name, or nullptr.
  std::shared_ptr<Plugin> plugin(std::string_view name) const;
  // The framework's clean-up before the process is ended from outside the event loop: waits for the trace lines
  // (at most trace::kExitDrainLimit) and flushes the standard streams.
  void cleanup_before_exit() const;
  // Ends the process with `status` from any thread, after the clean-up above.
  [[noreturn]] void exit(int status) const;

 private:
  std::shared_ptr<const ApplicationState> state_;
};

}  // namespace ervo::framework
