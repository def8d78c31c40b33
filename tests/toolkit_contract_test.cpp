// The engine against the real device toolkit: the pinned release that
// scripts/bootstrap installs in the build tree (TOOLKIT_VENV). No phone can answer
// here, but the toolkit still parses every command line we build, prints its version
// and its errors, lists what a USB multiplexer offers (the simulator's stand-in, over
// USBMUXD_SOCKET_ADDRESS), runs its tunnel daemon and reads GPX files. Where the
// simulator can do the same, the same table runs on it and must give the same answers.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "engine/commands.h"
#include "engine/developer_mode.h"
#include "engine/device.h"
#include "engine/gpx.h"
#include "engine/process.h"
#include "engine/test_support.h"
#include "engine/toolkit.h"
#include "engine/tunnel.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Argv = std::vector<std::string>;

const std::string kRealBin = std::string(TOOLKIT_VENV) + "/bin";
const std::string kSimBin = DEVSIM_BIN_DIR;
// A Python start-up with the toolkit's imports takes seconds on a busy machine.
constexpr double kToolSeconds = 300;

// The pinned toolkit, or the reason the test is skipped (said, never silent).
#define REQUIRE_TOOLKIT()                                                                \
  if (!fs::exists(kRealBin + "/pymobiledevice3"))                                        \
  GTEST_SKIP() << "toolkit contract: SKIPPED: no pinned toolkit in " TOOLKIT_VENV        \
                  " (scripts/bootstrap installs it from tests/toolkit/pymobiledevice3.lock)"

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// argv[0] ("pymobiledevice3", or the environment's "python") from `bin`, with our
// environment plus `env`; killed after kToolSeconds.
ToolRun run_tool(const std::string& bin, Argv argv, const Argv& env = {}) {
  argv[0] = bin + "/" + argv[0];
  SpawnOptions options;
  options.in = Stream::discard;
  options.out = Stream::capture;
  options.err = Stream::capture;
  Argv full_env = {"PYTHONUNBUFFERED=1", "NO_COLOR=1"};
  full_env.insert(full_env.end(), env.begin(), env.end());
  options.env = environment_with(full_env);
  Child tool = Child::start(argv, options);
  ToolRun r;
  if (!tool.wait_for(kToolSeconds)) {
    tool.signal(SIGKILL);
    tool.wait();
    r.err = "(killed after " + std::to_string(kToolSeconds) + " s)";
    return r;
  }
  r.status = tool.wait();
  r.out = tool.out();
  r.err = tool.err();
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The text of a usage error without the box the toolkit draws around it on a
// terminal's width: its words, single spaces between them.
std::string words(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool blank = text[i] == ' ' || text[i] == '\n';
    size_t width = 1;
    for (const char* frame : {"\u2502", "\u256d", "\u2570", "\u2500", "\u256e", "\u256f"})
      if (text.compare(i, 3, frame) == 0) blank = true, width = 3;
    if (!blank) out += text[i];
    else if (!out.empty() && out.back() != ' ') out += ' ';
    i += width;
  }
  return out;
}

// The first line of `text` holding `part`, "" when none does.
std::string line_with(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (has(line, part)) return line;
  return "";
}

