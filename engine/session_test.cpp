// Points held through the resident location session, against the device simulator
// and the stand-in of the toolkit's library (tools/devsim/pylib): one session for
// many points, renewals, clear, a hold that ends by itself with the tool's words, the
// toolkit's failures, and the command line when the session's check fails.
#include "engine/session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/device.h"
#include "engine/location.h"
#include "engine/process.h"
#include "engine/session_internal.h"
#include "engine/session_test_support.h"
#include "engine/test_support.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class Session : public testing::SessionScenario {};
using testing::eventually;
using testing::session_pid;

TEST_F(Session, PointsGoThroughOneSession) {
  EXPECT_STREQ(holder_kind(), "session");
  const Outcome first = set_location(51.5, -0.12);
  EXPECT_TRUE(first.ok) << first.message;
  EXPECT_EQ(first.message, "Set to 51.50000, -0.12000 (holding)");
  EXPECT_EQ(phone(), (std::pair<double, double>{51.5, -0.12}));
  EXPECT_TRUE(holding());
  EXPECT_TRUE(held_location().holder_running);

  const Outcome second = set_location(-33.8688, 151.2093);
  EXPECT_EQ(second.message, "Set to -33.86880, 151.20930 (holding)");
  EXPECT_EQ(phone(), (std::pair<double, double>{-33.8688, 151.2093}));
  const HeldLocation held = held_location();
  EXPECT_EQ(held.state, HeldLocation::State::holding);
  EXPECT_EQ(held.lat, -33.8688);

  // One connection, through the route the engine chose for an iOS 17.4 phone (the
  // in-process tunnel as a user, the tunnel daemon as root); no toolkit command holds
  // anything.
  ASSERT_EQ(library("connect").size(), 1u);
  EXPECT_EQ(library("connect")[0][2], is_root() ? "tunneld" : "userspace");
  EXPECT_EQ(library("lockdown")[0][2], "00008110-001A2B3C4D5E6F70");
  EXPECT_EQ(commands("set"), 0u);
}

TEST_F(Session, AnIdleHeldPointIsSentAgain) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  EXPECT_TRUE(eventually([&] { return library("set").size() >= 4; }));
  for (const auto& set : library("set")) {
    EXPECT_EQ(set[2], "51.5");
    EXPECT_EQ(set[3], "-0.12");
  }
  EXPECT_EQ(held_location().state, HeldLocation::State::holding);
}

TEST_F(Session, ClearGoesThroughTheSessionAndKeepsIt) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  const Outcome cleared = clear_location();
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.message, "Cleared \u2014 back to real location");
  EXPECT_EQ(phone(), std::nullopt);
  EXPECT_EQ(library("clear").size(), 1u);
  EXPECT_EQ(commands("clear"), 0u);
  EXPECT_EQ(held_location().state, HeldLocation::State::none);
  EXPECT_FALSE(holding());
  // Nothing is held, so nothing is renewed; the next point needs no new connection.
  const size_t sets = library("set").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(library("set").size(), sets);
  ASSERT_TRUE(set_location(1.5, 2.5).ok);
  EXPECT_EQ(library("connect").size(), 1u);
}

TEST_F(Session, ClearWithoutASessionRunsTheClearCommand) {
  const Outcome cleared = clear_location();
  EXPECT_TRUE(cleared.ok);
  // The tunnel is up (the fake daemon lists the phone): the command line clears.
  EXPECT_EQ(cleared.message, "Cleared \u2014 back to real location");
  EXPECT_EQ(commands("clear"), 1u);
  EXPECT_TRUE(library("connect").empty());
}

struct Ending {
  const char* name;
  json library;  // the stand-in's misbehaviour after the first set, or null: SIGKILL
  const char* why;  // what held_location().why starts with
};

class SessionEnds : public Session, public ::testing::WithParamInterface<Ending> {};

TEST_P(SessionEnds, TheHoldEndsWithTheToolsWords) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  if (GetParam().library.is_null()) {
    const pid_t pid = session_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  } else {
    scenario({{"library", GetParam().library}});
  }
  ASSERT_TRUE(eventually([] { return held_location().state == HeldLocation::State::ended; }));
  const HeldLocation held = held_location();
  EXPECT_EQ(held.why.rfind(GetParam().why, 0), 0u) << held.why;
  EXPECT_EQ(held.lat, 51.5);
  EXPECT_FALSE(held.holder_running);
  EXPECT_FALSE(holding());
  EXPECT_TRUE(wait_holder_end(0));

  // The next point starts a new session.
  scenario(json::object());
  const Outcome again = set_location(1.5, 2.5);
  EXPECT_TRUE(again.ok) << again.message;
  EXPECT_EQ(library("connect").size(), 2u);
  EXPECT_EQ(held_location().why, "");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SessionEnds,
    ::testing::Values(
        Ending{"ConnectionDropped", {{"drop_after", 1}}, "Connection was terminated abruptly."},
        Ending{"Killed", nullptr, "The location session ended (exit status -9)"},
        Ending{"StopsAnswering", {{"set", "hang"}}, "The location session stopped answering for "}),
    [](const auto& info) { return std::string(info.param.name); });

