// The development server runner: serves the HTTP service on 127.0.0.1 and the port
// QORL_PORT gives (8790 when absent) until SIGTERM or SIGINT. The launcher starts it
// from the build tree; its command line contains "run_server" so stale runners can
// be found by name. With the one argument "qorl-stop" it stops the server that runs
// as root from this same program instead (root_server.h).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/launcher/port.h"
#include "app/platform/platform.h"
#include "app/service/root_server.h"
#include "app/service/server.h"

int main(int argc, char** argv) {
  int port = 0;
  try {
    port = qorl::parse_port(std::getenv("QORL_PORT"));
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "run_server: %s\n", e.what());
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) == qorl::STOP_MARK)
    return qorl::stop_root_server(qorl::platform::root_run_dir(), port);
  return qorl::serve("127.0.0.1", port, /*handle_signals=*/true);
}
