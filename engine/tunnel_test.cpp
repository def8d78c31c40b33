/*
 * Runs the tunnel manager against a fake status endpoint and a fake tool that stands in for the
 * daemon, each test on a port of its own. The probe tests fix which replies count as devices, and
 * the start tests fix when a daemon is launched, how long it is waited for and which error is
 * kept. Tests that may launch the daemon need root and are skipped otherwise; the non-root paths
 * run through as_unprivileged.
 */
#include "engine/tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "engine/test_support.h"

namespace nimbret {
namespace {

using testing::FakeEndpoint;
using testing::FakeTool;

// Spelled out again because the manager's own texts are private to its source file: a change of
// wording has to be made in both places.
const std::string kNeedsRoot = "needs root \u2014 launch with: sudo ./nimbret app";
const std::string kTimeout = "timeout \u2014 did you tap 'Allow' / 'Trust' on the iPhone?";

// A stand-in daemon: records its launch and runs until it is terminated.
const char* kDaemon = "exec sleep 30";

TEST(TunneldProbe, CountsOnlyKeysWithSetValues) {
  FakeEndpoint endpoint;
  Tunneld t("127.0.0.1", endpoint.port());
  // The rows cover each kind of unset value, the order of the keys, a 500 that still counts, and
  // bodies that are not JSON objects. In the last row "u" is set, yet 65 nested arrays inside the
  // object make the whole reply absent rather than just the deep key.
  const struct {
    int status;
    std::string body;
    std::optional<std::vector<std::string>> devices;
  } cases[] = {
      {200, "{}", std::vector<std::string>{}},
      {200, R"({"a":[]})", std::vector<std::string>{}},
      {200, R"({"a":null,"b":0,"c":0.0,"d":"","e":{},"f":false})", std::vector<std::string>{}},
      {200, R"({"z":[{"tunnel":1}],"a":[],"m":"x"})", std::vector<std::string>{"z", "m"}},
      {500, R"({"u":[1]})", std::vector<std::string>{"u"}},
      {200, R"(["u"])", std::nullopt},
      {200, "not json", std::nullopt},
      {200, "", std::nullopt},
      {200, R"({"u":[1],"deep":)" + std::string(65, '[') + std::string(65, ']') + "}",
       std::nullopt},
  };
  for (const auto& c : cases) {
    endpoint.reply(c.status, c.body);
    EXPECT_EQ(t._tunneld_devices(), c.devices) << c.body;
    EXPECT_EQ(t.alive(), c.devices && !c.devices->empty()) << c.body;
  }
}

TEST(TunneldProbe, UnreachableOrHangingEndpointsCountAsAbsent) {
  EXPECT_FALSE(Tunneld("127.0.0.1", testing::free_port())._tunneld_devices());
  FakeEndpoint slow;
  // The reply comes after 3 s while the probe gives up after 2 s; the 2.9 s bound below therefore
  // shows that the probe did not wait for it.
  slow.reply(200, R"({"u":[1]})", 3000);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(Tunneld("127.0.0.1", slow.port())._tunneld_devices());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2900));
}

TEST(TunneldStart, AnAliveTunnelIsOkEvenWithoutRoot) {
  FakeEndpoint endpoint;
  endpoint.reply(200, R"({"u":[1]})");
  // The outcome is packed into one string to bring it back from the unprivileged run; to_string
  // turns the bool into 1 or 0.
  const std::string result = testing::as_unprivileged([&] {
    Tunneld t("127.0.0.1", endpoint.port());
    const Outcome o = t.start(1.0);
    return std::to_string(o.ok) + "|" + o.message + "|" + (t.error() ? *t.error() : "none");
  });
  EXPECT_EQ(result, "1|tunnel already up|none");
}

TEST(TunneldStart, WithoutRootNothingIsLaunched) {
  FakeEndpoint endpoint;  // up, no device yet
  FakeTool tool(kDaemon);
  const std::string result = testing::as_unprivileged([&] {
    Tunneld t("127.0.0.1", endpoint.port());
    const Outcome o = t.start(1.0);
    return std::to_string(o.ok) + "|" + o.message + "|" + t.error().value_or("none");
  });
  EXPECT_EQ(result, "0|" + kNeedsRoot + "|" + kNeedsRoot);
  // No call was logged: the root check comes before any launch.
  EXPECT_EQ(tool.calls(), "");
}

// A skip in SetUp keeps the test body from running, so the tests below can take root for granted.
class TunneldAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "launching the daemon needs root";
  }
};

