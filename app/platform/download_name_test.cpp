/*
 * Checks the chosen download names against real files in temporary folders, including that the
 * files already there keep their contents.
 */
#include "app/platform/download_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "engine/test_support.h"

namespace qorl::platform {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char* suggested;
  std::vector<const char*> present;  // files already in the folder
  const char* chosen;                // "" for none
};

TEST(FreeDownloadPath, KeepsTheSuggestedNameOrNumbersItPastTakenOnes) {
  // With "(2)" present but "(1)" free, the lowest free number wins. "route.v2.gpx" splits at its
  // last dot only, and ".profile" has no extension, so its number goes at the end.
  // "../../etc/passwd" shrinks to "passwd", which keeps the result inside the folder.
  const NameCase cases[] = {
      {"qorl-places.gpx", {}, "qorl-places.gpx"},
      {"qorl-places.gpx", {"qorl-places.gpx"}, "qorl-places (1).gpx"},
      {"qorl-places.gpx", {"qorl-places.gpx", "qorl-places (1).gpx"}, "qorl-places (2).gpx"},
      {"qorl-places.gpx", {"qorl-places.gpx", "qorl-places (2).gpx"}, "qorl-places (1).gpx"},
      {"route.v2.gpx", {"route.v2.gpx"}, "route.v2 (1).gpx"},
      {"README", {"README"}, "README (1)"},
      {".profile", {".profile"}, ".profile (1)"},
      {"../../etc/passwd", {}, "passwd"},
      {"a/b/", {}, "download"},
      {"", {}, "download"},
      {"..", {}, "download"},
      {"", {"download"}, "download (1)"},
  };
  // A fresh folder for each case keeps one case's files from taking names in the next.
  for (const NameCase& c : cases) {
    nimbret::testing::TempDir dir;
    for (const char* name : c.present) nimbret::testing::write_file(dir.path() / name, "old");
    EXPECT_EQ(free_download_path(dir.path().string(), c.suggested),
              (dir.path() / c.chosen).string())
        << c.suggested;
    for (const char* name : c.present)
      EXPECT_EQ(nimbret::testing::read_file(dir.path() / name), "old");
  }
}

TEST(FreeDownloadPath, ADanglingLinkCountsAsTaken) {
  nimbret::testing::TempDir dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "export.json");
  // The folder is passed with a trailing slash here, which must not be doubled in the result.
  EXPECT_EQ(free_download_path(dir.path().string() + "/", "export.json"),
            (dir.path() / "export (1).json").string());
}

}  // namespace
}  // namespace qorl::platform
