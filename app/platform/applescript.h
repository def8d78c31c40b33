// macOS's administrator prompt as text: `osascript` running a shell command "with
// administrator privileges", which shows the system's authorisation dialog and runs
// the command through /bin/sh as root once an administrator has approved. Plain
// text rules, built and tested on every system; only macOS runs the result.
#pragma once

#include <string>
#include <vector>

namespace qorl::platform {

// An AppleScript string literal holding s: backslashes doubled first, then each
// double quote behind a backslash, all between double quotes.
std::string applescript_string(const std::string& s);

// osascript -e 'do shell script "<command>" with administrator privileges'.
std::vector<std::string> osascript_admin_argv(const std::string& shell_command);

}  // namespace qorl::platform
