// Display texts of the URL parser's failures. Every failure of the parser carries exactly one of them.
#pragma once

#include <string_view>

namespace ervo::url::errors {

inline constexpr std::string_view empty_host = "empty host";
inline constexpr std::string_view invalid_idn = "invalid international domain name";
inline constexpr std::string_view invalid_port = "invalid port number";
inline constexpr std::string_view invalid_ipv4 = "invalid IPv4 address";
inline constexpr std::string_view invalid_ipv6 = "invalid IPv6 address";
inline constexpr std::string_view invalid_domain_character = "invalid domain character";
inline constexpr std::string_view relative_without_base = "relative URL without a base";
inline constexpr std::string_view relative_with_opaque_base = "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view no_host_to_set = "a cannot-be-a-base URL doesn\u2019t have a host to set";
inline constexpr std::string_view too_long = "URLs more than 4 GB are not supported";

}  // namespace ervo::url::errors
