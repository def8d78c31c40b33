/*
 * Tells whether an executable runs from this checkout's build tree and puts the checkout's
 * environment first on PATH. The two-argument build_bin_of decides; the one-argument form and
 * runs_from_build_tree rest on it, with the directory fixed at compile time.
 */
#include "app/launcher/checkout.h"

#include <sys/stat.h>

#include "app/platform/layout.h"
#include "engine/paths.h"

namespace qorl::checkout {

namespace {

// A path that stat cannot reach compares as different, so two missing directories never match.
// Checking one side's type is enough, since equal device and inode mean the same directory.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string build_bin_of(const std::string& exe, const std::string& build_bin) {
  const std::string dir = nimbret::parent_of(exe);
  if (same_directory(dir, build_bin)) return dir;
  const auto bundle = platform::bundle_of(exe);
  if (!bundle) return "";
  const std::string above = nimbret::parent_of(*bundle);
  return same_directory(above, build_bin) ? above : "";
}

std::string build_bin_of(const std::string& exe) { return build_bin_of(exe, QORL_BUILD_BIN_DIR); }

bool runs_from_build_tree(const std::string& exe) { return !build_bin_of(exe).empty(); }

std::string root() { return QORL_SOURCE_DIR; }

std::string venv_bin(const std::string& tree) { return tree + "/.venv/bin"; }

std::string path_with_venv(const char* path, const std::string& tree) {
  if (path == nullptr || *path == '\0') return venv_bin(tree);
  return venv_bin(tree) + ":" + path;
}

}  // namespace qorl::checkout
