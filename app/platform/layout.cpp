/*
 * Derives the program's file locations from the executable's path by text alone, without touching
 * the disk. bundle_of decides between the two layouts, and served_tree and program_copy both
 * follow its answer, so a copied program finds its own static files.
 */
#include "app/platform/layout.h"

#include "engine/paths.h"

namespace qorl::platform {
namespace {

using nimbret::name_of;
using nimbret::parent_of;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::optional<std::string> bundle_of(const std::string& exe) {
  const std::string macos = parent_of(exe);
  const std::string contents = parent_of(macos);
  const std::string bundle = parent_of(contents);
  if (name_of(macos) != "MacOS" || name_of(contents) != "Contents") return std::nullopt;
  // A directory named just ".app" has no name before the suffix and is not taken for a bundle.
  if (!ends_with(name_of(bundle), ".app") || name_of(bundle) == ".app") return std::nullopt;
  return bundle;
}

std::string served_tree(const std::string& exe) {
  if (const auto bundle = bundle_of(exe)) return *bundle + "/Contents/Resources/static";
  const std::string prefix = parent_of(parent_of(exe));
  // For /bin/qorl the prefix is "/", which is dropped so that the path does not start with two
  // slashes.
  return (prefix == "/" ? "" : prefix) + "/share/qorl/static";
}

ProgramCopy program_copy(const std::string& exe, const std::string& dir) {
  if (const auto bundle = bundle_of(exe)) {
    const std::string to = dir + "/" + name_of(*bundle);
    return {to + "/Contents/MacOS/" + name_of(exe), {{*bundle, to}}};
  }
  const std::string prefix = parent_of(parent_of(exe));
  const std::string program = dir + "/bin/" + name_of(exe);
  // The program always lands in bin, whatever its directory was called, so served_tree on the copy
  // leads to dir/share/qorl/static.
  return {program,
          {{exe, program}, {(prefix == "/" ? "" : prefix) + "/share/qorl", dir + "/share/qorl"}}};
}

bool is_translocated(const std::string& exe) {
  // The slashes on both sides make only a whole directory name match.
  return exe.find("/AppTranslocation/") != std::string::npos;
}

}  // namespace qorl::platform
