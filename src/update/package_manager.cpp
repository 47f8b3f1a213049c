/*
 * Matches the bundle type exactly and case-sensitively; an empty one keeps self-updating.
 */
#include "update/package_manager.hpp"

namespace ervo::update {

bool updated_by_package_manager(std::string_view bundle_type) { return bundle_type == "deb"; }

}  // namespace ervo::update
