/*
 * Builds each trace line as a tag plus its text in a format function, which the matching write
 * function hands to the output queue.
 */
#include "commands/bench_trace.hpp"

#include "core/text.hpp"
#include "core/trace_writer.hpp"

namespace ervo::commands {

namespace {
constexpr std::string_view kTag = "[bench] ";
}

std::string format_launch_line(std::string_view start_url_text) {
  std::string line(kTag);
  line.append(R"({"phase":"launch","url":)");
  // Quotes and escapes come from json_quote, hence none in the literal around it.
  line.append(text::json_quote(start_url_text));
  line.push_back('}');
  return line;
}

std::string format_page_load_line(Milliseconds process_ms) {
  std::string line(kTag);
  line.append(R"({"phase":"page_load","processMs":)");
  line.append(to_decimal(process_ms));
  line.push_back('}');
  return line;
}

std::string format_report_line(std::string_view data) {
  std::string line(kTag);
  line.append(data);
  return line;
}

void write_launch_line(std::string_view start_url_text) {
  trace::write_stdout_line(format_launch_line(start_url_text));
}

void write_page_load_line(Instant start) {
  // The clock is read before the line is formatted and queued, so neither adds to the measured
  // time.
  trace::write_stdout_line(format_page_load_line(milliseconds_between(start, Instant::now())));
}

void write_report_line(std::string_view data) { trace::write_stdout_line(format_report_line(data)); }

}  // namespace ervo::commands
