// The command line's console lines. Colours are written unconditionally, also when
// standard output is not a terminal. Every line is flushed at once.
#pragma once

#include <string_view>

namespace nimbret {

inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view DIM = "\x1b[2m";
inline constexpr std::string_view BOLD = "\x1b[1m";
inline constexpr std::string_view RESET = "\x1b[0m";

void ok(std::string_view m);    // green ✓, then m
void bad(std::string_view m);   // red ✗, then m
void warn(std::string_view m);  // yellow !, then m
void hint(std::string_view m);  // two spaces, then m dim
void line(std::string_view text);  // text as it is, then a line feed

}  // namespace nimbret
