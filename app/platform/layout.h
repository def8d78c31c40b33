// Where the program's files lie relative to its executable, in the two installed
// forms: a prefix (PREFIX/bin/qorl beside PREFIX/share/qorl/static; the build tree
// has the same shape) and a macOS application bundle (Qorl.app/Contents/MacOS/Qorl
// beside Qorl.app/Contents/Resources/static). Plain path text, the same on every
// system, so that the bundle's rules are checked wherever the tests run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qorl::platform {

// The bundle directory (".../Qorl.app") when exe is a bundle's main executable
// (".../Name.app/Contents/MacOS/File"); nothing otherwise.
std::optional<std::string> bundle_of(const std::string& exe);

// The served tree for the executable at exe: the bundle's Contents/Resources/static,
// or PREFIX/share/qorl/static for PREFIX/DIR/exe.
std::string served_tree(const std::string& exe);

// A copy of the program that only root can change, for the passwordless rule to
// name: the files it copies (each a file or a whole tree) and the program inside
// the copy. For a bundle's executable, the whole bundle goes into dir; for
// PREFIX/DIR/exe, the program goes to dir/bin and PREFIX/share/qorl to
// dir/share/qorl, so that served_tree finds the copy's own files.
struct CopyItem {
  std::string from, to;
};
struct ProgramCopy {
  std::string program;
  std::vector<CopyItem> items;
};
ProgramCopy program_copy(const std::string& exe, const std::string& dir);

// Whether macOS runs the executable at exe from the random, read-only copy it
// makes of a quarantined download that was opened where it lies ("App
// Translocation": the copy sits under a directory named AppTranslocation). A
// passwordless rule naming that path would never match again.
bool is_translocated(const std::string& exe);

}  // namespace qorl::platform