// One world without a usable phone, set up for both toolkits: the real one talks to
// the simulator's stand-in multiplexer, the simulator reads the same scenario.
class World {
 public:
  explicit World(const std::string& scenario, bool multiplexer = true) {
    fs::permissions(dir_.path(), fs::perms::owner_all);
    testing::write_file(dir_ / "scenario.json", scenario);
    if (!multiplexer) return;
    SpawnOptions options;
    options.env = environment_with({"QORL_DEVSIM_DIR=" + dir_.path().string()});
    mux_ = Child::start({DEVSIM_USBMUXD}, options);
    for (int i = 0; i < 200 && !fs::exists(dir_ / "usbmuxd.sock"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~World() {
    if (mux_.valid() && mux_.running()) mux_.signal(SIGTERM);
    if (mux_.valid()) mux_.wait();
  }
  // The environment of a run of the real toolkit (a socket nobody serves without a
  // multiplexer) or of the simulator.
  Argv env(bool real) const {
    if (real) return {"USBMUXD_SOCKET_ADDRESS=" + (dir_ / "usbmuxd.sock")};
    return {"QORL_DEVSIM_DIR=" + dir_.path().string()};
  }
  std::string path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  Child mux_;
};

const char* kPinnedScenarioVersion = R"("version":")" TOOLKIT_PINNED R"(")";

std::string scenario(const std::string& phones) {
  return std::string("{") + kPinnedScenarioVersion + R"(,"phones":)" + phones + "}";
}

TEST(RealToolkit, VersionIsThePinnedReleaseAndDecidesTheAccess) {
  REQUIRE_TOOLKIT();
  const ToolRun r = run_tool(kRealBin, version_argv());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse_version(r.out), parse_version(TOOLKIT_PINNED)) << r.out;
  // The engine's own reading of the toolkit on PATH.
  testing::PathGuard path(kRealBin);
  EXPECT_EQ(toolkit_version(), TOOLKIT_PINNED);
  EXPECT_TRUE(toolkit_builds_tunnels());
  EXPECT_FALSE(root_needed_for(Device{"u1", "Ann", "17.4.1"}));
  EXPECT_TRUE(root_needed_for(Device{"u1", "Ann", "17.3"}));
  const std::string access = testing::as_unprivileged(
      [] { return access_for(Device{"u1", "Ann", "18.2"}) == Access::in_process ? "own tunnel" : "daemon"; });
  EXPECT_EQ(access, "own tunnel");
  EXPECT_EQ(access_for(Device{"u1", "Ann", "18.2"}),
            is_root() ? Access::tunnel_daemon : Access::in_process);
}

// Every command line the engine builds, in a world with a multiplexer and no phone:
// the parser takes each, and each fails as a missing phone fails.
TEST(Contract, EveryCommandLineIsParsedAndFailsForWantOfAPhone) {
  REQUIRE_TOOLKIT();
  World world(scenario("[]"));
  const std::string gpx = world.path("route.gpx");
  testing::write_file(gpx, gpx_text(Track{{{{48.85, 2.29}, 0}, {{48.86, 2.3}, 5}}}, 1.7e9));
  const auto pinned = parse_version(TOOLKIT_PINNED);
  const Argv commands[] = {
      mount_argv(),
      developer_mode_status_argv(),
      reveal_developer_mode_argv(),
      clear_argv(),
      set_argv(40.690008, -74.045843),
      set_argv(-33.8567844, 151.213108),
      set_argv(1e-05, -1e-05),
      set_argv(90, 180),
      set_argv(-90, -180),
      set_argv(0, -0.0),
      set_argv(48.858370123456789, 2.2944812345678912),
      play_argv(gpx, 0, pinned),
      play_argv(gpx, 250, pinned),
  };
  for (const bool real : {true, false}) {
    // With the toolkit's switches the engine gives its developer commands.
    Argv env = world.env(real);
    for (const auto& entry : developer_environment())
      if (entry.starts_with("PYMOBILEDEVICE3_")) env.push_back(entry);
    for (const Argv& argv : commands) {
      std::string shown;
      for (const auto& word : argv) shown += word + " ";
      const ToolRun r = run_tool(real ? kRealBin : kSimBin, argv, env);
      SCOPED_TRACE((real ? "real: " : "simulator: ") + shown + "\n" + r.err);
      EXPECT_EQ(r.status, 1);
      EXPECT_FALSE(has(r.err, "Usage:"));
      EXPECT_TRUE(has(r.err, "ERROR Device is not connected."));
    }
  }
}

// What each parser refuses, it refuses the same way: a usage error, status 2.
TEST(Contract, BothParsersRefuseTheSameCommandLines) {
  REQUIRE_TOOLKIT();
  World world(scenario("[]"));
  const std::string gpx = world.path("route.gpx");
  testing::write_file(gpx, gpx_text(Track{{{{48.85, 2.29}, 0}}}, 1.7e9));
  const Argv play = {PMD, "developer", "dvt", "simulate-location", "play"};
  const auto with = [](Argv argv, const Argv& tail) {
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  const struct {
    Argv argv;
    const char* complaint;
  } cases[] = {
      // The other release's jitter: an error of usage to this one.
      {play_argv(gpx, 250, Version{11, 0, 0}), "No such option: --timing-randomness-range"},
      {with(play, {world.path("missing.gpx")}), "does not exist"},
      {{PMD, "developer", "dvt", "simulate-location", "set", "--", "north", "2"},
       "Invalid value for 'latitude'"},
  };
  for (const bool real : {true, false}) {
    for (const auto& c : cases) {
      const ToolRun r = run_tool(real ? kRealBin : kSimBin, c.argv, world.env(real));
      SCOPED_TRACE((real ? "real: " : "simulator: ") + c.argv.back() + "\n" + r.err);
      EXPECT_EQ(r.status, 2);
      EXPECT_TRUE(has(r.err, "Usage:"));
      EXPECT_TRUE(has(words(r.err), c.complaint)) << words(r.err);
    }
  }
}

// `usbmux list --usb` with no multiplexer, and with the stand-in offering no phone and
// one: what the real tool prints, what the simulator prints, and what the engine's
// discovery makes of each.
TEST(Contract, TheListingAndTheEnginesDiscovery) {
  REQUIRE_TOOLKIT();
  {
    World none(scenario("[]"), false);
    const ToolRun r = run_tool(kRealBin, list_argv(), none.env(true));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.err, "ERROR Failed to connect to usbmuxd socket. Make sure it's running.")) << r.err;
    EXPECT_TRUE(parse_devices(r.out).empty());
  }
  const struct {
    const char* phones;
    std::vector<Device> found;
  } cases[] = {
      {"[]", {}},
      {R"([{"udid":"00008110-001A2B3C4D5E6F70","name":"Ann","ios":"17.4.1","trusted":true}])",
       {Device{"00008110-001A2B3C4D5E6F70", "Ann", "17.4.1"}}},
  };
  for (const auto& c : cases) {
    World world(scenario(c.phones));
    const ToolRun real = run_tool(kRealBin, list_argv(), world.env(true));
    const ToolRun sim = run_tool(kSimBin, list_argv(), world.env(false));
    SCOPED_TRACE(std::string(c.phones) + "\nreal:\n" + real.out + real.err + "\nsimulator:\n" + sim.out);
    EXPECT_EQ(real.status, 0);
    EXPECT_EQ(sim.status, 0);
    EXPECT_EQ(real.out, sim.out);
    const auto devices = parse_devices(real.out);
    ASSERT_EQ(devices.size(), c.found.size());
    for (size_t i = 0; i < devices.size(); ++i) {
      EXPECT_EQ(devices[i].udid, c.found[i].udid);
      EXPECT_EQ(devices[i].name, c.found[i].name);
      EXPECT_EQ(devices[i].ios_version, c.found[i].ios_version);
    }
    // The engine's discovery end to end, on the real tool.
    testing::PathGuard path(kRealBin);
    setenv("USBMUXD_SOCKET_ADDRESS", world.env(true)[0].substr(23).c_str(), 1);
    const auto primary = primary_device();
    unsetenv("USBMUXD_SOCKET_ADDRESS");
    EXPECT_EQ(primary.has_value(), !c.found.empty());
    if (primary) {
      EXPECT_EQ(primary->name, c.found[0].name);
    }
  }
}

// `amfi developer-mode-status` reads the switch through lockdown alone, which the
// stand-in multiplexer serves: the real tool and the simulator print the same JSON for
// a switch on and off, fail alike for a system without one and for a phone at its
// Trust prompt, and the engine reads each the same way.
TEST(Contract, DeveloperModeStatusAsTheEngineReadsIt) {
  REQUIRE_TOOLKIT();
  const struct {
    const char* phones;
    int status;
    const char* out;
    const char* error;  // the line the tool logs, "" for none
  } cases[] = {
      {R"([{"udid":"u1","name":"Ann","ios":"17.4.1","developer_mode":true}])", 0, "true\n", ""},
      {R"([{"udid":"u1","name":"Ann","ios":"17.4.1","developer_mode":false}])", 0, "false\n", ""},
      {R"([{"udid":"u1","name":"Ann","ios":"15.7","developer_mode":false}])", 1, "", "ERROR No such value."},
      {R"([{"udid":"u1","name":"Ann","ios":"17.4.1","trusted":false}])", 1, "",
       "ERROR Waiting for the user to answer the Trust dialog on the device."},
  };
  for (const auto& c : cases) {
    World world(scenario(c.phones));
    std::optional<DeveloperMode> read[2];
    for (const bool real : {true, false}) {
      const ToolRun r = run_tool(real ? kRealBin : kSimBin, developer_mode_status_argv(), world.env(real));
      SCOPED_TRACE(std::string(real ? "real: " : "simulator: ") + c.phones + "\n" + r.err);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      if (*c.error) {
        EXPECT_TRUE(has(r.err, c.error));
      } else {
        EXPECT_EQ(r.err, "");
      }
      read[real] = parse_developer_mode(r.status, r.out, r.err).mode;
    }
    EXPECT_EQ(read[0], read[1]) << c.phones;
  }
}

// The real tunnel daemon on a free port: up with no tunnels to the engine's probe
// while it runs, down once it has stopped; the simulator's daemon the same.
TEST(Contract, TheTunnelDaemonAsTheEnginesProbeSeesIt) {
  REQUIRE_TOOLKIT();
  if (!is_root()) GTEST_SKIP() << "toolkit contract: SKIPPED: the tunnel daemon needs root";
  World world(scenario("[]"));
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real ? "real" : "simulator");
    const int port = testing::free_port();
    Argv argv = tunneld_argv();
    Argv env = world.env(real);
    if (real) {
      argv.insert(argv.end(), {"--host", TUNNELD_HOST, "--port", std::to_string(port)});
      argv[0] = kRealBin + "/pymobiledevice3";
    } else {
      env.push_back("QORL_TEST_TUNNEL_PORT=" + std::to_string(port));
      argv[0] = kSimBin + "/pymobiledevice3";
    }
    SpawnOptions options;
    options.out = Stream::discard;
    options.err = Stream::capture;
    options.env = environment_with(env);
    Child daemon = Child::start(argv, options);
    const Tunneld probe(TUNNELD_HOST, port);
    std::optional<std::vector<std::string>> devices;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kToolSeconds);
    while (!devices && daemon.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      devices = probe._tunneld_devices();
    }
    ASSERT_TRUE(devices.has_value()) << daemon.err();
    EXPECT_TRUE(devices->empty());
    EXPECT_FALSE(probe.alive());
    daemon.signal(SIGTERM);
    if (!daemon.wait_for(30)) daemon.signal(SIGKILL);
    daemon.wait();
    EXPECT_FALSE(probe._tunneld_devices().has_value());
  }
}

