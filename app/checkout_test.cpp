/*
 * Checks how build_bin_of maps an executable's path to the build tree's bin/ directory, or to an
 * empty string for a program elsewhere. Each case makes a fresh temporary tree with a symbolic
 * link to build/bin, joins its relative paths to that tree, and compares the answer as text.
 */
#include "app/checkout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/test_support.h"

namespace qorl::checkout {
namespace {

namespace fs = std::filesystem;

struct LayoutCase {
  const char* name;
  const char* exe;  // below the temporary directory, which holds build/bin
  const char* bin;  // the expected answer below it, "" for none
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class BuildBinOf : public testing::TestWithParam<LayoutCase> {};

TEST_P(BuildBinOf, RecognisesTheBuildTreeAndItsBundles) {
  const LayoutCase& c = GetParam();
  nimbret::testing::TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* dir : {"build/bin/Qorl.app/Contents/MacOS", "build/bin/Qorl.app/Contents/Resources",
                          "build/bin/Qorl/Contents/MacOS", "build/bin/sub",
                          "Applications/Qorl.app/Contents/MacOS"})
    fs::create_directories(root / dir);
  fs::create_directory_symlink(root / "build/bin", root / "bin-link");
  // "" is kept apart because root / "" would give the root with a trailing separator, not an empty
  // string.
  const std::string expected = *c.bin ? (root / c.bin).string() : "";
  // The spelling counts: bin-link/qorl must yield bin-link, not build/bin. The executables are
  // never created, only directories.
  EXPECT_EQ(build_bin_of((root / c.exe).string(), (root / "build/bin").string()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BuildBinOf,
    testing::Values(
        LayoutCase{"program_in_bin", "build/bin/qorl", "build/bin"},
        LayoutCase{"bundle_in_bin", "build/bin/Qorl.app/Contents/MacOS/Qorl", "build/bin"},
        LayoutCase{"bundle_through_a_link", "bin-link/Qorl.app/Contents/MacOS/Qorl", "bin-link"},
        LayoutCase{"program_through_a_link", "bin-link/qorl", "bin-link"},
        LayoutCase{"installed_bundle", "Applications/Qorl.app/Contents/MacOS/Qorl", ""},
        LayoutCase{"subdirectory_of_bin", "build/bin/sub/qorl", ""},
        LayoutCase{"bundle_resources", "build/bin/Qorl.app/Contents/Resources/qorl", ""},
        LayoutCase{"bundle_like_without_app", "build/bin/Qorl/Contents/MacOS/qorl", ""},
        LayoutCase{"build_tree_itself", "build/qorl", ""},
        LayoutCase{"missing_directory", "nowhere/bin/qorl", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qorl::checkout
