/*
 * Judges from owners and mode bits whether someone other than root or a given user may change a
 * path, and returns the first objection as text, with an empty string meaning none was found. One
 * entry point walks a single absolute path from "/" and checks every component and link it passes
 * through. The other runs that walk on a root first, then descends through the directories below
 * it. Both apply the same ownership and mode test to each lstat result.
 */
#include "engine/owner_check.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "engine/os_error.h"

namespace nimbret {
namespace {

// More than any real chain of links; a loop ends here.
constexpr int kMaxLinks = 40;

std::string problem_with(const std::string& path, const struct stat& st, uid_t owner) {
  if (st.st_uid != 0 && st.st_uid != owner)
    return path + " belongs to user " + std::to_string(st.st_uid) + ", not to root";
  // A link's own mode means nothing: only who may rewrite its directory counts.
  if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return path + " may be changed by others (mode " + [&] {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::string(mode);
    }() + ")";
  return "";
}

// Empty parts are dropped, so "//a/b/" gives {"a", "b"} and "/" gives nothing, which join turns
// back into "/".
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string changeable_by_others(const std::string& path, uid_t owner) {
  if (path.empty() || path[0] != '/') return path + " is not an absolute path";
  struct stat st;
  if (::lstat("/", &st) != 0) return os_error("lstat /", errno);
  // The loop below checks only names added under "/", so the root itself has to be tested here.
  if (auto p = problem_with("/", st, owner); !p.empty()) return p;

  // Walks like realpath, one component at a time, so that every directory the
  // lookup passes through is checked, the ones a link leads into included.
  std::vector<std::string> done;  // the checked directories, from "/"
  // Kept reversed so that the next component is at the back, where a link's parts can also be
  // pushed cheaply.
  std::vector<std::string> todo = split(path);
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      // Links never stay in `done`, so this steps to the real parent of a link's target, as the
      // kernel does; at "/" it stays put.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(name);
    const std::string here = join(done);
    if (::lstat(here.c_str(), &st) != 0) return os_error("lstat " + here, errno);
    if (auto p = problem_with(here, st, owner); !p.empty()) return p;
    if (!S_ISLNK(st.st_mode)) {
      if (!todo.empty() && !S_ISDIR(st.st_mode)) return here + " is not a directory";
      continue;
    }
    // The count covers the whole walk, not one link: the 40th link is still followed, the 41st
    // ends it.
    if (++links > kMaxLinks) return here + ": too many symbolic links";
    char target[PATH_MAX];
    const ssize_t n = ::readlink(here.c_str(), target, sizeof target - 1);
    if (n < 0) return os_error("readlink " + here, errno);
    target[n] = '\0';
    done.pop_back();
    if (target[0] == '/') done.clear();
    auto more = split(target);
    for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
  }
  return "";
}

namespace {

std::string tree_below(const std::string& dir, uid_t owner, int depth) {
  if (depth > 64) return dir + ": too deep";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return os_error("opendir " + dir, errno);
  // Names are gathered and the listing closed before descending, so the recursion holds one
  // directory open at a time.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return os_error("lstat " + path, errno);
    if (auto p = problem_with(path, st, owner); !p.empty()) return p;
    // Links are judged by their target text and not followed, so a link loop cannot make the
    // recursion endless.
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      if (n < 0) return os_error("readlink " + path, errno);
      target[n] = '\0';
      for (const auto& part : split(target))
        if (target[0] == '/' || part == "..") return path + " leads out of its tree";
    } else if (S_ISDIR(st.st_mode)) {
      if (auto p = tree_below(path, owner, depth + 1); !p.empty()) return p;
    }
  }
  return "";
}

}  // namespace

std::string tree_changeable_by_others(const std::string& root, uid_t owner) {
  if (auto p = changeable_by_others(root, owner); !p.empty()) return p;
  struct stat st;
  // Unlike lstat, stat follows a root that is itself a link, whose chain the walk above has
  // already checked.
  if (::stat(root.c_str(), &st) != 0) return os_error("stat " + root, errno);
  return S_ISDIR(st.st_mode) ? tree_below(root, owner, 0) : "";
}

}  // namespace nimbret
