// Joins text pieces into one string with a single allocation.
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
