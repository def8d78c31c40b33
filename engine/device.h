// The phones on USB as the device tool lists them, and our own privileges.
// Nothing is cached: every call asks the tool or the system afresh.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbret {

// The device tool's command name, looked up through PATH.
inline constexpr const char* PMD = "pymobiledevice3";

struct Device {
  std::string udid;
  std::string name;
  std::string ios_version;
  // The major system version: ios_version up to its first ".", read as a whole
  // integer (blanks and a sign allowed); 0 when it is not one. 0 means untrusted.
  int major() const;
};

// Whether the device tool is an executable file in a directory of PATH.
bool has_cli();

// The phones the tool lists on USB, in its order; empty when there are none or the
// tool is missing, fails or prints something other than JSON. Run through the default
// engine's spawner, or `spawner`.
class Spawner;
std::vector<Device> list_devices();
std::vector<Device> list_devices(Spawner& spawner);

// Turns the tool's listing output into records (exposed for tests).
std::vector<Device> parse_devices(const std::string& output);

// The first listed phone whose major version is above 0.
std::optional<Device> primary_device();
std::optional<Device> primary_device(Spawner& spawner);

// Whether the effective user id is 0.
bool is_root();

// The command that installs a toolkit that only root can change, for the message
// of a refused one.
inline constexpr const char* ROOT_TOOLKIT_FIX =
    "sudo PIPX_HOME=/opt/pipx PIPX_BIN_DIR=/usr/local/bin pipx install pymobiledevice3";

// For a process running as root: keeps in PATH only the directories from which the
// device tool may run as root, those that no one but root (or `owner`, the owner of
// the running program, which could change that program anyway) can change, and in
// which the tool, when present, is such a file too. Returns why the first tool
// found on the old PATH was dropped, with the fix ("" when none was), and keeps
// that text for tool_refused(). Changes the environment: call it before any
// thread starts.
std::string keep_root_safe_path(unsigned owner);

// The text keep_root_safe_path returned last ("" before any call).
const std::string& tool_refused();

}  // namespace nimbret
