// The launcher's settings and inner steps, declared for the tests that drive each
// one against real processes. The program itself uses only desktop.h.
//
// The slot (the server child the launcher started last) is guarded by one lock.
// Each step below that touches it takes the lock for itself; the compound
// operations (start-up, ensure_server, the page's switch to root, the final stop)
// hold it through their whole sequence, so they never interleave.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "app/launcher/desktop.h"
#include "app/platform/layout.h"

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
  std::string COPY_DIR;  // where the approval puts root's own copy of the server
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

// The changes to the program's own environment, made while it has one thread
// (setenv is not safe beside threads that read the environment): in the packaged
// program QORL_API's default when the variable is absent, and when the service
// will run in this process (QORL_INPROC is "1") the children's PATH as our own, so
// that the engine finds the device tool.
void prepare_environment();

// --- server process control ---
bool _server_up();                      // a TCP connect to HOST:PORT succeeds (0.6 s)
// Our environment with PATH for a child: the private environment's bin first, then
// our PATH, then the usual places of users' tools that it lacks.
std::vector<std::string> _child_env();
bool _wait_up(double timeout = 40);     // the port answers before the time is up
void _wait_down(double timeout = 8);    // waits while the port answers
std::optional<bool> _server_current();  // /api/device: 2xx true, error false, no reply absent
// pkill -f runner and marker as the user; the root program's stop command via sudo -n.
void _kill_stale();
void _start_inproc();                   // serves on a thread of this process
void _end_inproc();                     // stops that thread and joins it (program end)
void _start_user_server();              // SERVER_ARGV as the user, into the slot
// sudo -n with the root program into the slot; its pid. 0, with the slot empty,
// when check_root_program refuses it (see root_refusal()).
pid_t _start_root_nopasswd();

// How the wait for a start as root ended.
enum class RootWait {
  answered,   // the port answered
  ended,      // the root child ended first: sudo refused (no rule) or the server failed
  timed_out,  // neither within the time
};
// After _start_root_nopasswd: waits like _wait_up, but no longer than the root
// child in the slot runs.
RootWait _wait_root_up(double timeout = 6);

void _stop_server();               // sudo -n kill, SIGTERM, 4 s, SIGKILL; empties the slot
std::optional<pid_t> _slot_pid();  // the pid in the slot, if any
void _bring_up_server();           // start-up before the window opens
int _run_frozen_server();          // server mode; the exit status
void _final_stop();                // after the window: stop the slot, refuse later switches

// --- what runs as root ---

// What `sudo -n` runs: SERVER_ARGV when its program and served files already
// belong to root alone (an installed package), else the same words on the copy in
// COPY_DIR that the approval makes (`copy` lists what it copies).
struct RootProgram {
  std::vector<std::string> argv;
  std::vector<platform::CopyItem> copy;
};
RootProgram root_program();

// Why the server may not start as root now.
enum class RootRefusal {
  none,           // it may
  not_installed,  // no copy yet: the approval makes one
  out_of_date,    // the copy differs from this program: approve once more
  unsafe,         // the program, or a directory above it, can be changed by others
};
struct RootCheck {
  RootRefusal refusal = RootRefusal::none;
  std::string why;  // for the user; empty for none
};
// Checked before every start as root: the copy matches this program byte for
// byte, and it and its served files belong to root alone.
RootCheck check_root_program(const RootProgram& program);

// Why the last start as root was refused ("" when it was not, or nothing was
// refused but the rule's absence).
std::string root_refusal();

// --- the passwordless rule ---
std::string shell_quote(const std::string& s);  // POSIX shell word, unchanged when safe
std::string _osa(const std::string& s);         // AppleScript string literal
// The rule line (with its newline): the root program's words, and its stop
// command. Nothing when the executable's path cannot
// be named in a lasting rule: sudoers cannot write a backslash in it, and a copy
// that macOS translocated lives at a random path.
std::optional<std::string> rule_line();
// The privileged shell command that copies the program into COPY_DIR (when the
// rule names a copy), checks the rule file at tmp, creates the rule directory when
// it is missing, and installs the rule file.
std::string privileged_command(const std::string& tmp);
bool _install_sudoers();  // true when the rule is now installed

}  // namespace qorl::desktop
