#include "engine/readiness.h"

#include <gtest/gtest.h>

#include "engine/test_support.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

using testing::FakeEndpoint;
using testing::FakeTool;

// A trusted phone is listed; the mount sub-command runs `mount`.
std::string tool_with_mount(const std::string& mount) {
  return "case \"$1\" in\n"
         "  usbmux) echo '[{\"Identifier\":\"u1\",\"ProductVersion\":\"17.4\"}]' ;;\n"
         "  mounter) " + mount + " ;;\n"
         "esac";
}

// Each test runs in a process of its own, so the mounted flag starts false.
class Readiness : public ::testing::Test {
 protected:
  FakeEndpoint endpoint_;
  void SetUp() override {
    ASSERT_GT(endpoint_.port(), 0);
    TUNNEL.set_port(endpoint_.port());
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

// One case a process: the flag, once set, never goes back.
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
  EXPECT_EQ(tool.calls(), "usbmux list --usb\nmounter auto-mount\n");
  EXPECT_EQ(ready().message, "ready");  // mounted once per process
  EXPECT_EQ(tool.calls(), "usbmux list --usb\nmounter auto-mount\nusbmux list --usb\n");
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

}  // namespace
}  // namespace nimbret
