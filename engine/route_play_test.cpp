// Routes played as the holder, against the device simulator: what the play command
// is given, where the route stands, pause and resume, loops, and the play's failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/engine.h"
#include "engine/gpx.h"
#include "engine/location.h"
#include "engine/location_internal.h"
#include "engine/route.h"
#include "engine/test_support.h"
#include "engine/text.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using RouteState = HeldLocation::Route::State;

// Calls `done` on the caller's thread about every 20 ms, with a steady clock so that a change of
// the system time neither cuts the wait short nor stretches it.
bool eventually(const std::function<bool()>& done, double seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline: what came true during the last sleep still counts, and with
  // `seconds` at 0 the condition is still asked once.
  return done();
}

// About `metres` due north of (51.5, -0.12).
Point north(double metres) { return {51.5 + metres / 111195.0, -0.12}; }

// Kills our child process that plays `file` (a play of an earlier test may still be
// ending).
bool kill_play_of(const std::string& file) {
  // The arguments are matched with a NUL between them. Each NUL is added as a char, since one
  // inside a string literal would end the text there.
  const std::string wanted = std::string("simulate-location") + '\0' + "play" + '\0' + file;
  const pid_t play = testing::child_of(getpid(), [&](const std::string& cmdline) {
    return cmdline.find(wanted) != std::string::npos;
  });
  // The check for 0 must come first: kill(0, ...) would signal the whole process group, this test
  // included.
  return play != 0 && kill(play, SIGKILL) == 0;
}

// Builds the plan start_route() takes, with the lap timed by plan_track(). A failed planning is
// noted with EXPECT, as ASSERT cannot be used in a function that returns a value, so the test goes
// on after it.
RoutePlan plan(std::vector<Point> points, double metres_per_second, Loop loop = Loop::none,
               long jitter_ms = 0) {
  RoutePlan p;
  p.waypoints = points;
  EXPECT_TRUE(plan_track(points, metres_per_second, loop, &p.lap).ok);
  p.loop = loop;
  p.speed = metres_per_second;
  p.jitter_ms = jitter_ms;
  return p;
}

class RoutePlay : public ::testing::Test {
 protected:
  testing::TempDir state_;
  testing::PathGuard path_{DEVSIM_BIN_DIR};
  testing::FakeEndpoint endpoint_;

  void SetUp() override {
    setenv("QORL_DEVSIM_DIR", state_.path().c_str(), 1);
    // The simulator wants a live daemon when the engine (as root) prefers it; we are one.
    testing::write_file(state_ / "tunneld.pid", std::to_string(getpid()));
    // A fatal failure here skips the test's body, so no route is started without an endpoint for
    // the tunnel; TearDown() still runs.
    ASSERT_GT(endpoint_.port(), 0);
    default_engine().tunnel().set_port(endpoint_.port());
    endpoint_.reply(200, R"({"00008110-001A2B3C4D5E6F70":[{"tunnel-port":1}]})");
    scenario(R"({"play":{"speedup":1}})");
  }
  void TearDown() override {
    // The engine is shared by the whole process, so a point or play left held would reach into the
    // next test. The holder is released and waited for before the simulator's directory is taken
    // from the environment.
    release_holder();
    wait_holder_end(30);
    unsetenv("QORL_DEVSIM_DIR");
  }

  // The text is a whole scenario, not merged with the one before: a test that gives its own has to
  // name a speedup again if it wants one.
  void scenario(const std::string& text) { testing::write_file(state_ / "scenario.json", text); }

  // The calls the simulator logged, each its arguments.
  std::vector<std::vector<std::string>> calls(const std::string& command) const {
    std::vector<std::vector<std::string>> found;
    std::stringstream lines(testing::read_file(state_ / "calls.log"));
    for (std::string line; std::getline(lines, line);) {
      const auto args = json::parse(line).get<std::vector<std::string>>();
      // The command is the fourth argument, as in "developer dvt simulate-location play FILE";
      // shorter calls are passed over. So in what is returned, [4] is a play's file, and for a set
      // [4] is "--" with latitude and longitude in [5] and [6].
      if (args.size() > 3 && args[3] == command) found.push_back(args);
    }
    return found;
  }
  std::optional<Point> phone() const {
    const std::string text = testing::read_file(state_ / "location.json");
    if (text.empty()) return std::nullopt;
    const json j = json::parse(text);
    return Point{j["lat"], j["lng"]};
  }
  static std::vector<GpxPoint> gpx_of(const std::string& path) {
    std::vector<GpxPoint> points;
    EXPECT_TRUE(read_gpx(path, &points).ok) << path;
    return points;
  }
  // Gives `ended` both for a route that ended and for no route at all; a test that must tell them
  // apart looks at held_location().route.
  static RouteState route_state() {
    const auto held = held_location();
    return held.route ? held.route->state : RouteState::ended;
  }
};

