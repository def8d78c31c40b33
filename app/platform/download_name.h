// Where the window saves a file the page offers (an export: a link with a download
// attribute): the user's Downloads folder, under the name the page suggests, made
// unique there so that nothing is overwritten. Shared by both windows.
#pragma once

#include <string>

namespace qorl::platform {

// A path in dir for a download the page calls suggested: dir/NAME where NAME is
// suggested's last path component ("download" when that is empty, "." or ".."),
// or, when a file or link by that name exists, "STEM (N)EXT" with the lowest N
// from 1 that is free (EXT: from NAME's last dot, none for a name that starts with
// its only dot). Empty when no name up to N = 9999 is free.
std::string free_download_path(const std::string& dir, const std::string& suggested);

}  // namespace qorl::platform
