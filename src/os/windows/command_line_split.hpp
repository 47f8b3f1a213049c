// Splitting of a Windows parameter string into arguments, as a program built with the Microsoft C runtime (and
// CommandLineToArgvW for everything after the program name) receives them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ervo::windows {

// Arguments are separated by spaces and tabs outside double quotes; double quotes group and are removed; inside a
// quoted span "" is one literal quote; 2n backslashes before a quote give n backslashes and the quote groups, 2n+1
// give n backslashes and a literal quote; other backslashes are literal; an unclosed quote runs to the end.
// Any thread.
std::vector<std::string> split_windows_parameters(std::string_view parameters);

}  // namespace ervo::windows
