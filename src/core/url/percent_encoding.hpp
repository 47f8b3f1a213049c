// Percent-encode sets and percent-encoding of the URL Standard.
#pragma once

#include <string>
#include <string_view>

namespace ervo::url {

// The percent-encode sets of the URL Standard; each one contains the one before it, except that the query sets are
// not contained in the fragment set.
enum class EncodeSet {
  c0_control,
  fragment,
  query,
  special_query,
  path,
  userinfo,
  component,
  form_urlencoded,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// UTF-8 percent-encode: every byte of `input` (already UTF-8) that is in `set` is written as %XX with upper-case hex.
// Any thread.
void percent_encode_append(std::string& out, std::string_view input, EncodeSet set);
std::string percent_encode(std::string_view input, EncodeSet set);

}  // namespace ervo::url
