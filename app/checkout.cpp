#include "app/checkout.h"

#include <sys/stat.h>

namespace qorl::checkout {

bool runs_from_build_tree(const std::string& exe) {
  const size_t slash = exe.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : exe.substr(0, slash);
  struct stat here{}, build{};
  return ::stat(dir.c_str(), &here) == 0 && ::stat(QORL_BUILD_BIN_DIR, &build) == 0 &&
         here.st_dev == build.st_dev && here.st_ino == build.st_ino;
}

std::string root() { return QORL_SOURCE_DIR; }

std::string venv_bin() { return root() + "/.venv/bin"; }

std::string path_with_venv(const char* path) {
  if (path == nullptr || *path == '\0') return venv_bin();
  return venv_bin() + ":" + path;
}

}  // namespace qorl::checkout