// The lines the real toolkit logs when it cannot reach a phone, and the texts of its
// other errors on the way to one (as its logger prints them), each recognised by the
// page's plain-language explanations.
TEST(RealToolkit, ItsErrorLinesAreExplainedOnThePage) {
  REQUIRE_TOOLKIT();
  std::vector<std::string> lines;
  {
    World none(scenario("[]"), false);
    lines.push_back(line_with(run_tool(kRealBin, clear_argv(), none.env(true)).err, " ERROR "));
  }
  {
    World empty(scenario("[]"));
    lines.push_back(line_with(run_tool(kRealBin, clear_argv(), empty.env(true)).err, " ERROR "));
  }
  {
    World untrusted(scenario(R"([{"udid":"u1","name":"Ann","ios":"17.4.1","trusted":false}])"));
    lines.push_back(line_with(run_tool(kRealBin, clear_argv(), untrusted.env(true)).err, " ERROR "));
  }
  for (const auto& line : lines) ASSERT_FALSE(line.empty());
  // The logger's prefix as the tool printed it: everything before the message.
  const std::string prefix = lines[0].substr(0, lines[0].find(" ERROR ") + 7);
  // Errors a teleport can meet on a real phone, in the words of the pinned release.
  const ToolRun texts = run_tool(kRealBin, {"python", "-c", R"(
from pymobiledevice3 import exceptions as e
lockdown = ("", "00008110-001A2B3C4D5E6F70", "18.2")
for error in (e.NoDeviceConnectedError(), e.NotPairedError(), e.NotTrustedError(),
              e.UserDeniedPairingError(), e.PairingDialogResponsePendingError(),
              e.PasswordRequiredError(), e.PasscodeRequiredError(*lockdown), e.FatalPairingError(),
              e.InvalidHostIDError(), e.DeveloperModeIsNotEnabledError(), e.TunneldConnectionError(),
              e.ConnectionFailedToUsbmuxdError(), e.AlreadyMountedError(),
              e.StartServiceError("com.apple.instruments.dtservicehub", "InvalidService")):
    print(str(error).splitlines()[0])
)"});
  ASSERT_EQ(texts.status, 0) << texts.err;
  std::istringstream in(texts.out);
  for (std::string text; std::getline(in, text);) lines.push_back(prefix + text);
  TempDir dir;
  std::string list;
  for (const auto& line : lines) list += line + "\n";
  testing::write_file(dir / "lines.txt", list);
  // The page's errors.js as a module; what it imports builds elements only when asked.
  testing::write_file(dir / "explain.mjs", R"(
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
const { explain } = await import(pathToFileURL(process.argv[2]).href);
for (const line of readFileSync(process.argv[3], "utf8").split("\n").filter(Boolean)) {
  const e = explain(line);
  console.log((e.details === null ? "UNEXPLAINED " : "explained ") + line);
}
)");
  SpawnOptions options;
  options.out = Stream::capture;
  Child node = Child::start({"node", dir / "explain.mjs", ERRORS_JS, dir / "lines.txt"}, options);
  ASSERT_EQ(node.wait(), 0);
  EXPECT_FALSE(has(node.out(), "UNEXPLAINED")) << node.out();
  EXPECT_EQ(std::count(node.out().begin(), node.out().end(), '\n'), static_cast<long>(lines.size()));
}

// A route's GPX file, as the engine writes it, read by the toolkit's own GPX reader
// from the pinned release: the same points at the same times.
TEST(RealToolkit, ReadsTheEnginesGpxAsWritten) {
  REQUIRE_TOOLKIT();
  const Track track{{{{48.8583701, 2.2944813}, 0},
                     {{-33.8567844, 151.213108}, 1.5},
                     {{1e-05, -1e-05}, 2.25},
                     {{-90, 180}, 3600},
                     {{90, -180}, 3600.001}}};
  const double start = 1765000000.125;
  TempDir dir;
  testing::write_file(dir / "route.gpx", gpx_text(track, start));
  const ToolRun r = run_tool(kRealBin, {"python", "-c", R"(
import sys
from pymobiledevice3.services.dvt.instruments.location_simulation_base import iter_gpx_track_points
for p in iter_gpx_track_points(sys.argv[1]):
    print(repr(p.latitude), repr(p.longitude), repr(p.time.timestamp()))
)",
                                         dir / "route.gpx"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  size_t i = 0;
  for (double lat, lng, when; in >> lat >> lng >> when; ++i) {
    ASSERT_LT(i, track.points.size());
    EXPECT_NEAR(lat, track.points[i].at.lat, 5e-8) << i;
    EXPECT_NEAR(lng, track.points[i].at.lng, 5e-8) << i;
    EXPECT_NEAR(when, start + track.points[i].seconds, 5e-4) << i;
  }
  EXPECT_EQ(i, track.points.size()) << r.out;
}

}  // namespace
}  // namespace nimbret
