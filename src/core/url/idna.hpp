// UTS 46 processing of domain names, as the URL Standard's "domain to ASCII" runs it. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::url::idna {

// UTS 46 ToASCII of `domain` (UTF-8; ill-formed sequences count as U+FFFD) with CheckHyphens false, CheckBidi true,
// CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing false, VerifyDnsLength false and
// IgnoreInvalidPunycode false. Fails with "invalid international domain name". Empty labels and an empty result
// are no error here.
Result<std::string> to_ascii(std::string_view domain);

}  // namespace ervo::url::idna
