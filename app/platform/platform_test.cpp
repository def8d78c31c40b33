/*
 * Checks the rules behind the platform layer with tables of inputs, and a few functions against
 * the running process itself. The rules take what they depend on as arguments, such as limits,
 * paths or a user id, so the macOS rows can run on Linux and the rows for root need no root. The
 * remaining tests use the live system: one changes this process's descriptor limit, one asks for
 * the test program's own path, and the home directory test reads the password database.
 */
#include "app/platform/platform.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>

#include <string>
#include <utility>

#include "app/platform/applescript.h"
#include "app/platform/layout.h"

namespace qorl::platform {
namespace {

// Each expected value is max(soft, min(hard, ceiling)). With soft 30000, an unlimited hard limit
// and a ceiling of 24576, the minimum is 24576, so the larger soft limit of 30000 stays.
TEST(DescriptorLimit, SoftLimitRisesToTheLowerOfHardAndCeiling) {
  struct Case {
    rlim_t soft, hard, ceiling, raised;
  };
  const Case cases[] = {
      {1024, 524288, RLIM_INFINITY, 524288},      // Linux: the hard limit
      {256, RLIM_INFINITY, 24576, 24576},         // macOS: unlimited hard, the per-process maximum
      {256, 10240, 24576, 10240},                 // macOS with a finite hard limit
      {256, RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
      {30000, RLIM_INFINITY, 24576, 30000},       // already above the ceiling: never lowered
      {4096, 4096, 24576, 4096},                  // already at the hard limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raised_soft_limit(c.soft, c.hard, c.ceiling), c.raised)
        << c.soft << " " << c.hard << " " << c.ceiling;
  }
}

TEST(DescriptorLimit, RaisesThisProcesssSoftLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The test lowers the soft limit to 64 and then expects more than 64, so the hard limit must
  // leave room above that.
  if (before.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  // Only the soft limit changes in this copy: a process without privileges could not raise a
  // lowered hard limit again.
  struct rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_descriptor_limit();
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  // The expected value comes from the same rule and this system's own ceiling, so the check holds
  // on Linux and macOS alike.
  EXPECT_EQ(after.rlim_cur, raised_soft_limit(64, before.rlim_max, descriptor_ceiling()));
  // Guards against a rule that merely returns the soft limit it was given, which the comparison
  // above would accept.
  EXPECT_GT(after.rlim_cur, 64u);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(Layout, ServedTreeBesideThePrefixOrInTheBundlesResources) {
  // In a bundle the last two steps of the path give way to Resources/static, elsewhere to
  // share/qorl/static, whatever the program's directory is called. The bundle's name needs
  // something before ".app", so /x/.app/Contents/MacOS/Qorl follows the second rule.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/qorl", "/usr/share/qorl/static"},
      {"/opt/Qorl App/bin/qorl", "/opt/Qorl App/share/qorl/static"},
      {"/bin/qorl", "/share/qorl/static"},
      {"/Applications/Qorl.app/Contents/MacOS/Qorl",
       "/Applications/Qorl.app/Contents/Resources/static"},
      {"/Users/zoë/Apps/My Qorl.app/Contents/MacOS/Qorl",
       "/Users/zoë/Apps/My Qorl.app/Contents/Resources/static"},
      // Only a bundle's own Contents/MacOS counts as one.
      {"/opt/Contents/MacOS/qorl", "/opt/Contents/share/qorl/static"},
      {"/x/Qorl.app/MacOS/Qorl", "/x/Qorl.app/share/qorl/static"},
      {"/x/.app/Contents/MacOS/Qorl", "/x/.app/Contents/share/qorl/static"},
  };
  for (const auto& [exe, tree] : cases) EXPECT_EQ(served_tree(exe), tree) << exe;
}

TEST(Layout, BundleOfItsMainExecutable) {
  EXPECT_EQ(bundle_of("/Applications/Qorl.app/Contents/MacOS/Qorl"), "/Applications/Qorl.app");
  EXPECT_EQ(bundle_of("/usr/bin/qorl"), std::nullopt);
  // A bare name has no slash, so the search for parent directories must cope with finding none.
  EXPECT_EQ(bundle_of("qorl"), std::nullopt);
}

TEST(Layout, TranslocatedCopiesOfADownload) {
  // The last row holds the word AppTranslocation only as the start of a longer directory name,
  // which must not count.
  const std::pair<std::string, bool> cases[] = {
      {"/private/var/folders/x1/ab_cd/T/AppTranslocation/0F1E2D3C-4B5A/d/Qorl.app/Contents/"
       "MacOS/Qorl",
       true},
      {"/Applications/Qorl.app/Contents/MacOS/Qorl", false},
      {"/Users/zoë/Downloads/Qorl.app/Contents/MacOS/Qorl", false},
      {"/Users/zoë/AppTranslocation-notes/Qorl.app/Contents/MacOS/Qorl", false},
  };
  for (const auto& [exe, translocated] : cases)
    EXPECT_EQ(is_translocated(exe), translocated) << exe;
}

TEST(AppleScript, AdministratorPromptRunsTheCommandAsOneQuotedString) {
  // Holds both characters that an AppleScript string must escape, the double quote and the
  // backslash. In the script "b" becomes \"b\" and \c becomes \\c, while the single quotes and &&
  // reach the shell unchanged.
  const std::string command = "/usr/sbin/visudo -cf '/tmp/a \"b\"\\c' && echo ok";
  const auto argv = osascript_admin_argv(command);
  // Stops the test here on a wrong size, since the lines below index the elements.
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0], "osascript");
  EXPECT_EQ(argv[1], "-e");
  EXPECT_EQ(argv[2],
            "do shell script \"/usr/sbin/visudo -cf '/tmp/a \\\"b\\\"\\\\c' && echo ok\" with "
            "administrator privileges");
}

TEST(Platform, OwnExecutableIsThisTestsResolvedPath) {
  const std::string exe = own_executable();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  // This is the file name of the test program, so renaming its build target means changing it here
  // too.
  EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "platform_tests");
  EXPECT_EQ(exe.find("/./"), std::string::npos);
  EXPECT_EQ(exe.find("/../"), std::string::npos);
}

// Root started through sudo keeps the invoking user's data; nobody else speaks for
// another user, and a malformed SUDO_UID is no user at all.
TEST(Platform, DataHomeIsTheInvokingUsersUnderSudo) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "the test needs the system's user nobody";
  // getpwnam returns a pointer to storage that later password lookups may overwrite, so the id and
  // the home are copied before data_home_for runs. The strings also keep the c_str() pointers in
  // the table valid.
  const std::string nobody_uid = std::to_string(nobody->pw_uid);
  const std::string nobody_home = nobody->pw_dir;
  struct Case {
    unsigned euid;
    const char* sudo_uid;
    const char* home;
    std::string expected;
  };
  // An unusable SUDO_UID, whether empty, with trailing letters, negative or too large for a user
  // id, falls back to HOME. The last row takes its expected value from a call with HOME unset, so
  // it shows that empty and unset are treated alike.
  const Case cases[] = {
      {0, nobody_uid.c_str(), "/root", nobody_home},
      {0, nobody_uid.c_str(), nullptr, nobody_home},
      {1000, nobody_uid.c_str(), "/home/me", "/home/me"},  // not root: its own HOME
      {0, "0", "/root", "/root"},                         // sudo from root itself
      {0, "", "/root", "/root"},
      {0, "12x", "/root", "/root"},
      {0, "-1", "/root", "/root"},
      {0, "99999999999999999999", "/root", "/root"},
      {0, nullptr, "/root", "/root"},
      {1000, nullptr, "", data_home_for(1000, nullptr, nullptr)},  // empty HOME: the database
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data_home_for(c.euid, c.sudo_uid, c.home), c.expected)
        << c.euid << " " << (c.sudo_uid ? c.sudo_uid : "(unset)");
  }
  // Without HOME the password database's entry of the real user, never empty.
  EXPECT_FALSE(data_home_for(1000, nullptr, nullptr).empty());
}

}  // namespace
}  // namespace qorl::platform
