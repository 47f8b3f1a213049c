// What the update flow gets from the shell: plain values (texts, numbers) and the shell's own functions for everything
// that must stay single in the process: the standard-stream lines with their locks, and the application's clean-up
// and exit.
//
// On Linux the flow runs in the update helper, a program of its own beside the shell, so that none of the HTTPS,
// signature and ZIP libraries is loaded, relocated or kept in memory by the shell (helper/run_in_helper.hpp carries
// the table across); on Windows it is linked into the shell and called directly.
#pragma once

#include <cstddef>
#include <string_view>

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
  // The application's identifier (names the shell's own folders).
  ErvoUpdateText identifier;
  // The running version, as SemVer text.
  ErvoUpdateText current_version;
  // The installer kind the executable was packaged for (its build settings' bundle type); may be empty.
  ErvoUpdateText bundle_type;
  // The shell's executable, as a UTF-8 path.
  ErvoUpdateText executable_path;

  // Passed back to the functions that take it.
  void* context;
  // The executable's whole-line writers (one process-wide lock per stream). Any thread.
  void (*write_stdout_line)(ErvoUpdateText line);
  void (*write_stderr_line)(ErvoUpdateText line);
  // The framework's clean-up before exit; then the framework's exit, which does not return.
  void (*cleanup_before_exit)(void* context);
  void (*exit_process)(void* context, int status);
  // Receives the message of the failure that ended the update; not called when no update was offered.
  void (*report_failure)(void* context, ErvoUpdateText message);
  // Receives a line that does not end the update (an earlier installer that ended without installing); at most
  // kMaxNotices of them are taken.
  void (*report_notice)(void* context, ErvoUpdateText message);
  // 1 when no other shell of this installation runs (from then on, shells that start do not update), 0 when one
  // does; asked just before the clean-up.
  int (*alone)(void* context);
};

namespace ervo::update {

// The most lines that do not end the update one run writes.
inline constexpr int kMaxNotices = 4;

// A table text as a view, and a view as a table text (it borrows the viewed characters).
inline std::string_view view_of(ErvoUpdateText text) { return std::string_view(text.data, text.size); }
inline ErvoUpdateText text_of(std::string_view text) { return ErvoUpdateText{text.data(), text.size()}; }

}  // namespace ervo::update
