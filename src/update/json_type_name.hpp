// How the updater's error texts name the type of a JSON value that was not what a field needs.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace ervo::update {

// "null", "a boolean", "a number", "a string", "an array", "an object", "binary data" or "nothing" (a discarded
// value). nlohmann::json and nlohmann::ordered_json share this value_t, so one function serves both.
inline std::string json_type_name(nlohmann::json::value_t type) {
  using value_t = nlohmann::json::value_t;
  switch (type) {
    case value_t::null:
      return "null";
    case value_t::boolean:
      return "a boolean";
    case value_t::string:
      return "a string";
    case value_t::array:
      return "an array";
    case value_t::object:
      return "an object";
    case value_t::binary:
      return "binary data";
    case value_t::discarded:
      return "nothing";
    default:
      return "a number";
  }
}

}  // namespace ervo::update
