#include "engine/owner_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/device.h"
#include "engine/test_support.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

struct OwnerCase {
  std::string path;
  std::string problem;  // a part of the answer; "" for none
};

// Paths every Linux and macOS machine has; the temporary directory is writable
// by all, so whatever lies below it is changeable by others.
TEST(OwnerCheckTest, NamesTheFirstPlaceSomeoneElseCouldChange) {
  testing::TempDir tmp;
  const std::string base = fs::canonical(tmp.path()).string();
  fs::create_symlink("/usr/bin/env", tmp.path() / "link");
  const std::vector<OwnerCase> cases = {
      {"/usr/bin/env", ""},
      {"/bin/sh", ""},                    // links on the way (to usr/bin, to dash) resolved
      {"/usr/bin/../bin/env", ""},
      {"/tmp", "/tmp may be changed by others (mode 1777)"},
      {base + "/link", "may be changed by others"},  // the link's directory counts
      {"/usr/bin/env/x", "/usr/bin/env is not a directory"},
      {"/usr/bin/no-such-program", "lstat /usr/bin/no-such-program: No such file"},
      {"usr/bin/env", "is not an absolute path"},
  };
  for (const auto& c : cases) {
    const std::string got = changeable_by_others(c.path);
    if (c.problem.empty())
      EXPECT_EQ(got, "") << c.path;
    else
      EXPECT_NE(got.find(c.problem), std::string::npos) << c.path << ": " << got;
  }
}

// As root, only directories no user can change stay on PATH; a device tool found
// in another is named, with the command that installs one for root.
TEST(RootSafePath, DropsWhatOthersCanChangeAndNamesTheToolAndTheFix) {
  testing::TempDir tmp;
  const std::string users = fs::canonical(tmp.path()).string();
  testing::write_file(users + "/pymobiledevice3", "#!/bin/sh\n");
  fs::permissions(users + "/pymobiledevice3", fs::perms(0755));
  struct Case {
    std::string path, kept;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"/usr/bin:/bin", "/usr/bin:/bin", false},
      {users + ":/usr/bin", "/usr/bin", true},
      {"/usr/bin:" + users, "/usr/bin", true},  // found later on PATH: named all the same
      {"/tmp::/usr/bin:relative", "/usr/bin", false},  // no tool there to name
      {"", "", false},
  };
  const std::string old = std::getenv("PATH");
  for (const auto& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    const std::string why = keep_root_safe_path(0);
    EXPECT_EQ(std::getenv("PATH"), c.kept) << c.path;
    EXPECT_EQ(tool_refused(), why);
    if (c.refused) {
      EXPECT_NE(why.find("The device tool " + users + "/pymobiledevice3 is not used"),
                std::string::npos) << why;
      EXPECT_NE(why.find(ROOT_TOOLKIT_FIX), std::string::npos) << why;
    } else {
      EXPECT_EQ(why, "") << c.path;
    }
  }
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace nimbret
