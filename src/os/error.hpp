// Errors as values: every fallible operation of the portable side returns a Result.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ervo {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error{std::move(message)}); }

}  // namespace ervo
