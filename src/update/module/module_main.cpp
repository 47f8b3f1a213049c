// The update module's exported entry, and its standard-stream lines.
//
// The module carries its own copy of the core's code, but the process must keep one lock per standard stream, or
// an update line could interleave with a trace line written by the window at the same moment. So the module has no
// stream writers of its own: the core's line writers are defined here, forwarding to the executable's, and the
// linker then never takes the core's own stream code into the module.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "core/stdio_lines.hpp"
#include "update/module/run_from_host.hpp"
#include "update/module/update_module_abi.hpp"

namespace {

using LineWriter = void (*)(ErvoUpdateText);

// Set before any module code runs. The writers themselves are kept, not the table, which lives only for one call
// while a thread started by the module could still write.
std::atomic<LineWriter> g_stdout_writer{nullptr};
std::atomic<LineWriter> g_stderr_writer{nullptr};

void forward(const std::atomic<LineWriter>& writer, std::string_view text) {
  if (const LineWriter write = writer.load(std::memory_order_acquire)) write(ErvoUpdateText{text.data(), text.size()});
}

}  // namespace

namespace ervo::stdio {

// The executable prepared both streams before it started the update worker.
void prepare_standard_streams() {}

void write_stdout_line(std::string_view text) { forward(g_stdout_writer, text); }

void write_stderr_line(std::string_view text) { forward(g_stderr_writer, text); }

// The C and C++ streams are the shared C and C++ libraries' own, the same objects as the executable's.
void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace ervo::stdio

extern "C" __attribute__((visibility("default"))) void ERVO_UPDATE_MODULE_ENTRY(const ErvoUpdateHost* host) {
  g_stdout_writer.store(host->write_stdout_line, std::memory_order_release);
  g_stderr_writer.store(host->write_stderr_line, std::memory_order_release);
  ervo::update::run_update_from_host(*host);
}
