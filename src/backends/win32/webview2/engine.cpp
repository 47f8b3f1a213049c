/*
 * Finds the loader DLL's entry function and uses it to request a WebView2 environment
 * asynchronously. `EngineLoader` owns the DLL, so the function pointer it hands out is valid only
 * while some loader still holds the module. `create_environment` wraps the caller's callback in a
 * COM handler and turns both kinds of failure, an immediate one and a reported one, into the same
 * message for the user.
 */
#include "backends/win32/webview2/engine.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include "backends/win32/webview2/com_object.hpp"
#include "backends/win32/webview2/environment_options.hpp"
#include "config/build_settings.hpp"

namespace ervo::backends::win32::webview2 {
namespace {

// The cast gives `%lX` the unsigned type it expects, so a negative HRESULT prints as its bit
// pattern: E_POINTER becomes "0x80004003", ten characters plus the terminator in a buffer of 16.
std::string hex_code(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

}  // namespace

std::string missing_runtime_message(HRESULT result) {
  const std::string& product = config::build_settings().product_name;
  return "the WebView2 Runtime is missing or could not be started (error " + hex_code(result) +
         "). Install the Microsoft Edge WebView2 Runtime (https://developer.microsoft.com/microsoft-edge/webview2/) "
         "or install " +
         product + " again, then start " + product;
}

Result<EngineLoader> EngineLoader::load() {
  // LOAD_LIBRARY_SEARCH_APPLICATION_DIR: only the executable's own folder, never the current directory or PATH.
  HMODULE module = LoadLibraryExW(kLoaderFileName, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (module == nullptr) {
    return fail("WebView2Loader.dll is missing beside the executable (error " + std::to_string(GetLastError()) +
                "); the WebView2 Runtime cannot be reached");
  }
  const FARPROC entry = GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions");
  // No `EngineLoader` owns the module yet, so it has to be freed by hand on this path.
  if (entry == nullptr) {
    FreeLibrary(module);
    return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions; it is damaged or too old");
  }
  return EngineLoader(module, reinterpret_cast<CreateEnvironmentFunction>(reinterpret_cast<void (*)()>(entry)));
}

// Clearing the source's module leaves one owner, so the DLL is freed once although `load` moves
// the loader out through its `Result`.
EngineLoader::EngineLoader(EngineLoader&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)), create_environment_(other.create_environment_) {}

EngineLoader::~EngineLoader() {
  if (module_ != nullptr) FreeLibrary(module_);
}

// `done` can run before this function returns, when `create` fails at once, so callers must be
// ready for that.
void create_environment(CreateEnvironmentFunction create, const std::wstring& user_data_folder,
                        EnvironmentCallback done) {
  // Shared so that exactly one of the two paths below answers: the completion handler, or a failed call.
  auto answer = std::make_shared<EnvironmentCallback>(std::move(done));
  auto handler = make_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [answer](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
        // Taking the callback out before calling it leaves `*answer` empty, so a second answer
        // finds nothing to call and returns S_OK.
        EnvironmentCallback callback = std::exchange(*answer, nullptr);
        if (!callback) return S_OK;
        if (FAILED(result) || environment == nullptr) {
          // A success code with a null environment also counts as a failure, and is reported as
          // E_POINTER.
          callback(fail(missing_runtime_message(FAILED(result) ? result : E_POINTER)));
        } else {
          // The environment is only lent for the duration of the call, so the callback gets a
          // reference of its own.
          callback(ComPtr<ICoreWebView2Environment>::retain(environment));
        }
        return S_OK;
      });
  const auto options = make_environment_options();
  const HRESULT started = create(nullptr, user_data_folder.c_str(), options.get(), handler.get());
  if (FAILED(started)) {
    if (EnvironmentCallback callback = std::exchange(*answer, nullptr))
      callback(fail(missing_runtime_message(started)));
  }
}

}  // namespace ervo::backends::win32::webview2
