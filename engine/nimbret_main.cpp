// The `nimbret` program: the engine's command line, with the map page's service
// behind its `app` command.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/server.h"
#include "engine/cli.h"

int main(int argc, char** argv) {
  try {
    return nimbret::run_cli(std::vector<std::string>(argv + 1, argv + argc), qorl::cmd_app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbret: %s\n", e.what());
    return 1;
  }
}
