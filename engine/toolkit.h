// What the engine knows of the device toolkit beyond its command lines: its version,
// how its developer commands reach a phone, and the environment they start with.
//
// Since release 10.0.0 the toolkit's developer commands build their own tunnel, in
// their own process and without root, for a phone on iOS 17.4 or later; older
// releases and older phones go through the root tunnel daemon.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/device.h"

namespace nimbret {

// The toolkit's prompt once `simulate-location set` has set the point and holds it.
inline constexpr const char* HOLD_PROMPT =
    "Press Ctrl+C to send a SIGINT or use 'kill' command to send a SIGTERM";

// The hint for a toolkit older than 10.
inline constexpr const char* TOOLKIT_UPGRADE = ".venv/bin/pip install -U pymobiledevice3";

// major, minor, patch; missing parts are 0.
using Version = std::array<int, 3>;

// "10.1.2", "9.30" or "17" with anything after a part that is not a digit or a dot
// ignored ("17.4.1", "18.0 beta", "10.0.0rc1", quotes and blanks around); absent when
// the text does not start with a number.
std::optional<Version> parse_version(std::string_view text);

class Spawner;

// `pymobiledevice3 version` as printed (trimmed), run once per engine (the toolkit
// cannot change under a running program); absent when it could not be run or said
// nothing. The engine keeps one (engine/engine.h).
class ToolkitVersion {
 public:
  explicit ToolkitVersion(Spawner& spawner) : spawner_(spawner) {}
  std::optional<std::string> get();

 private:
  Spawner& spawner_;
  std::once_flag once_;
  std::optional<std::string> version_;
};

// The default engine's toolkit version.
std::optional<std::string> toolkit_version();

// Whether the toolkit builds its own tunnel for new phones: version 10.0.0 or later
// (a version that does not parse counts as older).
bool toolkit_builds_tunnels();

enum class Access {
  tunnel_daemon,  // through the root tunnel daemon, which the engine keeps up
  in_process,     // each developer command builds its own tunnel: no root needed
};

// Whether this phone, with this toolkit, can be reached without root: toolkit 10+
// and ProductVersion 17.4 or later.
bool root_needed_for(const Device& phone);

// How the engine reaches `phone`: in_process when it is not root and the phone does
// not need root; else tunnel_daemon (as before, texts and all).
Access access_for(const Device& phone);

// Our environment without the variables named in `without`, and with each
// "NAME=value" of `extra` added, replacing our own value.
std::vector<std::string> environment_with(const std::vector<std::string>& extra,
                                          const std::vector<std::string>& without = {});

// The environment of a command that reaches the phone's developer services: ours,
// with PYTHONUNBUFFERED=1 (the prompt line reaches a pipe as soon as it is printed),
// and the toolkit's own switches set for the engine's way to the phone, whatever the
// user's shell exported. As root: through the daemon the engine keeps up rather than
// a second tunnel (PYMOBILEDEVICE3_PREFER_TUNNELD=1 for releases 10.x,
// PYMOBILEDEVICE3_DEFAULT_FALLBACK=tunneld from 11.0; no PYMOBILEDEVICE3_USERSPACE
// or _NATIVE, which would bypass it). Otherwise: the command's own no-root tunnel
// (PYMOBILEDEVICE3_DEFAULT_FALLBACK=userspace; no PYMOBILEDEVICE3_PREFER_TUNNELD or
// _TUNNEL, which would send it to a daemon nobody started).
std::vector<std::string> developer_environment();

// What a toolkit command that failed said, for the user: its standard error (where
// its log lines go), else its output, trimmed to its last 200 characters.
std::string failure_words(const std::string& out, const std::string& err);

}  // namespace nimbret
