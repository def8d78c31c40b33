// The local HTTP service: the map page, its static files and the JSON API over the
// engine, the account gate and the assistant, on 127.0.0.1 only.
#pragma once

#include <functional>
#include <string>

namespace qorl {

inline constexpr const char* SERVICE_TITLE = "Qorl";

// The served tree beside the running executable (app/platform/layout.h):
// <prefix>/share/qorl/static, or Contents/Resources/static in a macOS bundle.
std::string static_dir();

// Serves the service on host:port (0: any free port) with log level "warning" until
// stop_serving() or, when handle_signals, SIGTERM/SIGINT. on_listening gets the bound
// port once the port is ours, before the first request is accepted. Returns 0 after
// a stop, 130 after SIGINT, 1 when the port cannot be bound (a `bad` line names it).
// With handle_signals a signalled process ends after a short grace even while a
// request still runs. Safe to call on any thread; one at a time handles signals.
int serve(const std::string& host, int port, bool handle_signals,
          const std::function<void(int port)>& on_listening = {});

// Makes every serve() in progress return (also one that is still starting).
void stop_serving();

// `nimbret app`: the greeting lines, then serving on 127.0.0.1:8777 with the page
// opened in a browser once the port is ours. Returns the exit status.
int cmd_app();

}  // namespace qorl
