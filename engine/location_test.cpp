#include "engine/location.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/process.h"
#include "engine/readiness.h"
#include "engine/test_support.h"
#include "engine/text.h"
#include "engine/toolkit.h"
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

// A set that holds as the toolkit does: records its process id, prints the prompt
// (only through an unbuffered stream, as Python does on a pipe), then runs `then`.
std::string holder(const std::string& pid_file, const std::string& then = "exec sleep 60") {
  return "echo $$ > '" + pid_file + "'; "
         "[ \"$PYTHONUNBUFFERED\" = 1 ] && echo \"" + std::string(HOLD_PROMPT) + "\"; " + then;
}

// True once the process has been reaped (a zombie still takes signal 0).
bool gone(const std::string& pid_file) {
  const std::string pid = trim(testing::read_file(pid_file));
  for (int i = 0; i < 300; ++i) {
    if (!pid.empty() && ::kill(std::stoi(pid), 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class Location : public ::testing::Test {
 protected:
  FakeEndpoint endpoint_;
  void SetUp() override {
    ASSERT_GT(endpoint_.port(), 0);
    default_engine().tunnel().set_port(endpoint_.port());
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
  testing::TempDir dir;
  FakeTool fake(tool(holder(dir / "pid", "trap 'kill $!; sleep 1; exit 0' TERM; sleep 60 & wait")));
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
  EXPECT_EQ(held_location().state, HeldLocation::State::none);
  EXPECT_EQ(fake.calls().find("simulate-location clear"), std::string::npos);
  EXPECT_TRUE(gone(dir / "pid"));  // reaped once it ended, with nothing else started
}

// The prompt line confirms the hold at once; a tool that never prints it holds once
// the hold wait has passed; one that ends was no holder.
TEST_F(Location, TheHoldIsConfirmedByThePromptOrAfterTheWait) {
  testing::TempDir dir;
  const struct {
    std::string set;
    double wait;
    const char* message;
    bool holds;
  } cases[] = {
      // The prompt, then an end of its own after a while: confirmed before that end.
      {holder(dir / "pid", "sleep 2; exit 0"), HOLD_WAIT_SECONDS,
       "Set to 1.00000, 2.00000 (holding)", true},
      // No prompt at all (an older tool): the wait decides.
      {"exec sleep 60", 0.3, "Set to 1.00000, 2.00000 (holding)", true},
      {"sleep 1; exit 0", HOLD_WAIT_SECONDS, "Set to 1.00000, 2.00000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    FakeTool fake(tool(c.set));
    set_hold_wait(c.wait);
    EXPECT_EQ(set_location(1, 2).message, c.message);
    const HeldLocation held = held_location();
    EXPECT_EQ(held.state, HeldLocation::State::holding);
    EXPECT_EQ(held.lat, 1);
    EXPECT_EQ(held.lng, 2);
    EXPECT_EQ(held.holder_running, c.holds);
    clear_location();
  }
}

TEST_F(Location, AHolderThatEndsByItselfIsReapedAndItsEndRecorded) {
  const struct {
    const char* then;
    const char* why;
  } ends[] = {
      {"sleep 1; exit 0", "its process exited with status 0"},
      {"sleep 1; printf 'ERROR Device is not connected.\\n\\n'; exit 1",
       "ERROR Device is not connected."},
      {"sleep 1; kill -9 $$", "its process was killed (signal 9)"},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.then);
    testing::TempDir dir;
    FakeTool fake(tool(holder(dir / "pid", end.then)));
    const auto before = std::chrono::system_clock::now();
    ASSERT_EQ(set_location(48.8584, 2.2945).message, "Set to 48.85840, 2.29450 (holding)");
    const HeldLocation held = held_location();
    EXPECT_EQ(held.state, HeldLocation::State::holding);
    EXPECT_TRUE(held.holder_running);
    EXPECT_GE(held.since, before);

    ASSERT_TRUE(wait_holder_end(30));
    EXPECT_TRUE(gone(dir / "pid"));  // no zombie left for a later set or clear to collect
    const HeldLocation ended = held_location();
    EXPECT_EQ(ended.state, HeldLocation::State::ended);
    EXPECT_EQ(ended.lat, 48.8584);
    EXPECT_EQ(ended.lng, 2.2945);
    EXPECT_FALSE(ended.holder_running);
    EXPECT_GE(ended.since, held.since);
    EXPECT_EQ(ended.why, end.why);
    EXPECT_FALSE(holding());
    EXPECT_EQ(clear_location().message, "Cleared \u2014 back to real location");
    EXPECT_EQ(held_location().state, HeldLocation::State::none);
    EXPECT_EQ(held_location().why, "");
  }
}

TEST_F(Location, ANewSetEndsTheRunningHolder) {
  testing::TempDir dir;
  FakeTool fake(tool("if [ \"$6\" = 1.0 ]; then " + holder(dir / "first") + "; else " +
                     holder(dir / "second") + "; fi"));
  ASSERT_EQ(set_location(1, 2).message, "Set to 1.00000, 2.00000 (holding)");
  ASSERT_TRUE(holding());
  endpoint_.reply(200, "{}");  // readiness fails: the holder stays
  testing::as_unprivileged([] { return set_location(3, 4).message; });
  EXPECT_TRUE(holding());
  EXPECT_EQ(held_location().lat, 1);
  endpoint_.reply(200, R"({"u1":[1]})");
  const Outcome o = set_location(3, 4);  // ends the first, holds the second
  EXPECT_EQ(o.message, "Set to 3.00000, 4.00000 (holding)");
  EXPECT_EQ(held_location().lat, 3);
  EXPECT_TRUE(gone(dir / "first"));
  const Outcome cleared = clear_location();
  EXPECT_EQ(cleared.message, "Cleared \u2014 back to real location");
  EXPECT_FALSE(holding());
  EXPECT_TRUE(gone(dir / "second"));  // both ended holders reaped: no zombies left
  reap_abandoned();
  EXPECT_EQ(abandoned_count(), 0u);
}

// A holder that takes its time to let go of the phone once signalled: the next one
// starts only after it has, so its release cannot undo the new point.
TEST_F(Location, TheNextHolderStartsAfterThePreviousOneLetGo) {
  testing::TempDir dir;
  const std::string order = dir / "order";
  FakeTool fake(tool("trap 'sleep 0.3; echo \"released $6\" >> " + order + "; exit 0' TERM; "
                     "echo \"set $6\" >> " + order + "; "
                     "[ \"$PYTHONUNBUFFERED\" = 1 ] && echo \"" + std::string(HOLD_PROMPT) + "\"; "
                     "while :; do sleep 0.05; done"));
  ASSERT_TRUE(set_location(1, 2).ok);
  ASSERT_TRUE(set_location(3, 4).ok);
  EXPECT_EQ(testing::read_file(order), "set 1.0\nreleased 1.0\nset 3.0\n");
  EXPECT_TRUE(clear_location().ok);
}

TEST_F(Location, AFailedSetAfterEndingAHoldSaysThePointWasReleased) {
  testing::TempDir dir;
  FakeTool fake(tool("if [ \"$6\" = 1.0 ]; then " + holder(dir / "pid") +
                     "; else echo 'Device is not connected'; exit 1; fi"));
  ASSERT_EQ(set_location(1, 2).message, "Set to 1.00000, 2.00000 (holding)");
  const Outcome failed = set_location(3, 4);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.message,
            "Device is not connected \u2014 the previous point 1.00000, 2.00000 was released");
  EXPECT_EQ(held_location().state, HeldLocation::State::none);
  // Nothing was held any more: a second failure has nothing to release.
  EXPECT_EQ(set_location(3, 4).message, "Device is not connected");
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
