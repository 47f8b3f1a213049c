#include "os/code_signature.hpp"

namespace ervo::os {

// Authenticode is Windows' own; the programs of other systems carry none that the updater would compare.
Result<CodeSignature> read_code_signature(const std::filesystem::path&) { return CodeSignature{}; }

}  // namespace ervo::os
