/*
 * Checks build_bin_of against directories laid out in a temporary tree, and path_with_venv against
 * expected strings. Each LayoutCase holds paths relative to that tree, which the parameterised
 * test builds afresh before joining them to its root. The executables are never created, so the
 * answers rest on the directories around their names.
 */
#include "app/launcher/checkout.h"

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

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of the struct's bytes.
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
  // Gives build/bin a second path: the cases through bin-link expect an answer spelled with
  // bin-link, which comparing path text alone would miss.
  fs::create_directory_symlink(root / "build/bin", root / "bin-link");
  // An empty bin must stay an empty string, since joining it to root would give a path to the
  // temporary directory.
  const std::string expected = *c.bin ? (root / c.bin).string() : "";
  EXPECT_EQ(build_bin_of((root / c.exe).string(), (root / "build/bin").string()), expected);
}

// The last argument turns each case's name into a test name, so names must be unique and hold only
// letters, digits and underscores. In missing_directory, nowhere/bin is never created, so its stat
// fails and the answer is empty.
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

// The private environment goes first, of the checkout unless another tree is named,
// and an empty PATH gets no empty entry (which would mean the current directory).
TEST(PathWithVenv, PutsTheTreesEnvironmentFirst) {
  const std::string own = root() + "/.venv/bin";
  const struct {
    const char* path;
    const char* tree;  // nullptr: the checkout
    std::string expected;
  } cases[] = {
      {"/usr/bin:/bin", nullptr, own + ":/usr/bin:/bin"},
      {"", nullptr, own},
      {nullptr, nullptr, own},
      {"/usr/bin", "/opt/Qorl App", "/opt/Qorl App/.venv/bin:/usr/bin"},
      {nullptr, "/opt/Qorl App", "/opt/Qorl App/.venv/bin"},
  };
  for (const auto& c : cases) {
    // A null tree takes the one-argument call, so that the default of root() is tested too.
    const std::string got = c.tree ? path_with_venv(c.path, c.tree) : path_with_venv(c.path);
    EXPECT_EQ(got, c.expected) << (c.path ? c.path : "(unset)") << " in " << (c.tree ? c.tree : "the checkout");
  }
  EXPECT_EQ(venv_bin("/opt/Qorl App"), "/opt/Qorl App/.venv/bin");
  EXPECT_EQ(venv_bin(), own);
}

}  // namespace
}  // namespace qorl::checkout
