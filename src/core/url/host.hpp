// Hosts of the URL Standard: the host parser and the host serializer, with IPv4, IPv6, opaque hosts and domains.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/error.hpp"

namespace ervo::url {

using Ipv4Address = std::uint32_t;
using Ipv6Address = std::array<std::uint16_t, 8>;

// Host parser. `input` is UTF-8. `is_opaque` is true for URLs whose scheme is not special. The result is the host
// serialized (IPv6 in brackets), which is all the URL record keeps. Any thread.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII, with beStrict false. Any thread.
Result<std::string> domain_to_ascii(std::string_view domain);

// IPv4 parser, for a domain that ends in a number.
Result<Ipv4Address> parse_ipv4(std::string_view input);

// IPv6 parser, for the text between the brackets.
Result<Ipv6Address> parse_ipv6(std::string_view input);

// The host serializer's IPv4 and IPv6 forms (IPv6 without brackets).
std::string serialize_ipv4(Ipv4Address address);
std::string serialize_ipv6(const Ipv6Address& address);

// True for the code points (ASCII only) that no host may contain.
bool is_forbidden_host_code_point(char c);
bool is_forbidden_domain_code_point(char c);

}  // namespace ervo::url
