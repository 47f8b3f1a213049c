// Builds the configuration on its own worker thread with an 8 MiB stack, as the entry routine asks.
#pragma once

#include "config/configuration.hpp"
#include "os/error.hpp"

namespace ervo::shell {

// Creates the worker thread (named "ervo-gen-config"), builds the configuration there and waits for it without a
// time limit. A thread that cannot be created gives the error "unable to create thread with 8MiB stack: <reason>".
// When the build itself fails, the worker has written its report to standard error and the error says that the
// generated configuration panicked during creation. Main thread.
Result<config::Configuration> build_configuration_on_worker(config::ConfigurationInputs inputs);

}  // namespace ervo::shell
