/*
 * Runs one table of paths through parent_of and name_of together, so both halves of a split are
 * checked against the same input.
 */
#include "engine/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nimbret {
namespace {

// Each path with what it splits into: {its parent, its name}.
TEST(Paths, SplitAtTheLastSlash) {
  using Split = std::pair<std::string, std::string>;
  // The edge rows matter most: "/" has itself as parent and no name, "" lies in ".", and "a/b/"
  // keeps "a/b" as its parent, where dirname(1) would say "a".
  const std::pair<const char*, Split> cases[] = {
      {"/usr/local/bin/qorl", {"/usr/local/bin", "qorl"}},
      {"/qorl", {"/", "qorl"}},
      {"/", {"/", ""}},
      {"qorl", {".", "qorl"}},
      {"", {".", ""}},
      {"bin/qorl", {"bin", "qorl"}},
      {"a/b/", {"a/b", ""}},
      {"/Qorl App/Qorl.app/Contents/MacOS/Qorl", {"/Qorl App/Qorl.app/Contents/MacOS", "Qorl"}},
  };
  for (const auto& [path, split] : cases)
    EXPECT_EQ(Split(parent_of(path), name_of(path)), split) << path;
}

}  // namespace
}  // namespace nimbret