TEST_F(TunneldAsRoot, UnreachableEndpointLaunchesTheDaemonOnceThenPolls) {
  FakeTool tool(kDaemon);
  Tunneld t("127.0.0.1", testing::free_port());
  // The fake daemon never opens the port, so each probe fails and the call ends in the time-out,
  // with one launch however many polls followed.
  const Outcome o = t.start(1.0);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, kTimeout);
  EXPECT_EQ(t.error(), kTimeout);
  EXPECT_EQ(tool.calls(), "remote tunneld\n");
  ASSERT_TRUE(t.launched_pid());
  // Signal 0 delivers nothing and only checks that the process exists.
  EXPECT_EQ(kill(*t.launched_pid(), 0), 0);  // left running after the time-out
  t.stop();
  EXPECT_FALSE(t.launched_pid());
}

TEST_F(TunneldAsRoot, AZeroTimeoutFailsAtOnceAfterTheLaunch) {
  FakeTool tool(kDaemon);
  Tunneld t("127.0.0.1", testing::free_port());
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(t.start(0).message, kTimeout);
  // One poll pause is 0.8 s, so finishing sooner shows that the loop was not entered.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(800));  // no poll pause
  // The launch is not waited for: give the stand-in a moment to log it.
  for (int i = 0; i < 100 && tool.calls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tool.calls(), "remote tunneld\n");
  t.stop();
}

TEST_F(TunneldAsRoot, AnEndpointWithoutDevicesIsWaitedOnNotRelaunched) {
  FakeEndpoint endpoint;
  FakeTool tool(kDaemon);
  Tunneld t("127.0.0.1", endpoint.port());
  EXPECT_EQ(t.start(1.0).message, kTimeout);
  EXPECT_EQ(tool.calls(), "");
  // With a timeout of 1.0 the expected count is four: the first alive, the launch check, then
  // polls at about 0 and 0.8 s. The bounds leave one either way for a slow machine.
  const int probes = endpoint.hits();
  EXPECT_GE(probes, 3);  // alive, the launch check, then about one per 0.8 s
  EXPECT_LE(probes, 5);
}

TEST_F(TunneldAsRoot, ALaterSuccessKeepsTheOldError) {
  FakeEndpoint endpoint;
  FakeTool tool(kDaemon);
  Tunneld t("127.0.0.1", endpoint.port());
  // Fails with the time-out and so leaves the error that must outlive the success below.
  EXPECT_FALSE(t.start(0.1).ok);
  endpoint.reply(200, R"({"u":[1]})");
  const Outcome o = t.start(1.0);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "tunnel already up");
  EXPECT_EQ(t.error(), kTimeout);
}

TEST_F(TunneldAsRoot, TheTunnelComingUpWhileWaitingEndsTheWait) {
  FakeEndpoint endpoint;
  FakeTool tool(kDaemon);
  Tunneld t("127.0.0.1", endpoint.port());
  // The device appears at 0.5 s, after the first poll and before the one at about 0.8 s, so the
  // answer must be "tunnel up" and not "tunnel already up".
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    endpoint.reply(200, R"({"u":[1]})");
  });
  const Outcome o = t.start(10.0);
  // Joined before the checks, as the thread uses the endpoint and a joinable std::thread must not
  // be destroyed.
  later.join();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "tunnel up");
  EXPECT_FALSE(t.error());
}

TEST_F(TunneldAsRoot, ADaemonThatCannotBeStartedIsPassedOn) {
  testing::TempDir empty;
  testing::PathGuard only(empty.path().string(), true);
  Tunneld t("127.0.0.1", testing::free_port());
  // The exception leaves start before the child is stored and before any error is set, which the
  // two checks below confirm.
  EXPECT_THROW(t.start(1.0), SpawnError);
  EXPECT_FALSE(t.error());
  EXPECT_FALSE(t.launched_pid());
}

// Stopping is allowed before any start: no child is running, so no signal is sent.
TEST(TunneldStop, WithNothingLaunchedOnlyClears) {
  Tunneld t("127.0.0.1", testing::free_port());
  t.stop();
  EXPECT_FALSE(t.launched_pid());
}

}  // namespace
}  // namespace nimbret

namespace nimbret {
namespace {

// The body arrives in two chunks with hexadecimal sizes: 6 bytes for {"u1": and d, that is 13, for
// the rest. Only the joined text is valid JSON, so a reader that left the chunk sizes in or
// stopped after the first chunk would give no device.
TEST(TunneldProbe, ReadsChunkedReplies) {
  // Declared outside the block so that the result outlives the server, which is gone before the
  // comparison.
  std::optional<std::vector<std::string>> devices;
  {
    qorl::test_http::Peer server([](const qorl::test_http::PeerRequest&, qorl::test_http::Link& link) {
      link.send(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
          "6\r\n{\"u1\":\r\nd\r\n[{\"port\":1}]}\r\n0\r\n\r\n");
    });
    devices = Tunneld("127.0.0.1", server.port())._tunneld_devices();
  }
  EXPECT_EQ(devices, std::vector<std::string>{"u1"});
}

}  // namespace
}  // namespace nimbret
