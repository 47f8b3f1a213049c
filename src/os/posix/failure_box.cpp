/*
 * Standard error counts as always seen here, so the failure box shows nothing.
 */
#include "os/failure_box.hpp"

namespace ervo::os {

bool standard_error_is_seen() { return true; }

void show_failure_box(std::string_view, std::string_view) {}

}  // namespace ervo::os
