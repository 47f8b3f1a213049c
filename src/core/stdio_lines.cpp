#include "core/stdio_lines.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "os/standard_streams.hpp"

namespace ervo::stdio {
namespace {

using os::StandardStream;

std::mutex& stream_lock(StandardStream stream) {
  // Never destroyed: threads may still write while the process exits.
  static std::mutex* const out = new std::mutex;
  static std::mutex* const err = new std::mutex;
  return stream == StandardStream::output ? *out : *err;
}

void write_line(StandardStream stream, std::string_view text) {
  prepare_standard_streams();
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');

  const std::lock_guard guard(stream_lock(stream));
  // A closed stream, gone reader or full disk drops the line: it is a diagnostic.
  os::write_standard_stream(stream, line);
}

}  // namespace

void prepare_standard_streams() { os::prepare_standard_streams(); }

void write_stdout_line(std::string_view text) { write_line(StandardStream::output, text); }

void write_stderr_line(std::string_view text) { write_line(StandardStream::error, text); }

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

}  // namespace ervo::stdio
