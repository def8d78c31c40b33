// The service as the integration tests run it: on 127.0.0.1 and the port given as
// the first argument (default: any free one), printing the bound port on a line of
// its own once it is bound, until SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>

#include "app/service/server.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  return qorl::serve("127.0.0.1", port, /*handle_signals=*/true, [](int bound) {
    std::printf("%d\n", bound);
    std::fflush(stdout);
  });
}
