// The update as the update module runs it: the updater made from the plain values the executable handed over, then
// check, download, signature check and installer hand-off.
#pragma once

#include "update/module/update_module_abi.hpp"

namespace ervo::update {

// Runs the update on the calling thread. Returns when no update was offered or after reporting the failure that
// ended it through `host.report_failure`; after a successful hand-off to the installer it does not return (the
// host's exit ended the process). Never throws. Update worker thread.
void run_update_from_host(const ErvoUpdateHost& host);

}  // namespace ervo::update
