// The lock that tells a shell whether other shells of its installation run: each running shell holds it shared for
// its whole life, and the one about to hand off to an installer turns it exclusive, which it can only while no other
// holds it. An installer replaces the installation's files, which another running shell keeps in use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/files.hpp"

namespace ervo::update {

// The lock's file name for the installation whose executable is `executable`: "<product>-running-<16 hex digits of
// a hash of the executable's path>.lock". Any thread.
std::string installation_lock_file_name(std::string_view product_name, const std::filesystem::path& executable);

// Takes the installation's lock, shared, in the first of the user's runtime folder, the shell's data folder (of
// `identifier`, made user-only when missing) and the temporary folder where it can be taken (a folder that cannot
// serve, or a lock file that another user owns or others may write, is passed over). Nothing when none serves or
// a shell of the installation is handing off this very moment. Update worker, once per process.
std::optional<os::SharedFileLock> hold_installation(std::string_view identifier, std::string_view product_name,
                                                    const std::filesystem::path& executable);

}  // namespace ervo::update
