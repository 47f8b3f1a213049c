/*
 * Builds the failure page as a single string, passing the message through the escaper before it
 * enters the markup.
 */
#include "framework/shell_pages.hpp"

namespace ervo::framework {
namespace {

// The input is walked once, so the ampersand of an escape is never escaped again: a<b becomes
// a&lt;b. Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string failure_page(std::string_view message) {
  return "<!doctype html><meta charset=\"utf-8\"><title>ERVO Studio</title>"
         "<body style=\"background:#07070b;color:#eee;font:16px system-ui;display:grid;place-items:center;"
         "height:100vh;margin:0\"><p>" +
         html_escape(message) + "</p></body>";
}

}  // namespace ervo::framework
