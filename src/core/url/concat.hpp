// Joins text pieces into one string. Used instead of chains of operator+ that start with a literal: GCC 12 at -O3
// reports a false -Wrestrict for "literal" + std::string temporaries.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ervo::url {

inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string result;
  result.reserve(size);
  for (std::string_view part : parts) result.append(part);
  return result;
}

}  // namespace ervo::url
