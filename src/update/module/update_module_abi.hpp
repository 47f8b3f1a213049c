// The boundary between the executable and the update module (the check, download, signature check and installer
// hand-off, with the HTTPS, signature and ZIP libraries that only they need).
//
// On Linux the update module is a shared object beside the executable that the update worker loads when it starts,
// so that none of those libraries is loaded, relocated or mapped while the window starts. On Windows it is linked
// into the executable and called directly. Either way the two sides meet only through the plain C table below: the
// module gets values (texts, numbers) and the executable's own functions for everything that must stay single in
// the process: the standard-stream lines with their locks, and the application's clean-up and exit.
#pragma once

#include <cstddef>

extern "C" {

// A text that the caller owns for the duration of the call; not nul-terminated.
struct ErvoUpdateText {
  const char* data;
  std::size_t size;
};

struct ErvoUpdateHeader {
  ErvoUpdateText name;
  ErvoUpdateText value;
};

struct ErvoUpdateHost {
  // The `updater` settings of the configuration, as JSON text.
  ErvoUpdateText settings_json;
  // Extra request headers the self-updater was registered with.
  const ErvoUpdateHeader* extra_headers;
  std::size_t extra_header_count;
  // The process's command-line arguments, the program path first.
  const ErvoUpdateText* arguments;
  std::size_t argument_count;
  ErvoUpdateText package_name;
  // The running version, as SemVer text.
  ErvoUpdateText current_version;
  // The installer kind the executable was packaged for (its build settings' bundle type); may be empty.
  ErvoUpdateText bundle_type;

  // Passed back to the four functions that take it.
  void* context;
  // The executable's whole-line writers (one process-wide lock per stream). Any thread.
  void (*write_stdout_line)(ErvoUpdateText line);
  void (*write_stderr_line)(ErvoUpdateText line);
  // The framework's clean-up before exit; then the framework's exit, which does not return.
  void (*cleanup_before_exit)(void* context);
  void (*exit_process)(void* context, int status);
  // Receives the message of the failure that ended the update; not called when no update was offered.
  void (*report_failure)(void* context, ErvoUpdateText message);
};

// Runs the whole update (obtain the updater, check, download, verify, install) on the calling thread and returns
// when it ended without an installer hand-off. Update worker thread.
using ErvoUpdateRun = void (*)(const ErvoUpdateHost* host);

// The module's one exported symbol, of type ErvoUpdateRun. Its name carries the layout version of ErvoUpdateHost:
// a module of another layout does not have it and fails to load instead of misreading the table.
#define ERVO_UPDATE_MODULE_ENTRY ervo_update_module_run_v2

void ERVO_UPDATE_MODULE_ENTRY(const ErvoUpdateHost* host);

}  // extern "C"

// The entry's name as the loader looks it up.
#define ERVO_UPDATE_STRINGIFY_NAME(name) #name
#define ERVO_UPDATE_STRINGIFY(name) ERVO_UPDATE_STRINGIFY_NAME(name)
inline constexpr char kUpdateModuleEntryName[] = ERVO_UPDATE_STRINGIFY(ERVO_UPDATE_MODULE_ENTRY);
