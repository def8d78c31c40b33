// Linux: links open with xdg-open, the administrator prompt is polkit's pkexec, and
// the rule file belongs to group root.
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/platform/platform.h"

namespace qorl::platform {

std::string own_executable() {
  // The kernel's link names the executable's file; realpath also resolves the
  // directories on the way, as the macOS side must.
  char resolved[PATH_MAX];
  if (!::realpath("/proc/self/exe", resolved))
    throw std::system_error(errno, std::generic_category(), "realpath /proc/self/exe");
  return resolved;
}

const char* open_command() { return "xdg-open"; }

std::vector<std::string> admin_argv(const std::string& shell_command) {
  return {"pkexec", "/bin/sh", "-c", shell_command};
}

const char* sudoers_group() { return "root"; }

std::vector<std::string> tool_dirs(const std::string& home) {
  // pipx and `pip install --user` put commands in ~/.local/bin, which only a login
  // shell's profile adds to PATH.
  return {"/usr/local/bin", home + "/.local/bin"};
}

rlim_t descriptor_ceiling() { return RLIM_INFINITY; }

}  // namespace qorl::platform