TEST_F(RoutePlay, ThePlayGetsThePlannedTrackInAPrivateFileRemovedAtTheEnd) {
  const RoutePlan p = plan({north(0), north(60)}, 30, Loop::none, 250);
  const Outcome o = start_route(p);
  ASSERT_TRUE(o.ok) << o.message;
  // 60 m at 30 m/s is 2 s.
  EXPECT_EQ(o.message, "Route started: 60 m, 2 s");
  const auto plays = calls("play");
  ASSERT_EQ(plays.size(), 1u);
  const std::string file = plays[0][4];
  EXPECT_EQ(std::vector<std::string>(plays[0].begin(), plays[0].begin() + 4),
            (std::vector<std::string>{"developer", "dvt", "simulate-location", "play"}));
  // The plan's jitter of 250 ms goes to the tool as an option; the times written in the file stay
  // the planned ones, as checked below.
  EXPECT_EQ(std::vector<std::string>(plays[0].begin() + 5, plays[0].end()),
            (std::vector<std::string>{"--timing-randomness-range", "250"}));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(file).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // The file holds the lap: same points, same gaps in time.
  const auto points = gpx_of(file);
  ASSERT_EQ(points.size(), p.lap.points.size());
  // The file's times are compared as gaps from its first point, as the lap counts its seconds from
  // its own start. In latitude 1e-7 degrees is about 1 cm.
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].at.lat, p.lap.points[i].at.lat, 1e-7);
    EXPECT_NEAR(points[i].at.lng, p.lap.points[i].at.lng, 1e-7);
    ASSERT_TRUE(points[i].time);
    EXPECT_NEAR(*points[i].time - *points[0].time, p.lap.points[i].seconds, 1e-3);
  }

  const HeldLocation held = held_location();
  EXPECT_EQ(held.state, HeldLocation::State::holding);
  ASSERT_TRUE(held.route);
  EXPECT_NEAR(held.route->metres, 60, 0.5);
  EXPECT_EQ(held.route->seconds, p.lap.duration());
  EXPECT_EQ(held.route->speed, 30);
  EXPECT_EQ(held.route->loop, Loop::none);
  EXPECT_GE(held.route->at.done, 0);
  EXPECT_LE(held.route->at.done, 1);
  EXPECT_EQ(route_points().points.size(), 2u);
  EXPECT_EQ(route_points().revision, held.route->revision);

  // It reaches the end and holds the last point there.
  ASSERT_TRUE(eventually([] { return route_state() == RouteState::finished; }));
  const HeldLocation done = held_location();
  EXPECT_EQ(done.route->at.done, 1);
  EXPECT_EQ(done.route->at.seconds_left, 0);
  EXPECT_NEAR(done.lat, north(60).lat, 1e-9);
  ASSERT_TRUE(phone());
  EXPECT_NEAR(phone()->lat, north(60).lat, 1e-7);
  EXPECT_TRUE(holding());
  // Reaching the end does not clean up: the point is still held, so the play's file has to be
  // there until clear_location() below removes it with its directory.
  EXPECT_TRUE(fs::exists(file));

  clear_location();
  EXPECT_FALSE(held_location().route);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  // The waypoints stay for the page, with the same revision.
  EXPECT_EQ(route_points().points.size(), 2u);
}

