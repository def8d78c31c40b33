// The web-view window with the page's script bridge: WebKitGTK on Linux
// (linux_window.cpp), WKWebView on macOS (macos_window.mm), or none in a build
// without a window toolkit (no_window.cpp).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace qorl::platform {

// One call from the page: the method's name and its JSON argument array. Runs on a
// worker thread; its boolean goes back to the page as the resolved promise.
using BridgeCall = std::function<bool(const std::string& method, const nlohmann::json& args)>;

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 0, height = 0;          // initial size
  int min_width = 0, min_height = 0;  // it never gets smaller
  std::string notice;                 // shown in a dialog over the window; empty: none
};

struct WindowHooks {
  BridgeCall call;
  std::function<void(void*)> opened;  // gets the native window once it exists
  // The program's final stop, for an end that does not come back out of run_window:
  // macOS's Quit (menu, Dock, log-out, terminate:) ends the process from inside the
  // window loop. Runs once, off the main thread, after bridge calls still running
  // have finished. Closing the window returns from run_window instead.
  std::function<void()> quitting;
};

// Shows the window on look.url and runs the window loop on the calling (main) thread
// until the window is closed. Bridge calls still running at the close are waited
// for before it returns. Throws std::runtime_error when the window system cannot
// start.
void run_window(const WindowOptions& look, const WindowHooks& hooks);

}  // namespace qorl::platform
