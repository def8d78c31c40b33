// The `nimbret` program: the engine's command line (engine/cli). Its `app` command
// serves the map page through `nimbret-app` beside it, which holds the HTTP service;
// keeping the service (and its HTTP and TLS libraries) out of this program keeps every
// other command's start-up close to that of an empty process. Finding that program
// beside this one's own file is the platform layer's job, so this main sits in app/.
// Run from the checkout's build tree (the checkout's `./nimbret` is a link to it), it
// puts the checkout's private environment of the device toolkit first on PATH.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/checkout.h"
#include "app/platform/platform.h"
#include "engine/cli.h"
#include "engine/os_error.h"

namespace {

// Runs the service in this same process (same id, group and terminal), from the
// program beside this one's own file (also when started through a symbolic link).
int cmd_app() {
  const std::string exe = qorl::platform::own_executable();
  const std::string app = exe.substr(0, exe.rfind('/')) + "/nimbret-app";
  char* argv[] = {const_cast<char*>(app.c_str()), nullptr};
  execv(app.c_str(), argv);
  throw std::runtime_error("cannot start " + app + ": " + nimbret::error_text(errno));
}

// The checkout's .venv/bin first on PATH when this program is the build tree's.
void use_checkout_environment() {
  std::string exe;
  try {
    exe = qorl::platform::own_executable();
  } catch (const std::runtime_error&) {
    return;  // nothing tells where this program lies: PATH stays as it is
  }
  if (!qorl::checkout::runs_from_build_tree(exe)) return;
  const std::string path = qorl::checkout::path_with_venv(std::getenv("PATH"));
  setenv("PATH", path.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  use_checkout_environment();
  try {
    return nimbret::run_cli(std::vector<std::string>(argv + 1, argv + argc), cmd_app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbret: %s\n", e.what());
    return 1;
  }
}