TEST_F(RoutePlay, PauseSetsTheCurrentPointAndResumePlaysTheRestFromThere) {
  // 400 m at 20 m/s: the pause after 2 s falls about a tenth of the way along, far from both ends,
  // so the strict bounds on `done` hold on a slow machine too.
  const RoutePlan p = plan({north(0), north(400)}, 20);  // 20 s
  ASSERT_TRUE(start_route(p).ok);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const RouteStep paused = pause_route();
  ASSERT_TRUE(paused.outcome.ok) << paused.outcome.message;
  const HeldLocation held = held_location();
  ASSERT_TRUE(held.route);
  EXPECT_EQ(held.route->state, RouteState::paused);
  EXPECT_GT(held.route->at.done, 0);
  EXPECT_LT(held.route->at.done, 1);
  EXPECT_EQ(paused.outcome.message, "Paused at " + fixed5(held.lat) + ", " + fixed5(held.lng));
  // The set holds exactly the estimated point; the play is gone.
  const auto sets = calls("set");
  ASSERT_EQ(sets.size(), 1u);
  // "--" ends the options, so that a negative longitude such as -0.12 is not read as one.
  EXPECT_EQ(sets[0][4], "--");
  // Compared exactly, not nearly: the command line must carry enough digits for the number to come
  // back the same.
  EXPECT_EQ(std::stod(sets[0][5]), held.lat);
  EXPECT_EQ(std::stod(sets[0][6]), held.lng);
  ASSERT_TRUE(eventually([&] { return phone() && phone()->lat == held.lat; }));
  // Paused, it stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(held_location().route->at.done, held.route->at.done);
  EXPECT_EQ(held_location().lat, held.lat);

  EXPECT_TRUE(pause_route().conflict);
  const RouteStep resumed = resume_route();
  ASSERT_TRUE(resumed.outcome.ok) << resumed.outcome.message;
  EXPECT_EQ(route_state(), RouteState::playing);
  EXPECT_TRUE(resume_route().conflict);
  const auto plays = calls("play");
  ASSERT_EQ(plays.size(), 2u);
  const auto rest = gpx_of(plays[1][4]);
  ASSERT_GE(rest.size(), 2u);
  EXPECT_NEAR(rest.front().at.lat, held.lat, 1e-7);
  EXPECT_NEAR(rest.back().at.lat, north(400).lat, 1e-7);
  // The second play's file is only the rest of the lap: it starts at the paused point and lasts
  // the time that was left, roughly 18 of the 20 s.
  EXPECT_NEAR(*rest.back().time - *rest.front().time, held.route->at.seconds_left, 1e-3);
  EXPECT_GE(held_location().route->at.done, held.route->at.done);

  const RouteStep stopped = stop_route();
  ASSERT_TRUE(stopped.outcome.ok) << stopped.outcome.message;
  // Stopping ends the route but not the hold: the phone is set to where the route stood, and the
  // state below is still `holding`.
  EXPECT_TRUE(stopped.outcome.message.starts_with("Route stopped \u2014 Set to ")) << stopped.outcome.message;
  EXPECT_FALSE(held_location().route);
  EXPECT_EQ(held_location().state, HeldLocation::State::holding);
  EXPECT_FALSE(fs::exists(plays[1][4]));
  EXPECT_EQ(stop_route().outcome.message, "No route is playing.");
  EXPECT_TRUE(stop_route().conflict);
}

TEST_F(RoutePlay, ALoopingRouteStartsANewPlayWhenOneEnds) {
  // The simulator plays the many laps of one play at once; the next play follows.
  scenario(R"({"play":{"speedup":1e9}})");
  const RoutePlan p = plan({north(0), north(100), {51.5, -0.118}}, 50, Loop::round);
  ASSERT_TRUE(start_route(p).ok);
  ASSERT_TRUE(eventually([&] { return calls("play").size() >= 2; }, 60));
  const auto plays = calls("play");
  const auto laps = gpx_of(plays[1][4]);
  // More points than one lap has means that a single play carries several laps.
  ASSERT_GT(laps.size(), p.lap.points.size());
  EXPECT_NEAR(laps.front().at.lat, north(0).lat, 1e-7);
  EXPECT_NEAR(laps.back().at.lat, north(0).lat, 1e-7);  // whole laps
  const HeldLocation held = held_location();
  ASSERT_TRUE(held.route);
  EXPECT_EQ(held.route->state, RouteState::playing);
  EXPECT_EQ(held.route->loop, Loop::round);
  EXPECT_GE(held.route->at.lap, 1);  // the play's laps count as gone by
  EXPECT_TRUE(holding());
}

