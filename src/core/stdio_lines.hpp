// Whole-line writers for the process's standard output and standard error.
//
// Every call writes one complete line (the text, then a single line feed) under a process-wide lock of that stream,
// so lines from different threads never interleave. Nothing is buffered in the process: the line reaches the stream
// with one write, whatever the stream is (terminal, file or pipe). A stream that is closed, a reader that went away
// (SIGPIPE is ignored for the whole process on Linux) or any other write error drops the line silently. Any thread.
#pragma once

#include <string_view>

namespace ervo::stdio {

// Makes the two streams safe to write before anything else runs (os::prepare_standard_streams: on Linux,
// SIGPIPE ignored and /dev/null on a closed descriptor 0, 1 or 2). Idempotent; the writers below call it themselves
// on first use. Any thread.
void prepare_standard_streams();

// Writes `text` and a line feed to standard output as one line. `text` may itself hold line feeds. Any thread.
void write_stdout_line(std::string_view text);

// Writes `text` and a line feed to standard error as one line. Any thread.
void write_stderr_line(std::string_view text);

// Flushes the C and C++ standard streams, for code that wrote through them; the writers above never buffer.
// Any thread.
void flush_standard_streams();

}  // namespace ervo::stdio
