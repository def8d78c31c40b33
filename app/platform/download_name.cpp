/*
 * Picks a path for a download that no existing entry in the folder uses, trying the plain name
 * first and then numbered ones. It only looks and creates nothing, so whoever writes the file must
 * still refuse to overwrite.
 */
#include "app/platform/download_name.h"

#include <sys/stat.h>

namespace qorl::platform {
namespace {

bool taken(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link still counts as taken.
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::string free_download_path(const std::string& dir, const std::string& suggested) {
  // With no slash, npos + 1 wraps to 0 and the whole name is kept.
  std::string name = suggested.substr(suggested.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  if (!taken(base + name)) return base + name;
  const size_t dot = name.find_last_of('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (int n = 1; n <= 9999; ++n) {
    const std::string candidate = base + stem + " (" + std::to_string(n) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
  return "";
}

}  // namespace qorl::platform
