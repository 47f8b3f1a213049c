// The shell's side of the update helper: runs the update flow in the helper program, carrying the host table across.
#pragma once

#include <filesystem>

#include "update/helper/update_host.hpp"

namespace ervo::update::helper {

// Starts `program` (the update helper), hands it the host's values and serves its requests through the host's
// functions until it is done; a failure to start it or a helper that ends without being done is reported through
// `host.report_failure`. After the helper's hand-off to an installer the host's exit ends the process. Update worker
// thread (the helper ends with this thread).
void run_update_in_helper(const std::filesystem::path& program, const ErvoUpdateHost& host);

}  // namespace ervo::update::helper
