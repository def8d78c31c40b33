// `nimbret app`: the map page and its JSON API on 127.0.0.1:8777. The `nimbret`
// command line hands its `app` command over to this program.
#include <cstdio>
#include <exception>

#include "app/service/server.h"
#include "engine/cli.h"

int main() {
  nimbret::install_interrupt_handler();  // Ctrl+C ends the command with 130
  try {
    return qorl::cmd_app();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbret: %s\n", e.what());
    return 1;
  }
}
