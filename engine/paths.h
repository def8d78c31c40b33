// Plain path text: the directory and the last name of a path, read from its slashes
// alone (nothing is asked of the file system), the same way on every system.
#pragma once

#include <string>
#include <string_view>

namespace nimbret {

// The directory holding path, as dirname(1) gives it for a path without a trailing
// slash: "/" for "/x", "." for a bare name.
std::string parent_of(std::string_view path);

// The last name of path: what follows its last slash (all of it without one).
std::string name_of(std::string_view path);

}  // namespace nimbret
