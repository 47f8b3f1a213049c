// The report of a failed start (exit status 101): one line on standard error, as always; when standard error reaches
// nobody (a windowed start from the desktop), the same report also in a message box titled with the product name,
// so that the user learns why nothing opened. With standard error redirected nothing waits for a click.
#pragma once

#include <string_view>

namespace ervo::framework {

// Writes `report` to standard error and, when nobody can see that, shows it in a message box titled `product_name`
// until the user closes it. Does not end the process. Main thread.
void report_start_failure(std::string_view product_name, std::string_view report);

}  // namespace ervo::framework