struct Failure {
  const char* name;
  json library;
  const char* message;
};

class SessionFails : public Session, public ::testing::WithParamInterface<Failure> {};

TEST_P(SessionFails, ASetFailsWithTheToolkitsWords) {
  scenario({{"library", GetParam().library}});
  const Outcome o = set_location(51.5, -0.12);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, GetParam().message);
  EXPECT_EQ(held_location().state, HeldLocation::State::none);
  EXPECT_FALSE(holding());
  EXPECT_TRUE(eventually([] { return session_pid() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, SessionFails,
    ::testing::Values(
        Failure{"NotConnected", {{"connect", "fail"}, {"message", "Device is not connected"}},
                "Device is not connected"},
        Failure{"Refused",
                {{"set", "fail"}, {"message", "Developer Mode is disabled. You can try to enable it"}},
                "Developer Mode is disabled. You can try to enable it"},
        Failure{"NeverAnswers", {{"set", "hang"}}, "The location session did not answer within 5.0 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Session, AFailedSetAfterAHoldSaysThePointWasReleased) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  scenario({{"library", {{"set", "fail"}, {"message", "Device is not connected"}}}});
  const Outcome o = set_location(1.5, 2.5);
  EXPECT_EQ(o.message,
            "Device is not connected \u2014 the previous point 51.50000, -0.12000 was released");
  EXPECT_TRUE(eventually([] { return session_pid() == 0; }));
  EXPECT_EQ(phone(), std::nullopt);  // the connection went, and the phone let go
}

TEST_F(Session, AFailedCheckMeansTheCommandLine) {
  // A toolkit library without the names the session uses.
  testing::TempDir lib;
  fs::create_directories(lib.path() / "pymobiledevice3");
  testing::write_file(lib / "pymobiledevice3/__init__.py", "");
  use_library(lib.path().string());
  scenario({{"set", {{"mode", "exit"}}}});
  EXPECT_STREQ(holder_kind(), "command");
  const Outcome o = set_location(51.5, -0.12);
  EXPECT_EQ(o.message, "Set to 51.50000, -0.12000");
  EXPECT_EQ(commands("set"), 1u);
  EXPECT_TRUE(library("connect").empty());
}

TEST_F(Session, NoInterpreterMeansTheCommandLine) {
  SessionOptions o = session_options();
  o.python.clear();  // the simulator's pymobiledevice3 is a program, not a Python script
  set_session_options(o);
  reset_session_check();
  EXPECT_STREQ(holder_kind(), "command");
}

TEST_F(Session, ARouteTakesOverFromTheSession) {
  ASSERT_TRUE(set_location(51.5, -0.12).ok);
  RoutePlan plan;
  plan.waypoints = {{51.5, -0.12}, {51.501, -0.12}};
  ASSERT_TRUE(plan_track(plan.waypoints, 10, Loop::none, &plan.lap).ok);
  const Outcome started = start_route(plan);
  EXPECT_TRUE(started.ok) << started.message;
  EXPECT_EQ(library("disconnect").size(), 1u);  // let go before the play began
  EXPECT_EQ(session_pid(), 0);
  EXPECT_EQ(commands("play"), 1u);
}

TEST(LauncherInterpreter, ReadsTheScriptsFirstLines) {
  testing::TempDir dir;
  const struct {
    const char* text;
    std::vector<std::string> interpreter;
  } cases[] = {
      {"#!/opt/venv/bin/python3\nimport sys\n", {"/opt/venv/bin/python3"}},
      {"#!/usr/bin/env python3\n", {"/usr/bin/env", "python3"}},
      {"#! /usr/bin/python3 -E\n", {"/usr/bin/python3", "-E"}},
      {"#!/bin/sh\n'''exec' \"/a long/venv/bin/python\" \"$0\" \"$@\"\n' '''\n",
       {"/a long/venv/bin/python"}},
      {"#!/bin/sh\nexec python3 -m pymobiledevice3 \"$@\"\n", {}},
      {"\x7f" "ELF\x02\x01\x01", {}},
      {"#!\n", {}},
      {"", {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string file = dir / ("launcher" + std::to_string(i++));
    testing::write_file(file, c.text);
    EXPECT_EQ(launcher_interpreter(file), c.interpreter) << c.text;
  }
  EXPECT_TRUE(launcher_interpreter(dir / "missing").empty());
}

// The pinned real toolkit, where the build has one: every name and signature the
// session uses exists in it.
TEST(RealToolkit, PassesTheSessionsCheck) {
  if (::access(QORL_TOOLKIT_PYTHON, X_OK) != 0) {
    GTEST_SKIP() << "no toolkit installed at " QORL_TOOLKIT_PYTHON
                    " (set QORL_TOOLKIT_PYTHON to a toolkit's python3)";
  }
  SpawnOptions options;
  options.in = Stream::discard;
  options.out = Stream::capture;
  options.err = Stream::to_stdout;
  Child check = Child::start({QORL_TOOLKIT_PYTHON, QORL_SESSION_PROGRAM, "--check"}, options);
  EXPECT_EQ(check.wait(), 0) << check.out();
}

}  // namespace
}  // namespace nimbret
