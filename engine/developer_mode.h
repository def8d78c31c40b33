// Developer Mode: the switch on the phone (iOS 16 and later) without which it takes no
// developer disk image and holds no simulated location. The switch is hidden in
// Settings until a developer tool asks for it. Both the reading and the reveal go
// through the device tool's `amfi` commands, which need only lockdown: no tunnel and
// no administrator rights.
#pragma once

#include <string>

#include "engine/outcome.h"

namespace nimbret {

enum class DeveloperMode {
  on,
  off,
  unknown,  // the tool could not say: no phone, a system without the switch, an old tool
};

struct DeveloperModeReading {
  DeveloperMode mode = DeveloperMode::unknown;
  std::string message;  // when unknown, the tool's words (last 200 characters); else ""
};

// What ready() answers when the switch is off: the steps on the phone.
inline constexpr const char* DEVELOPER_MODE_OFF =
    "Developer Mode is off: on the iPhone, open Settings \u2192 Privacy & Security \u2192 Developer "
    "Mode, turn it on, let the phone restart, then unlock it and tap \u201cTurn On\u201d";

// What reveal_developer_mode() answers when the switch now shows in Settings.
inline constexpr const char* DEVELOPER_MODE_REVEALED =
    "Developer Mode now shows on the iPhone in Settings \u2192 Privacy & Security";

class Spawner;

// Reads the switch of the phone the tool picks (`amfi developer-mode-status`), started
// through `spawner`. Throws SpawnError when the tool cannot be started.
DeveloperModeReading read_developer_mode(Spawner& spawner);

// The reading from the tool's exit status and outputs: on or off for status 0 and the
// JSON true or false it prints; anything else is unknown, with the error stream's text
// (else the output's), trimmed, as the message.
DeveloperModeReading parse_developer_mode(int status, const std::string& out, const std::string& err);

// Makes the switch show in the phone's Settings (`amfi reveal-developer-mode`):
// (true, DEVELOPER_MODE_REVEALED) or (false, the tool's words). Turning it on stays
// the person's. Throws SpawnError when the tool cannot be started.
Outcome reveal_developer_mode();
Outcome reveal_developer_mode(Spawner& spawner);

}  // namespace nimbret
