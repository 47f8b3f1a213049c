// The "[bench] " trace lines on standard output: launch, page load and page reports.
#pragma once

#include <string>
#include <string_view>

#include "core/start_instant.hpp"

namespace ervo::commands {

// `[bench] {"phase":"launch","url":<start URL text as a JSON string>}`, without the line feed.
std::string format_launch_line(std::string_view start_url_text);

// `[bench] {"phase":"page_load","processMs":<whole milliseconds>}`, without the line feed.
std::string format_page_load_line(Milliseconds process_ms);

// `[bench] ` followed by `data` exactly as given, without the line feed.
std::string format_report_line(std::string_view data);

// Writers: one whole line each on standard output, through the trace queue (core/trace_writer.hpp): they never wait
// for the stream. Main thread in this program, but safe from any thread.
void write_launch_line(std::string_view start_url_text);
// Measures processMs from `start` at the moment of the call.
void write_page_load_line(Instant start);
void write_report_line(std::string_view data);

}  // namespace ervo::commands
