// Shared modules loaded at run time, for code that only a worker needs and that should cost nothing at start-up.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace ervo::platform {

// A module loaded into the process for the rest of its life. It is never unloaded: threads that its code started
// may still run in it after the caller is done with it.
class SharedModule {
 public:
  // Loads the module at `path` (an absolute path: no search path is consulted) and binds all its symbols now, so
  // that a missing dependency fails here and not later in a call. Fails with the loader's message. Any thread.
  static Result<SharedModule> load(const std::filesystem::path& path);

  // The address of the exported symbol `name`, or the loader's message. Any thread.
  Result<void*> symbol(const std::string& name) const;

 private:
  explicit SharedModule(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace ervo::platform
