#include "core/url/percent_encoding.hpp"

#include <optional>

namespace ervo::url {
namespace {

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

bool in_component_set(unsigned char c) { return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ','; }

bool in_form_urlencoded_set(unsigned char c) {
  return in_component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  switch (set) {
    case EncodeSet::c0_control:
      return in_c0_control_set(byte);
    case EncodeSet::fragment:
      return in_fragment_set(byte);
    case EncodeSet::query:
      return in_query_set(byte);
    case EncodeSet::special_query:
      return in_special_query_set(byte);
    case EncodeSet::path:
      return in_path_set(byte);
    case EncodeSet::userinfo:
      return in_userinfo_set(byte);
    case EncodeSet::component:
      return in_component_set(byte);
    case EncodeSet::form_urlencoded:
      return in_form_urlencoded_set(byte);
  }
  return true;
}

void percent_encode_append(std::string& out, std::string_view input, EncodeSet set) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  for (char ch : input) {
    auto byte = static_cast<unsigned char>(ch);
    if (in_encode_set(byte, set)) {
      out += '%';
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view input, EncodeSet set) {
  std::string out;
  out.reserve(input.size());
  percent_encode_append(out, input, set);
  return out;
}


}  // namespace ervo::url
