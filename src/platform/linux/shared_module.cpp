#include "platform/shared_module.hpp"

#include <dlfcn.h>

namespace ervo::platform {
namespace {

std::string last_loader_message(const char* fallback) {
  // dlerror() keeps its message per thread, so a load on another thread cannot overwrite it.
  const char* message = ::dlerror();
  return message != nullptr ? std::string(message) : std::string(fallback);
}

}  // namespace

Result<SharedModule> SharedModule::load(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("the module path " + path.string() + " is not absolute");
  // RTLD_LOCAL: the module's symbols stay its own and never bind the executable's or a later module's references.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(last_loader_message("the module could not be loaded"));
  return SharedModule(handle);
}

Result<void*> SharedModule::symbol(const std::string& name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  if (address == nullptr) return fail(last_loader_message("the module has no symbol of that name"));
  return address;
}

}  // namespace ervo::platform
