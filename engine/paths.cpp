/*
 * Splits path text at its last slash and returns copies, so a result outlives the view it was cut
 * from.
 */
#include "engine/paths.h"

namespace nimbret {

std::string parent_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The root keeps its slash: cutting "/qorl" at 0 would leave an empty parent.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // With a trailing slash, as in "a/b/", nothing follows it and the name is "".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace nimbret
