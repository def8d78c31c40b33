/*
 * Checks version parsing, the root decision built on it and the environment given to developer
 * commands. A fake tool plays the toolkit and logs its calls, which shows how often the version is
 * really asked for. Where the outcome depends on root, the expectation follows the user running
 * the tests, and the same code is run again unprivileged, so the non-root path is covered either
 * way.
 */
#include "engine/toolkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/test_support.h"

namespace nimbret {
namespace {

// Covers one to three parts, a fourth part that is dropped, leading blanks and quotes, and texts
// whose first other character is not a digit. "9.30" must give 30 as its second part, not 3: parts
// are whole numbers, not decimals.
TEST(ToolkitVersion, ReadsTheLeadingNumbersOfOddTexts) {
  const struct {
    const char* text;
    std::optional<Version> version;
  } cases[] = {
      {"10.1.2", Version{10, 1, 2}},      {"9.30", Version{9, 30, 0}},
      {"17", Version{17, 0, 0}},          {"17.4.1", Version{17, 4, 1}},
      {"18.0 beta", Version{18, 0, 0}},   {"10.0.0rc1", Version{10, 0, 0}},
      {" \"10.2.0\"", Version{10, 2, 0}}, {"17.", Version{17, 0, 0}},
      {"1.2.3.4", Version{1, 2, 3}},      {"", std::nullopt},
      {"beta", std::nullopt},             {"v10.0.0", std::nullopt},
      {"-1", std::nullopt},               {".5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.version) << c.text;
}

TEST(ToolkitVersion, IsAskedOnceAndAnUnparsableOneCountsAsOld) {
  testing::FakeTool tool("[ \"$1\" = version ] && echo 'not-a-version'");
  EXPECT_EQ(toolkit_version(), "not-a-version");
  EXPECT_EQ(toolkit_version(), "not-a-version");
  EXPECT_FALSE(toolkit_builds_tunnels());
  // Three requests, two direct and one through toolkit_builds_tunnels, but a single run of the
  // tool.
  EXPECT_EQ(tool.calls(), "version\n");
  // Old toolkit: every phone needs the daemon.
  EXPECT_TRUE(root_needed_for(Device{"u1", "Ann", "18.2"}));
}

TEST(ToolkitAccess, ATenToolkitSparesRootForNewPhonesOnly) {
  testing::FakeTool tool("[ \"$1\" = version ] && echo '10.0.0'");
  EXPECT_TRUE(toolkit_builds_tunnels());
  for (const char* ios : {"17.4", "17.4.1", "18.0 beta", "18.2", "26.0"})
    EXPECT_FALSE(root_needed_for(Device{"u1", "Ann", ios})) << ios;
  // "17" reads as 17.0.0 and so falls below 17.4.0; the empty text and "beta" do not parse and
  // count as old.
  for (const char* ios : {"16.7.2", "17", "17.2", "17.3.1", "", "beta"})
    EXPECT_TRUE(root_needed_for(Device{"u1", "Ann", ios})) << ios;
  const Device phone{"u1", "Ann", "18.2"};
  EXPECT_EQ(access_for(phone), geteuid() == 0 ? Access::tunnel_daemon : Access::in_process);
  // The answer comes back from the unprivileged run as text, hence "yes" and "no" rather than the
  // enum.
  const std::string in_process =
      testing::as_unprivileged([&] { return access_for(phone) == Access::in_process ? "yes" : "no"; });
  EXPECT_EQ(in_process, "yes");
}

TEST(ToolkitEnvironment, DeveloperCommandsGetUnbufferedOutputAndTheEnginesWayToThePhone) {
  // What a user's shell may have exported, each of which would send a command
  // another way than the engine's.
  const testing::EnvGuard exported[] = {
      {"PYTHONUNBUFFERED", "0"},
      {"QORL_KEPT", "yes"},
      {"PYMOBILEDEVICE3_DEFAULT_FALLBACK", "native"},
      {"PYMOBILEDEVICE3_PREFER_TUNNELD", "1"},
      {"PYMOBILEDEVICE3_TUNNEL", "u1"},
      {"PYMOBILEDEVICE3_USERSPACE", "1"},
      {"PYMOBILEDEVICE3_NATIVE", "1"},
  };
  // Keeps only the variables under test, each followed by a space; the rest of the environment
  // differs from machine to machine.
  const auto summary = [](const std::vector<std::string>& env) {
    std::string out;
    for (const auto& entry : env)
      if (entry.starts_with("PYMOBILEDEVICE3_") || entry.starts_with("PYTHONUNBUFFERED=") ||
          entry.starts_with("QORL_KEPT="))
        out += entry + " ";
    return out;
  };
  // PYMOBILEDEVICE3_TUNNEL stays for root, as only the _USERSPACE and _NATIVE switches are removed
  // there. The exported fallback "native" must be gone, not merely followed by the new value.
  const std::string as_root =
      "QORL_KEPT=yes PYMOBILEDEVICE3_TUNNEL=u1 PYTHONUNBUFFERED=1 PYMOBILEDEVICE3_PREFER_TUNNELD=1 "
      "PYMOBILEDEVICE3_DEFAULT_FALLBACK=tunneld ";
  // The mirror case: _USERSPACE and _NATIVE stay, while _PREFER_TUNNELD and _TUNNEL are dropped.
  const std::string as_user =
      "QORL_KEPT=yes PYMOBILEDEVICE3_USERSPACE=1 PYMOBILEDEVICE3_NATIVE=1 PYTHONUNBUFFERED=1 "
      "PYMOBILEDEVICE3_DEFAULT_FALLBACK=userspace ";
  // Compared as sets: the order of our own environment is the C library's.
  const auto sorted = [](std::string text) {
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
      // Each word in the summary ends with a space, so the search finds one every time and the
      // loop ends exactly at the text's end.
      const size_t end = text.find(' ', at);
      words.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::sort(words.begin(), words.end());
    std::string out;
    for (const auto& w : words) out += w + " ";
    return out;
  };
  EXPECT_EQ(sorted(summary(developer_environment())), sorted(geteuid() == 0 ? as_root : as_user));
  const std::string unprivileged =
      testing::as_unprivileged([&] { return summary(developer_environment()); });
  EXPECT_EQ(sorted(unprivileged), sorted(as_user));
}

}  // namespace
}  // namespace nimbret
