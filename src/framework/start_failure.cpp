/*
 * Writes the report to standard error first, then opens the blocking message box only when that
 * output reaches nobody.
 */
#include "framework/start_failure.hpp"

#include "core/stdio_lines.hpp"
#include "os/failure_box.hpp"

namespace ervo::framework {

void report_start_failure(std::string_view product_name, std::string_view report) {
  stdio::write_stderr_line(report);
  if (!os::standard_error_is_seen()) os::show_failure_box(product_name, report);
}

}  // namespace ervo::framework
