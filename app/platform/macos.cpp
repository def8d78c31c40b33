// macOS: links open with `open`, the administrator prompt is `osascript` (see
// applescript.h), and the rule file belongs to group wheel. Compiled only on Apple.
#include <libproc.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <malloc/malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/sysctl.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "app/platform/applescript.h"
#include "app/platform/platform.h"

namespace qorl::platform {

std::string own_executable() {
  // _NSGetExecutablePath gives the path the program was started by, which may hold
  // "./", ".." or symbolic links (dyld(3)); realpath makes it the file's own path.
  char raw[PATH_MAX];
  uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) throw std::runtime_error("executable path too long");
  char resolved[PATH_MAX];
  if (!::realpath(raw, resolved))
    throw std::system_error(errno, std::generic_category(), std::string("realpath ") + raw);
  return resolved;
}

const char* open_command() { return "open"; }

std::vector<std::string> admin_argv(const std::string& shell_command) {
  return osascript_admin_argv(shell_command);
}

// macOS has no group root; sudoers files and /private/etc belong to root:wheel.
const char* sudoers_group() { return "wheel"; }

// The app in /Applications belongs to the user who dragged it there; root's copy
// lives where only administrators' installers write.
const char* root_copy_dir() { return "/Library/Application Support/Qorl"; }

const char* root_run_dir() { return "/var/run/qorl"; }

std::optional<std::string> executable_of(int pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (::proc_pidpath(pid, path, sizeof path) <= 0) return std::nullopt;
  char resolved[PATH_MAX];
  if (!::realpath(path, resolved)) return std::string(path);
  return std::string(resolved);
}

std::vector<std::string> tool_dirs(const std::string& home) {
  // A program opened from Finder or the Dock gets launchd's PATH,
  // /usr/bin:/bin:/usr/sbin:/sbin. Homebrew installs commands to /opt/homebrew/bin
  // on Apple silicon and /usr/local/bin on Intel; pipx and `pip install --user`
  // to ~/.local/bin.
  return {"/opt/homebrew/bin", "/usr/local/bin", home + "/.local/bin"};
}

void release_free_heap() { ::malloc_zone_pressure_relief(nullptr, 0); }

rlim_t descriptor_ceiling() {
  int most = 0;
  size_t size = sizeof most;
  if (::sysctlbyname("kern.maxfilesperproc", &most, &size, nullptr, 0) == 0 && most > 0)
    return static_cast<rlim_t>(most);
  return OPEN_MAX;
}

}  // namespace qorl::platform
