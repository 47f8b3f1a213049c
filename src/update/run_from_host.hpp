// The update as the flow runs it from the shell's values: the updater made from them, then check, download, signature
// check and installer hand-off.
#pragma once

#include "update/helper/update_host.hpp"

namespace ervo::update {

// Runs the update on the calling thread. Returns when no update was offered or after reporting the failure that
// ended it through `host.report_failure`; after a successful hand-off to the installer it does not return (the
// host's exit ended the process). Never throws. Update worker thread.
void run_update_from_host(const ErvoUpdateHost& host);

}  // namespace ervo::update
