#include "engine/readiness.h"

#include <gtest/gtest.h>

#include "engine/developer_mode.h"
#include "engine/engine.h"
#include "engine/test_support.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

using testing::FakeEndpoint;
using testing::FakeTool;

// A trusted phone is listed; the mount sub-command runs `mount`, the Developer Mode
// commands `amfi` (by default the switch reads as on).
std::string tool_with_mount(const std::string& mount, const std::string& amfi = "echo true") {
  return "case \"$1\" in\n"
         "  usbmux) echo '[{\"Identifier\":\"u1\",\"ProductVersion\":\"17.4\"}]' ;;\n"
         "  mounter) " + mount + " ;;\n"
         "  amfi) " + amfi + " ;;\n"
         "esac";
}

// Each test starts with a fresh engine, so the mounted flag starts false.
class Readiness : public ::testing::Test {
 protected:
  FakeEndpoint endpoint_;
  void SetUp() override {
    ASSERT_GT(endpoint_.port(), 0);
    default_engine().tunnel().set_port(endpoint_.port());
    endpoint_.reply(200, R"({"u1":[{"tunnel-port":1}]})");
  }
};

TEST_F(Readiness, AFailedMountReportsTheTrimmedErrorStream) {
  const struct {
    const char* mount;
    const char* message;
  } cases[] = {
      {"echo out-text; echo '  err-text  ' >&2; exit 1", "err-text"},
      {"echo out-text; echo '   ' >&2; exit 1", ""},  // blank stderr still wins
      {"echo ' only stdout '; exit 2", "only stdout"},
      {"exit 1", ""},
  };
  for (const auto& c : cases) {
    FakeTool tool(tool_with_mount(c.mount));
    const Outcome o = ensure_mounted();
    EXPECT_FALSE(o.ok) << c.mount;
    EXPECT_EQ(o.message, c.message) << c.mount;
    EXPECT_FALSE(mounted()) << c.mount;
  }
}

// One case an engine: the flag, once set, never goes back.
class MountSuccess : public Readiness, public ::testing::WithParamInterface<const char*> {};

TEST_P(MountSuccess, StatusZeroOrEitherWordCounts) {
  FakeTool tool(tool_with_mount(GetParam()));
  const Outcome o = ensure_mounted();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "DDI mounted");
  EXPECT_TRUE(mounted());
}

INSTANTIATE_TEST_SUITE_P(Words, MountSuccess,
                         ::testing::Values("exit 0", "echo 'Image ALREADY there' >&2; exit 1",
                                           "echo 'error: unmounted'; exit 1",
                                           "echo 'Mounted'; exit 7"));

TEST_F(Readiness, FailuresKeepOnlyTheLast200Characters) {
  const std::string long_text = std::string(150, 'a') + std::string(100, 'b');
  FakeTool tool(tool_with_mount("printf '" + long_text + "\\n' >&2; exit 1"));
  const Outcome o = ensure_mounted();
  EXPECT_EQ(o.message, std::string(100, 'a') + std::string(100, 'b'));
}

TEST_F(Readiness, AMountedFlagSkipsTunnelAndTool) {
  FakeTool tool(tool_with_mount("exit 0"));
  ASSERT_TRUE(ensure_mounted().ok);
  endpoint_.reply(200, "{}");  // tunnel down now
  const Outcome o = ensure_mounted();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "DDI already mounted");
  EXPECT_EQ(tool.calls(), "mounter auto-mount\n");
}

TEST_F(Readiness, NoTunnelMeansNoMount) {
  endpoint_.reply(200, "{}");
  FakeTool tool(tool_with_mount("exit 0"));
  const Outcome o = ensure_mounted();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, "tunnel not up");
  EXPECT_EQ(tool.calls(), "");
}

TEST_F(Readiness, ReadyRunsTheStepsInOrder) {
  FakeTool tool(tool_with_mount("exit 0"));
  const Outcome o = ready();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "ready");
  EXPECT_EQ(tool.calls(), "usbmux list --usb\namfi developer-mode-status\nmounter auto-mount\n");
  // Mounted once per engine; the switch, having let the image in, is not read again.
  EXPECT_EQ(ready().message, "ready");
  EXPECT_EQ(tool.calls(),
            "usbmux list --usb\namfi developer-mode-status\nmounter auto-mount\nusbmux list --usb\n");
}

