#include "engine/location.h"

#include <gtest/gtest.h>

#include "engine/readiness.h"
#include "engine/test_support.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

using testing::FakeEndpoint;
using testing::FakeTool;

// A trusted phone, a mount that works, and `set` / `clear` as given.
std::string tool(const std::string& set, const std::string& clear = "exit 0") {
  return "case \"$1 $4\" in\n"
         "  usbmux*) echo '[{\"Identifier\":\"u1\",\"ProductVersion\":\"17.4\"}]' ;;\n"
         "  mounter*) exit 0 ;;\n"
         "  *' set') " + set + " ;;\n"
         "  *' clear') " + clear + " ;;\n"
         "esac";
}

class Location : public ::testing::Test {
 protected:
  FakeEndpoint endpoint_{TUNNELD_PORT};
  void SetUp() override {
    ASSERT_EQ(endpoint_.port(), TUNNELD_PORT) << "port 49151 is taken";
    endpoint_.reply(200, R"({"u1":[{"tunnel-port":1}]})");
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Location, ASetThatEndsAtOnceIsNotAHolder) {
  FakeTool fake(tool("exit 0"));
  const Outcome o = set_location(13, -33.8688);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "Set to 13.00000, -33.86880");
  EXPECT_FALSE(holding());
  EXPECT_EQ(lines(fake.calls()).back(), "developer dvt simulate-location set -- 13.0 -33.8688");
}

TEST_F(Location, CoordinatesReachTheToolInShortestForm) {
  FakeTool fake(tool("exit 0"));
  set_location(0.00001, -0.000015);
  EXPECT_EQ(lines(fake.calls()).back(), "developer dvt simulate-location set -- 1e-05 -1.5e-05");
}

TEST_F(Location, AFailingSetReportsTheTailOfItsOutput) {
  const struct {
    const char* set;
    const char* message;
  } cases[] = {
      {"exit 1", "set failed"},
      {"echo '  ' ; exit 1", "set failed"},
      {"echo 'to stdout'; echo 'to stderr' >&2; exit 4", "to stdout\nto stderr"},
      {"kill -9 $$", "set failed"},
  };
  for (const auto& c : cases) {
    FakeTool fake(tool(c.set));
    const Outcome o = set_location(1, 2);
    EXPECT_FALSE(o.ok) << c.set;
    EXPECT_EQ(o.message, c.message) << c.set;
  }
  FakeTool fake(tool("printf 'x%.0s' $(seq 300); echo; echo 'the reason'; exit 1"));
  const Outcome o = set_location(1, 2);
  EXPECT_EQ(o.message, std::string(189, 'x') + "\nthe reason");
}

TEST_F(Location, OutputLargerThanAPipeIsReadNotMistakenForHolding) {
  FakeTool fake(tool("head -c 300000 /dev/zero | tr '\\0' y; exit 0"));
  const Outcome o = set_location(1, 2);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "Set to 1.00000, 2.00000");
}

TEST_F(Location, NotReadyLeavesEverythingAlone) {
  endpoint_.reply(200, "{}");
  FakeTool fake(tool("exit 0"));
  const std::string message =
      testing::as_unprivileged([] { return set_location(1, 2).message; });
  EXPECT_EQ(message, "Tunnel failed: needs root \u2014 launch with: sudo ./nimbret app");
  EXPECT_EQ(fake.calls().find("simulate-location"), std::string::npos);
}

TEST_F(Location, ClearEndsTheHolderWithoutWaitingForIt) {
  FakeTool fake(tool("trap 'kill $!; sleep 1; exit 0' TERM; sleep 60 & wait"));
  const Outcome first = set_location(51.5, -0.12);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.message, "Set to 51.50000, -0.12000 (holding)");
  EXPECT_TRUE(holding());

  // The tunnel is gone: the holder is signalled (it takes a second to end) and the
  // tool is not asked to clear.
  endpoint_.reply(200, "{}");
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(clear_location().message, "Cleared");  // no tunnel: the tool is not asked
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));  // no wait
  EXPECT_FALSE(holding());
  EXPECT_EQ(fake.calls().find("simulate-location clear"), std::string::npos);
}

TEST_F(Location, ANewSetEndsTheRunningHolder) {
  FakeTool fake(tool("exec sleep 60"));
  ASSERT_TRUE(set_location(1, 2).ok);
  ASSERT_TRUE(holding());
  endpoint_.reply(200, "{}");  // readiness fails: the holder stays
  testing::as_unprivileged([] { return set_location(3, 4).message; });
  EXPECT_TRUE(holding());
  endpoint_.reply(200, R"({"u1":[1]})");
  const Outcome o = set_location(3, 4);  // ends the first, holds the second
  EXPECT_EQ(o.message, "Set to 3.00000, 4.00000 (holding)");
  const Outcome cleared = clear_location();
  EXPECT_EQ(cleared.message, "Cleared \u2014 back to real location");
  EXPECT_FALSE(holding());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reap_abandoned();
  EXPECT_EQ(abandoned_count(), 0u);  // both ended holders reaped: no zombies left
}

TEST_F(Location, ClearWithATunnelRunsTheToolAndIgnoresItsFailure) {
  FakeTool fake(tool("exit 0", "echo broken >&2; exit 9"));
  const Outcome o = clear_location();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.message, "Cleared \u2014 back to real location");
  EXPECT_EQ(lines(fake.calls()).back(), "developer dvt simulate-location clear");
}

TEST_F(Location, AClearThatCannotStartTheToolIsPassedOn) {
  testing::TempDir empty;
  testing::PathGuard only(empty.path().string(), true);
  EXPECT_THROW(clear_location(), SpawnError);
}

}  // namespace
}  // namespace nimbret
