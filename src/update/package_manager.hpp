// Installations that the system's package manager updates: the shell leaves their updates to it.
#pragma once

#include <string_view>

namespace ervo::update {

// Whether a shell packaged as `bundle_type` (its build settings' installer kind) is updated by the system's package
// manager: the Debian package ("deb"), which apt updates from the maker's repository and whose root-owned files the
// user's own installer could not replace. Such a shell makes no self-update at all (no check, no line). Any thread.
bool updated_by_package_manager(std::string_view bundle_type);

}  // namespace ervo::update
