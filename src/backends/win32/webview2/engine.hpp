// Reaching the WebView2 engine: the loader DLL shipped beside the executable, and the environment it creates.
//
// Why the loader DLL: it is the SDK's documented way to find the installed runtime (Evergreen or fixed version, the
// per-user and per-machine installs, the release channels, the WEBVIEW2_* environment overrides and policies), and
// it follows changes in how runtimes are installed without a new release of ours. Finding the runtime ourselves
// would mean reading the installer's registry keys and calling an undocumented entry of the runtime's DLL. The DLL
// is loaded at run time rather than imported, so that a missing or damaged DLL ends the start with one clear line
// and status 101 instead of a system dialog before the entry routine runs, and it is looked up only in the
// executable's folder, so a planted copy elsewhere on the search path is never loaded.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "WebView2.h"
#include "backends/win32/webview2/com_ptr.hpp"
#include "os/error.hpp"

namespace ervo::backends::win32::webview2 {

// CreateCoreWebView2EnvironmentWithOptions as exported by WebView2Loader.dll (or a test's recorded engine).
using CreateEnvironmentFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

inline constexpr wchar_t kLoaderFileName[] = L"WebView2Loader.dll";

// The loader DLL, loaded from the executable's folder and kept until this object goes.
class EngineLoader {
 public:
  // UI thread.
  static Result<EngineLoader> load();

  EngineLoader(EngineLoader&& other) noexcept;
  EngineLoader& operator=(EngineLoader&&) = delete;
  ~EngineLoader();

  CreateEnvironmentFunction create_environment() const { return create_environment_; }

 private:
  EngineLoader(HMODULE module, CreateEnvironmentFunction create) : module_(module), create_environment_(create) {}
  HMODULE module_;
  CreateEnvironmentFunction create_environment_;
};

using EnvironmentCallback = std::function<void(Result<ComPtr<ICoreWebView2Environment>>)>;

// Starts creating the environment with the user data folder `user_data_folder` and the options of
// environment_options.hpp; `done` gets the environment or an error that says the runtime is missing. `done` runs
// exactly once, on the UI thread, possibly before this returns. UI thread, inside a COM single-threaded apartment.
void create_environment(CreateEnvironmentFunction create, const std::wstring& user_data_folder,
                        EnvironmentCallback done);

// The error text for a failed environment creation.
std::string missing_runtime_message(HRESULT result);

}  // namespace ervo::backends::win32::webview2
