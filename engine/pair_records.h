// Where the device toolkit keeps its pair records (the trust a phone gave this
// computer, and the remote pairings its iOS 17 tunnels need), and whether root and
// the user would read the same ones. The toolkit picks its folder from the home
// directory and the environment of the process that runs it, so a service run as
// root can miss the pairing the user made, and ask the phone to trust it again.
#pragma once

#include <optional>
#include <string>

namespace nimbret {

// What decides the toolkit's folder for one process.
struct ToolkitHome {
  std::string home;           // the home directory the toolkit takes (~SUDO_USER under sudo)
  std::string xdg_data_home;  // $XDG_DATA_HOME, "" when unset
  bool legacy_exists = false; // <home>/.pymobiledevice3 is a directory
};

// The toolkit's folder: <home>/.pymobiledevice3 where that exists (always on macOS),
// else $XDG_DATA_HOME/pymobiledevice3 when that is absolute, else
// <home>/.local/share/pymobiledevice3.
std::string toolkit_folder(const ToolkitHome& view);

// A warning and what to do, when the toolkit run by this process and the toolkit run
// by the other side (root under sudo for a user; the user for root) read different
// pair records; absent when they read the same.
struct PairRecordNote {
  std::string warning;
  std::string hint;
};
std::optional<PairRecordNote> pair_record_note();

// The same, from what the process sees, for tests: its effective uid, $SUDO_USER,
// and the views of this process and of the other side (absent: there is none to
// compare with).
std::optional<PairRecordNote> pair_record_note(bool root, const std::string& sudo_user,
                                               const ToolkitHome& own,
                                               const std::optional<ToolkitHome>& other);

}  // namespace nimbret
