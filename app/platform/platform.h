// What the launcher needs from the operating system and differs between Linux and
// macOS: the web-view window with its script bridge, opening links, the
// administrator prompt and the sudoers group. One implementation per system.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qorl::platform {

// One call from the page: the method's name and its JSON argument array. Runs on a
// worker thread; its boolean goes back to the page as the resolved promise.
using BridgeCall = std::function<bool(const std::string& method, const nlohmann::json& args)>;

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 0, height = 0;          // initial size
  int min_width = 0, min_height = 0;  // it never gets smaller
};

// Shows the window on look.url and runs the window loop on the calling (main) thread
// until the window is closed; on_open gets the native window once it exists. Bridge
// calls still running at the close are waited for before it returns. Throws
// std::runtime_error when the window system cannot start.
void run_window(const WindowOptions& look, const BridgeCall& call,
                const std::function<void(void*)>& on_open);

// Asks the system to open url in the default browser. Failures are ignored.
void open_link(const std::string& url);

// The command that runs shell_command as root after the system's authorisation
// dialog; its exit status is 0 only when the user approved and the command succeeded.
std::vector<std::string> admin_argv(const std::string& shell_command);

// The group that owns the rule file ("root" on Linux, "wheel" on macOS).
const char* sudoers_group();

// The system's opener of links ("xdg-open" on Linux, "open" on macOS).
const char* open_command();

// The absolute path of the running executable.
std::string own_executable();

}  // namespace qorl::platform
