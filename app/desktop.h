// The desktop launcher `qorl`: makes sure a current HTTP service answers on the
// loopback port (a child as root when the passwordless rule allows it, else as the
// user), shows the map page in the window with its script bridge, installs the rule
// once with the user's approval, and stops its server child when the window closes.
//
// The names with a leading underscore are the launcher's inner steps; they are
// declared here so that tests can drive each one against real processes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qorl::desktop {

inline constexpr const char* SERVE_MARK = "qorl-serve";

// The launcher's settings, computed once at start in both modes.
struct Settings {
  std::string HERE;     // directory of the launcher's executable
  std::string ROOT;     // the checkout (development) or the install prefix
  std::string USER;     // login name of the user running the program
  std::string SUDOERS;  // the rule file
  std::string HOST;     // 127.0.0.1
  int PORT = 8790;      // QORL_PORT, or 8790
  std::string URL;      // http://HOST:PORT
  bool FROZEN = false;  // packaged layout
  std::string RUNNER;   // HERE/run_server
  std::vector<std::string> SERVER_ARGV;  // what starts a server process
};

// Whether the executable at exe runs as the packaged program (it is not the
// build tree's own executable).
bool is_packaged(const std::string& exe);

// The settings for the launcher at exe in the given layout, reading the
// environment; throws std::invalid_argument for a bad QORL_PORT.
Settings make_settings(const std::string& exe, bool frozen);

// The settings in force. configure() puts them in force: main does it once; tests
// do it for the layout, port and rule file they exercise.
const Settings& settings();
void configure(Settings s);

// Gives QORL_API the packaged program's default when the variable is absent.
void default_api();

// --- server process control ---
bool _server_up();                         // a TCP connect to HOST:PORT succeeds (0.6 s)
std::vector<std::string> _child_env();     // our environment with ROOT/.venv/bin before PATH
bool _wait_up(double timeout = 40);        // the port answers before the time is up
void _wait_down(double timeout = 8);       // waits while the port answers
std::optional<bool> _server_current();     // /api/device: 2xx true, error false, no reply absent
void _kill_stale();                        // pkill -f runner and marker, as user and via sudo -n
void _start_inproc();                      // serves on a thread of this process
void _end_inproc();                        // stops that thread and joins it (program end)
void _start_user_server();                 // SERVER_ARGV as the user, into the slot
pid_t _start_root_nopasswd();              // sudo -n SERVER_ARGV into the slot; its pid
void _stop_server();                       // sudo -n kill, SIGTERM, 4 s, SIGKILL; empties the slot
std::optional<pid_t> _slot_pid();          // the pid in the slot, if any (for tests)
void _bring_up_server();                   // start-up before the window opens
bool ensure_server();                      // some server answers (never root, no currency check)
int _run_frozen_server();                  // server mode; the exit status
void _final_stop();                        // after the window: stop the slot, refuse later switches

// --- the passwordless rule ---
std::string shell_quote(const std::string& s);  // POSIX shell word, unchanged when safe
std::string _osa(const std::string& s);         // AppleScript string literal
// The rule line (with its newline), or nothing when a path cannot be written in
// sudoers (a backslash in the executable's path).
std::optional<std::string> rule_line();
// The privileged shell command that checks and installs the rule file at tmp.
std::string privileged_command(const std::string& tmp);
bool _install_sudoers();  // true when the rule is now installed

// The script bridge the page calls.
class Api {
 public:
  void* window = nullptr;  // the window it belongs to; nothing reads it
  bool open_url(const std::string& url);
  bool enable_teleport();
};

// The program: server mode or the launcher. Returns the exit status.
int main(int argc, char** argv);

}  // namespace qorl::desktop
