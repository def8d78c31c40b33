// What differs between macOS and Linux below the window: the program's own path,
// where its files lie, opening links, the administrator prompt, the group of the
// rule file, and where users' command-line tools live. One implementation of each
// per system (linux.cpp, macos.cpp); the text rules they share are in layout.h and
// applescript.h. Nothing here knows the launcher or the service: the engine's
// program, the service and the launcher all link it.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

namespace qorl::platform {

// The absolute path of the running executable, symbolic links and "./" resolved.
// Throws std::runtime_error when the system cannot tell.
std::string own_executable();

// The system's opener of links ("xdg-open" on Linux, "open" on macOS).
const char* open_command();

// Asks the system to open url in the default browser and waits up to wait_seconds
// for the opener to hand it over; one that lingers is left to the reaper
// (nimbret::reap_abandoned). Given as_user (a program that sudo started: the user
// who ran sudo), the opener runs as that user through sudo, so that the page opens
// in that user's browser rather than root's. Failures (no opener at all included)
// are ignored.
void open_link(const std::string& url, double wait_seconds = 10, const char* as_user = nullptr);

// The command that runs shell_command through /bin/sh as root after the system's
// authorisation dialog; its exit status is 0 only when the user approved and the
// command succeeded.
std::vector<std::string> admin_argv(const std::string& shell_command);

// The group that owns the rule file and its directory ("root" on Linux, "wheel"
// on macOS).
const char* sudoers_group();

// The directory, writable by root alone, that holds the copy of the program the
// passwordless rule names ("/usr/local/libexec/qorl" on Linux, under
// "/Library/Application Support" on macOS).
const char* root_copy_dir();

// The directory, writable by root alone, where a server running as root keeps its
// pid file ("/run/qorl" on Linux, "/var/run/qorl" on macOS).
const char* root_run_dir();

// The path of the executable that process pid runs, as own_executable() gives
// it for the process itself; nothing when the system does not say (no such
// process, or one of another user's that we may not look at).
std::optional<std::string> executable_of(int pid);

// The places where users' own command-line tools are installed (Homebrew, pipx),
// which a program started from the desktop may not have on PATH. home is the
// user's home directory.
std::vector<std::string> tool_dirs(const std::string& home);

// The home directory whose data this process keeps (the session, the settings). A
// program that sudo started as root keeps the invoking user's data: SUDO_UID's home
// from the password database. Otherwise HOME, else the password database's entry for
// the real user, else "/". Looked up at every call.
std::string data_home();

// The rule behind data_home, for given values: euid, SUDO_UID and HOME (null when unset).
std::string data_home_for(unsigned euid, const char* sudo_uid, const char* home);

// Raises the soft limit on open descriptors as far as the system lets a process:
// to the hard limit, but on macOS no further than the per-process maximum, since
// there setrlimit refuses a soft limit above it (which an unlimited hard limit
// would ask for). Failures leave the limit as it was.
void raise_descriptor_limit();

// The rule behind raise_descriptor_limit: the soft limit to ask for, given the
// current soft and hard limits and the system's ceiling (RLIM_INFINITY for none).
// Never lower than soft.
rlim_t raised_soft_limit(rlim_t soft, rlim_t hard, rlim_t ceiling);

// Hands the heap's free pages back to the system. A large structure built from
// many temporary allocations (the place index) otherwise leaves the freed ones
// resident for the life of the process.
void release_free_heap();

// The most descriptors the system lets one process have open (macOS:
// kern.maxfilesperproc); RLIM_INFINITY where the hard limit is the only bound.
rlim_t descriptor_ceiling();

}  // namespace qorl::platform
