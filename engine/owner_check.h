// Whether a file could be replaced by someone other than the owners we trust. A
// program running as root makes this check before it runs, serves or reads a file:
// a file that another user's program may rewrite, or whose directory it may
// rewrite, would let that program act as root.
#pragma once

#include <sys/types.h>

#include <string>

namespace nimbret {

// Why the file at path could be changed by someone other than root or `owner`: the
// first file or directory on the way from "/" (symbolic links followed, and the
// directories they lie in checked too) that belongs to anyone else, or that its
// group or others may write (a sticky directory too). "" when there is none.
// owner 0 trusts root alone. A path that cannot be looked at gets the failed call.
std::string changeable_by_others(const std::string& path, uid_t owner = 0);

// The same for a whole tree: root (as above) and, when it is a directory, every
// file and directory below it, whose symbolic links must stay inside the tree
// (relative, without "..").
std::string tree_changeable_by_others(const std::string& root, uid_t owner = 0);

}  // namespace nimbret
