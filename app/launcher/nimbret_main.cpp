// The `nimbret` program: the engine's command line (engine/cli). Its `app` command
// serves the map page through `nimbret-app` beside it, which holds the HTTP service;
// keeping the service (and its HTTP and TLS libraries) out of this program keeps every
// other command's start-up close to that of an empty process. Finding that program
// beside this one's own file is the platform layer's job, so this main sits in app/.
// Started through the checkout's `./nimbret`, a link to it, it puts the checkout's
// private environment of the device toolkit first on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/launcher/checkout.h"
#include "app/platform/layout.h"
#include "app/platform/platform.h"
#include "app/service/location_session.h"
#include "engine/cli.h"
#include "engine/os_error.h"
#include "engine/paths.h"
#include "engine/process.h"

namespace {

// Runs the service in this same process (same id, group and terminal), from the
// program beside this one's own file (also when started through a symbolic link).
int cmd_app() {
  const std::string exe = qorl::platform::own_executable();
  const std::string app = nimbret::parent_of(exe) + "/nimbret-app";
  char* argv[] = {const_cast<char*>(app.c_str()), nullptr};
  execv(app.c_str(), argv);
  throw std::runtime_error("cannot start " + app + ": " + nimbret::error_text(errno));
}

// Whether argv0 names a symbolic link: the checkout's ./nimbret, or a link to it. A
// bare name is looked up on PATH, as the shell that started us did.
bool started_through_link(const char* argv0) {
  if (argv0 == nullptr || *argv0 == '\0') return false;
  struct stat info {};
  if (std::strchr(argv0, '/') != nullptr)
    return ::lstat(argv0, &info) == 0 && S_ISLNK(info.st_mode);
  const auto found = nimbret::find_on_path(argv0);
  return found && ::lstat(found->c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Started through the checkout's ./nimbret (a link to this build tree's program), the
// checkout's .venv/bin goes first on PATH, where the device toolkit is installed. The
// build tree's program run by its own path (as the tests and the demo run it) and an
// installed program keep PATH as they find it.
void use_checkout_environment(const char* argv0) {
  if (!started_through_link(argv0)) return;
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
  use_checkout_environment(argc > 0 ? argv[0] : nullptr);
  std::string served;
  try {
    served = qorl::platform::served_tree(qorl::platform::own_executable());
  } catch (const std::runtime_error&) {
    // nothing tells where this program lies: points are held through the command line
  }
  qorl::use_location_session(served);
  try {
    return nimbret::run_cli(std::vector<std::string>(argv + 1, argv + argc), cmd_app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbret: %s\n", e.what());
    return 1;
  }
}
