/*
 * Tells whether an executable runs from the build tree and gives paths inside the source tree.
 * Both base directories are fixed at compile time by macros.
 */
#include "app/checkout.h"

#include <sys/stat.h>

#include "app/platform/layout.h"

namespace qorl::checkout {

namespace {

// "/a/b" gives "/a", "/a" gives "/", and a bare "a" gives ".".
std::string dirname_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Comparing device and inode makes symbolic links and different spellings of one directory match;
// a path that does not exist matches nothing.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string build_bin_of(const std::string& exe, const std::string& build_bin) {
  const std::string dir = dirname_of(exe);
  if (same_directory(dir, build_bin)) return dir;
  // An executable inside a bundle sits deeper, so the directory holding the bundle is compared
  // instead.
  const auto bundle = platform::bundle_of(exe);
  if (!bundle) return "";
  const std::string above = dirname_of(*bundle);
  return same_directory(above, build_bin) ? above : "";
}

std::string build_bin_of(const std::string& exe) { return build_bin_of(exe, QORL_BUILD_BIN_DIR); }

bool runs_from_build_tree(const std::string& exe) { return !build_bin_of(exe).empty(); }

std::string root() { return QORL_SOURCE_DIR; }

std::string venv_bin() { return root() + "/.venv/bin"; }

std::string path_with_venv(const char* path) {
  // An empty PATH must not leave a trailing colon, because an empty entry means the current
  // directory.
  if (path == nullptr || *path == '\0') return venv_bin();
  return venv_bin() + ":" + path;
}

}  // namespace qorl::checkout
