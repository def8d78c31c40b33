// The `nimbret` program: the engine's command line. Its `app` command serves the
// map page through `nimbret-app` beside it, which holds the HTTP service; keeping
// the service (and its HTTP and TLS libraries) out of this program keeps every
// other command's start-up close to that of an empty process.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "engine/cli.h"

namespace {

std::string own_directory() {
  char path[PATH_MAX] = {};
#ifdef __APPLE__
  uint32_t size = sizeof path;
  if (_NSGetExecutablePath(path, &size) != 0) return ".";
  char resolved[PATH_MAX];
  if (realpath(path, resolved)) std::strcpy(path, resolved);
#else
  if (readlink("/proc/self/exe", path, sizeof path - 1) < 0) return ".";
#endif
  std::string p(path);
  return p.substr(0, p.rfind('/'));
}

// Runs the service in this same process (same id, group and terminal).
int cmd_app() {
  const std::string app = own_directory() + "/nimbret-app";
  char* argv[] = {const_cast<char*>(app.c_str()), nullptr};
  execv(app.c_str(), argv);
  throw std::runtime_error("cannot start " + app + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return nimbret::run_cli(std::vector<std::string>(argv + 1, argv + argc), cmd_app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbret: %s\n", e.what());
    return 1;
  }
}