// The watcher makes a looping route's next play without holding the slot: a reading
// (what GET /api/location asks, on the service's I/O thread) answers while that play's
// start is held up for as long as the test likes, as a slow toolkit or disk would.
TEST_F(RoutePlay, ReadingsAnswerWhileALoopsNextPlayIsStarting) {
  scenario(R"({"play":{"speedup":1e9}})");
  std::promise<void> inside, go_on;
  // Shared, because the hook may run for more than one play and a plain future can be read only
  // once. The hook holds its own copy.
  std::shared_future<void> released = go_on.get_future().share();
  // Setting a promise twice throws, so only the first run of the hook reports that it is inside.
  std::atomic<bool> first{true};
  // Set before the route starts, while nothing has let the hook go yet: start_route() below has to
  // return without passing through it, or the test would hang. Just the watcher's later starts may
  // wait here.
  set_play_start_hook([&inside, released, &first] {
    if (first.exchange(false)) inside.set_value();
    released.wait();
  });
  ASSERT_TRUE(start_route(plan({north(0), north(100)}, 50, Loop::round)).ok);
  // Kept in a variable instead of asserted at once: a return from here would leave the watcher in
  // a hook that refers to this function's locals. The asserts come after the hook is let go and
  // removed.
  const bool started = inside.get_future().wait_for(std::chrono::seconds(60)) ==
                       std::future_status::ready;
  // Read on another thread, so a reading that blocks shows up as a timeout below and not as a test
  // that hangs.
  auto reading = std::async(std::launch::async, [] { return held_location(); });
  const bool answered = started && reading.wait_for(std::chrono::seconds(10)) ==
                                       std::future_status::ready;
  // Let go before anything can return: the future from std::async waits for its thread when
  // destroyed. Once set, the promise also lets later runs of the hook straight through.
  go_on.set_value();
  set_play_start_hook(nullptr);
  ASSERT_TRUE(started);
  EXPECT_TRUE(answered);
  const HeldLocation held = reading.get();
  ASSERT_TRUE(held.route);
  EXPECT_EQ(held.route->loop, Loop::round);
  // Let go, the next play starts and the route plays on.
  ASSERT_TRUE(eventually([&] { return calls("play").size() >= 2; }, 60));
  EXPECT_EQ(route_state(), RouteState::playing);
}

TEST_F(RoutePlay, AFailingPlayReportsTheToolAndLeavesNoFile) {
  scenario(R"({"play":{"exit":1,"output":"Device is not connected\n"}})");
  // Gives the failing start an earlier point to lose, which the message must then name as
  // released.
  ASSERT_TRUE(set_location(1, 2).ok);
  const Outcome o = start_route(plan({north(0), north(100)}, 10));
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message,
            "Device is not connected \u2014 the previous point 1.00000, 2.00000 was released");
  EXPECT_FALSE(held_location().route);
  EXPECT_FALSE(holding());
  const auto plays = calls("play");
  ASSERT_EQ(plays.size(), 1u);
  EXPECT_FALSE(fs::exists(plays[0][4]));
  EXPECT_FALSE(fs::exists(fs::path(plays[0][4]).parent_path()));

  // With no output from the tool the message falls back to a general one, and nothing is added
  // about a previous point, as the first failure left none held.
  scenario(R"({"play":{"exit":3}})");
  EXPECT_EQ(start_route(plan({north(0), north(100)}, 10)).message, "play failed");
}

TEST_F(RoutePlay, APlayThatDiesMidRouteEndsTheRoute) {
  // 1000 m at 10 m/s takes 100 s, so the kill after half a second lands near 0.5% of the way, well
  // before the route could finish by itself.
  ASSERT_TRUE(start_route(plan({north(0), north(1000)}, 10)).ok);
  const std::string file = calls("play")[0][4];
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(kill_play_of(file));
  ASSERT_TRUE(eventually([] { return route_state() == RouteState::ended; }));
  const HeldLocation held = held_location();
  EXPECT_EQ(held.state, HeldLocation::State::ended);
  EXPECT_GT(held.route->at.done, 0);
  EXPECT_LT(held.route->at.done, 1);
  // The point reported as held and the route's own must agree once the play is dead.
  EXPECT_NEAR(held.lat, held.route->at.at.lat, 1e-12);
  EXPECT_FALSE(fs::exists(file));
  // Frozen where it ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(held_location().route->at.done, held.route->at.done);
  EXPECT_TRUE(pause_route().conflict);
  EXPECT_TRUE(resume_route().conflict);
}

TEST_F(RoutePlay, ASetOrANewRouteEndsTheRoute) {
  ASSERT_TRUE(start_route(plan({north(0), north(1000)}, 10)).ok);
  const long first = held_location().route->revision;
  // The new route replaces the one still playing without a stop in between: the old file goes, the
  // revision rises and the waypoints become the new three.
  ASSERT_TRUE(start_route(plan({north(0), north(500), north(900)}, 10)).ok);
  auto plays = calls("play");
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_FALSE(fs::exists(plays[0][4]));
  EXPECT_GT(held_location().route->revision, first);
  EXPECT_EQ(route_points().points.size(), 3u);
  // A plain set takes over in the same way, and the second play's file goes too.
  ASSERT_TRUE(set_location(3, 4).ok);
  EXPECT_FALSE(held_location().route);
  EXPECT_FALSE(fs::exists(plays[1][4]));
  EXPECT_EQ(held_location().lat, 3);
}

}  // namespace
}  // namespace nimbret
