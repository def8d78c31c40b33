// Linux: links open with xdg-open, the administrator prompt is polkit's pkexec, and
// the rule file belongs to group root.
#include <limits.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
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

// A source build's prefix (/usr/local) keeps programs that are not commands here.
const char* root_copy_dir() { return "/usr/local/libexec/qorl"; }

const char* root_run_dir() { return "/run/qorl"; }

std::optional<std::string> executable_of(int pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return std::nullopt;
  std::string path(target, static_cast<size_t>(n));
  // A program replaced since it started (an update of the copy) still counts as
  // the file at its path.
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::vector<std::string> tool_dirs(const std::string& home) {
  // pipx and `pip install --user` put commands in ~/.local/bin, which only a login
  // shell's profile adds to PATH.
  return {"/usr/local/bin", home + "/.local/bin"};
}

rlim_t descriptor_ceiling() { return RLIM_INFINITY; }

void release_free_heap() {
  // glibc keeps freed memory below the top of each arena until asked; other C
  // libraries give it back as they go.
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace qorl::platform
