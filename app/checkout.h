// The development layout: programs built into this checkout's build tree (its bin/)
// run with the checkout's private environment of the device toolkit (.venv, where
// `pymobiledevice3` is installed) first on PATH. A program anywhere else (an
// installed prefix, an application bundle) is the packaged program and uses PATH
// as it finds it.
#pragma once

#include <string>

namespace qorl::checkout {

// Whether the executable at exe lies in this checkout's build tree bin/ directory,
// compared by file identity, so any path to that directory counts.
bool runs_from_build_tree(const std::string& exe);

// The checkout's directory.
std::string root();

// The checkout's private environment's bin/ directory.
std::string venv_bin();

// path with venv_bin() in front; an empty or unset path gives venv_bin() alone
// (an empty entry would mean the current directory).
std::string path_with_venv(const char* path);

}  // namespace qorl::checkout
