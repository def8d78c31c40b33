// The desktop launcher `qorl`: makes sure a current HTTP service answers on the
// loopback port (a child as root when the passwordless rule allows it, else as the
// user), shows the map page in the window with its script bridge, installs the rule
// once with the user's approval, and stops its server child when the window closes.
// Its inner steps, for tests, are in desktop_internal.h.
#pragma once

#include <string>

namespace qorl::desktop {

// Makes sure some server answers on the launcher's port: the running one, whatever
// it is, or one started as the user (in this process when QORL_INPROC is "1").
// True when a server answers within 40 s.
bool ensure_server();

// The script bridge the page calls. Each method runs on a thread of the window.
class Api {
 public:
  void* window = nullptr;  // the window it belongs to; nothing reads it
  // Opens url in the user's browser; true whatever came of it.
  bool open_url(const std::string& url);
  // Switches the server behind the page to root, installing the passwordless rule
  // after the system's dialog when needed; true when the port answers afterwards.
  bool enable_teleport();
};

// The program: server mode with "qorl-serve" (packaged), else the launcher.
// Returns the exit status.
int main(int argc, char** argv);

}  // namespace qorl::desktop
