#include "app/platform/applescript.h"

namespace qorl::platform {

std::string applescript_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out + "\"";
}

std::vector<std::string> osascript_admin_argv(const std::string& shell_command) {
  // `do shell script` runs the text with /bin/sh; "with administrator privileges"
  // makes it ask through the system's dialog and run as root. A cancelled dialog
  // ends osascript with a non-zero status (error -128).
  return {
      "osascript", "-e",
      "do shell script " + applescript_string(shell_command) + " with administrator privileges"};
}

}  // namespace qorl::platform
