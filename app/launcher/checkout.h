// The development layout: programs built into this checkout's build tree (its bin/)
// run with the checkout's private environment of the device toolkit (.venv, where
// `pymobiledevice3` is installed) first on PATH. A program anywhere else (an
// installed prefix, an application bundle) is the packaged program and uses PATH
// as it finds it.
#pragma once

#include <string>

namespace qorl::checkout {

// The build tree's bin/ directory that the executable at exe runs from: its own
// directory when that is build_bin, or, for an application bundle built there
// (build_bin/Name.app/Contents/MacOS/exe, as a macOS build makes Qorl.app), the
// directory holding the bundle. Directories are compared by file identity, so any
// path to build_bin counts; the text returned is exe's own. Empty when exe lies
// anywhere else.
std::string build_bin_of(const std::string& exe, const std::string& build_bin);

// build_bin_of with this checkout's build tree bin/.
std::string build_bin_of(const std::string& exe);

// Whether the executable at exe runs from this checkout's build tree (build_bin_of
// is not empty).
bool runs_from_build_tree(const std::string& exe);

// The checkout's directory.
std::string root();

// The bin/ directory of the private environment in the tree at tree (by default
// the checkout).
std::string venv_bin(const std::string& tree = root());

// path with venv_bin(tree) in front; an empty or unset path gives venv_bin(tree)
// alone (an empty entry would mean the current directory).
std::string path_with_venv(const char* path, const std::string& tree = root());

}  // namespace qorl::checkout