TEST_F(Readiness, ReadyNamesTheFailingStep) {
  {
    FakeTool tool("echo '[{\"Identifier\":\"u1\"}]'");  // untrusted only
    EXPECT_EQ(ready().message, "No trusted iPhone connected");
    EXPECT_EQ(tool.calls(), "usbmux list --usb\n");
  }
  {
    FakeTool tool(tool_with_mount("echo 'no luck' >&2; exit 1"));
    EXPECT_EQ(ready().message, "Mount failed: no luck");
  }
}

TEST_F(Readiness, WithoutRootAndWithoutTunnelReadyFailsAtTheTunnel) {
  endpoint_.reply(200, "{}");
  FakeTool tool(tool_with_mount("exit 0"));
  const std::string message = testing::as_unprivileged([] { return ready().message; });
  EXPECT_EQ(message, "Tunnel failed: needs root \u2014 launch with: sudo ./nimbret app");
}

// What the tool says of the switch, read as on, off, or unknown with its words.
TEST(DeveloperModeReading, FromTheToolsAnswer) {
  const struct {
    int status;
    const char* out;
    const char* err;
    DeveloperMode mode;
    const char* message;
  } cases[] = {
      {0, "true\n", "", DeveloperMode::on, ""},
      {0, "false\n", "", DeveloperMode::off, ""},
      {0, "  false  ", "", DeveloperMode::off, ""},
      {0, "False\n", "", DeveloperMode::unknown, "False"},  // not the JSON it prints
      {0, "[]\n", "", DeveloperMode::unknown, "[]"},
      {1, "false\n", "", DeveloperMode::unknown, "false"},  // a failed run proves nothing
      {1, "", "ERROR No such value.\nINFO Run again\n", DeveloperMode::unknown,
       "ERROR No such value.\nINFO Run again"},
      {2, "", "", DeveloperMode::unknown, ""},
  };
  for (const auto& c : cases) {
    const DeveloperModeReading r = parse_developer_mode(c.status, c.out, c.err);
    EXPECT_EQ(r.mode, c.mode) << c.out << c.err;
    EXPECT_EQ(r.message, c.message) << c.out << c.err;
  }
}

// With the switch off, readiness says so with the steps, and neither the tunnel nor
// the mount is tried; a switch that cannot be read does not stop it.
TEST_F(Readiness, DeveloperModeOffStopsBeforeTunnelAndMount) {
  const struct {
    const char* amfi;
    const char* message;
    const char* calls;
    std::optional<bool> recorded;
  } cases[] = {
      {"echo false", DEVELOPER_MODE_OFF, "usbmux list --usb\namfi developer-mode-status\n", false},
      {"echo 'ERROR No such value.' >&2; exit 1", "ready",
       "usbmux list --usb\namfi developer-mode-status\nmounter auto-mount\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amfi);
    // The mount would succeed: only the switch can stop it here.
    FakeTool tool(tool_with_mount("exit 0", c.amfi));
    const int hits = endpoint_.hits();
    const Outcome o = ready();
    EXPECT_EQ(o.ok, std::string(c.message) == "ready");
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(tool.calls(), c.calls);
    EXPECT_EQ(developer_mode_of("u1"), c.recorded);
    EXPECT_EQ(developer_mode_of("u2"), std::nullopt);
    if (!o.ok) {
      EXPECT_FALSE(mounted());
      EXPECT_EQ(endpoint_.hits(), hits);  // the tunnel was not asked
    }
  }
}

TEST_F(Readiness, ASwitchReadIsForgottenWhenThePhoneLeaves) {
  FakeTool tool(tool_with_mount("exit 1", "echo false"));
  ASSERT_EQ(ready().message, DEVELOPER_MODE_OFF);
  EXPECT_EQ(developer_mode_of("u1"), false);
  forget_developer_mode("u2");  // another phone leaving changes nothing
  EXPECT_EQ(developer_mode_of("u1"), false);
  forget_developer_mode("u1");
  EXPECT_EQ(developer_mode_of("u1"), std::nullopt);
}

TEST_F(Readiness, TheRevealAsksTheToolAndReportsItsWords) {
  {
    FakeTool tool(tool_with_mount("exit 0", "exit 0"));
    const Outcome o = reveal_developer_mode();
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.message, DEVELOPER_MODE_REVEALED);
    EXPECT_EQ(tool.calls(), "amfi reveal-developer-mode\n");
  }
  {
    FakeTool tool(tool_with_mount("exit 0", "echo '  ERROR Device is not connected.  ' >&2; exit 1"));
    const Outcome o = reveal_developer_mode();
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "ERROR Device is not connected.");
  }
}

}  // namespace
}  // namespace nimbret
