// The `nimbret` command line run as a program against the device simulator.
#include <fcntl.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>  // forkpty
#else
#include <pty.h>
#endif
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <thread>

#include "engine/gpx.h"
#include "engine/test_support.h"

namespace {

using nimbret::testing::TempDir;
using nimbret::testing::read_file;
using nimbret::testing::write_file;

// The programme writes these escapes even when its output goes to a file, as it does in Nimbret
// below, so the expected texts carry them.
const std::string kBold = "\x1b[1m", kReset = "\x1b[0m";
// Compared whole, byte for byte, by the help and unknown word tests: a change to the programme's
// usage text has to be made here as well.
const std::string kUsage = kBold + "Nimbret" + kReset + "\n\n" +
    "  ./nimbret app             launch the map GUI \u2014 click to teleport (no sudo)\n"
    "  ./nimbret doctor          check device\n"
    "  ./nimbret set <lat> <lng> teleport from the CLI\n"
    "  ./nimbret clear           reset to real location\n"
    "  ./nimbret route LAT,LNG LAT,LNG ... [--speed walk|run|cycle|drive|5km/h|1.4m/s]\n"
    "                  [--loop [back|round]]   travel along waypoints\n"
    "  ./nimbret play FILE.gpx [--speed ...]   replay a GPX track (its own times\n"
    "                                          unless a speed is given)\n"
    "                  [--join] [--waypoints]  join far-apart tracks; play waypoints\n\n";
const std::string kBad = "\x1b[31m\u2717\x1b[0m ";
const std::string kOk = "\x1b[32m\u2713\x1b[0m ";
const std::string kWarn = "\x1b[33m!\x1b[0m ";
// The simulator is only a command, so no session holds points.
const std::string kNoSession =
    kWarn + "No location session \u2014 each point starts pymobiledevice3 afresh\n";

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// A run of nimbret in a process group of its own, so that a test can send the
// terminal's interrupt to it and its children alone.
class Nimbret {
 public:
  // Forks and runs the programme with its output sent to two files, which a test can read while
  // the run goes on and which cannot fill up and block it as a pipe would. The names are set
  // before the fork so that both processes know them.
  Nimbret(const std::vector<std::string>& args, const std::string& path, const std::string& state,
          int tunnel_port, bool unprivileged = false) {
    out_file_ = dir_ / "out";
    err_file_ = dir_ / "err";
    pid_ = fork();
    // The child is a copy of the test process, so it must end in execv or _exit; returning from
    // here would run the rest of the tests twice.
    if (pid_ == 0) {
      // Both sides set the group, the child here and the parent after the fork, because either may
      // run first. Whichever is late changes nothing, and a signal to the group finds it in place.
      setpgid(0, 0);
      // Opened before root is given up below, so the other user needs no right to write in this
      // directory.
      const int out = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      dup2(out, 1);
      dup2(err, 2);
      setenv("PATH", path.c_str(), 1);
      setenv("QORL_DEVSIM_DIR", state.c_str(), 1);
      setenv("QORL_TEST_TUNNEL_PORT", std::to_string(tunnel_port).c_str(), 1);
      // As if started with sudo by a user whose pair records root shares (doctor's
      // line on differing pair records has tests of its own).
      setenv("SUDO_USER", "root", 1);
      unsetenv("XDG_DATA_HOME");
      // The order matters: groups and group id go first, since after setuid the process may no
      // longer change them. A run that is not root has nothing to drop. Status 99 tells a failed
      // drop from 98, a programme that could not be started.
      if (unprivileged && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(99);
      // execv wants the programme's own name first and a null pointer last. The pointers lead into
      // `args`, which lives on in the child's copy until the new programme replaces it.
      std::vector<char*> argv{const_cast<char*>(NIMBRET_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(NIMBRET_BIN, argv.data());
      _exit(98);
    }
    setpgid(pid_, pid_);
    // Kept apart from pid_, which finish() resets to -1: the destructor still needs the group to
    // end what the run left behind.
    group_ = pid_;
  }
  // Whatever the run left in its group (a tunnel daemon it launched) ends here.
  ~Nimbret() {
    kill(-group_, SIGKILL);
    // Reaps the programme only when finish() has not done so already.
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Call it before finish(), which forgets pid_. The signal goes to the whole group, as Ctrl+C on
  // a terminal does, so the tool's processes get it too.
  void interrupt() { kill(-pid_, SIGINT); }
  std::string out() const { return read_file(out_file_); }
  // Looks through all the output since the start every 50 ms, so text printed earlier counts at
  // once. It does not notice that the programme has ended: text that never comes costs the full
  // time.
  bool wait_for_output(const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits with no time limit, so a run that holds a point or plays a route needs interrupt()
  // first. Call it once per run.
  Result finish() {
    Result r;
    int status = 0;
    waitpid(pid_, &status, 0);
    // Marks the child as reaped; the destructor must not wait for a number that is no longer ours.
    pid_ = -1;
    // A run ended by SIGKILL (9) gives 137, and one ended by SIGINT (2) gives 130.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = out();
    r.err = read_file(err_file_);
    return r;
  }

 private:
  TempDir dir_;
  std::string out_file_, err_file_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
};

class Cli : public ::testing::Test {
 protected:
  // One directory for all the runs of a test: the simulator's scenario is read from it and its log
  // of calls grows in it from run to run.
  TempDir state_;
  // The simulator's directory comes first, so its command is found before a toolkit installed on
  // the machine.
  std::string path_ = std::string(DEVSIM_BIN_DIR) + ":/usr/bin:/bin";

  // The tunnel daemon's port for this test alone, so tests run side by side.
  int tunnel_port_ = nimbret::testing::free_port();

  // Runs that have given up root write here too, through the simulator they start. chmod is not
  // cut down by the umask, as a mode given at creation would be.
  void SetUp() override { chmod(state_.path().c_str(), 0777); }
  void scenario(const std::string& json) { write_file(state_ / "scenario.json", json); }
  // One JSON array per call, in order, from every run of the test so far. Empty text means that
  // the tool was never started, which is how the tests show that input was refused early.
  std::string calls() const { return read_file(state_ / "calls.log"); }
  Result run(const std::vector<std::string>& args, bool unprivileged = false) {
    // The temporary lives until the result has been taken, then its destructor kills the group. A
    // tunnel daemon started by one run is therefore gone before the next run begins.
    return Nimbret(args, path_, state_.path().string(), tunnel_port_, unprivileged).finish();
  }
};

TEST_F(Cli, HelpPrintsTheUsageText) {
  // No argument at all counts as help, and words after a help word are ignored.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"-h"}, {"--help"}, {"--help", "doctor"}, {"help", "set", "1"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(Cli, UnknownWordsAreRefusedWithTheUsageText) {
  // Commands are matched with their case, and an empty word is an unknown command with status 2,
  // unlike no word at all, which prints the help with status 0.
  for (const std::string word : {"HELP", "Set", "", "doctors"}) {
    const Result r = run({word, "1", "2"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.out, kBad + "Unknown command: " + word + "\n" + kUsage) << word;
  }
  EXPECT_EQ(calls(), "");
}

// Bytes that are not UTF-8 are echoed as U+FFFD, never raw.
TEST_F(Cli, ArgumentsThatAreNotUtf8AreEchoedWithReplacementCharacters) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so its echo has to be the three bytes of U+FFFD.
  const std::string ff = "\xff";
  const std::string replaced = "\xef\xbf\xbd";
  Result r = run({ff});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kBad + "Unknown command: " + replaced + "\n" + kUsage);
  r = run({"set", "4" + ff, "2"});
  // Status 1, not 2: the command is known and has its two arguments, but a value is bad. The
  // heading goes to standard output before the number is read, the refusal to standard error.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBold + "Teleport \u2192 4" + replaced + ", 2" + kReset +
                       "  (bringing tunnel up\u2026)\n");
  EXPECT_NE(r.err.find("not a number: '4" + replaced + "'"), std::string::npos) << r.err;
  EXPECT_EQ(calls(), "");
}

TEST_F(Cli, SetNeedsExactlyTwoArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"set", "48.85"}, {"set", "1", "2", "3"}, {"set"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kBad + "Usage: nimbret set <lat> <lng>\n");
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(Cli, SetRefusesACoordinateThatIsNotANumber) {
  // Besides plain words these are forms that C's number parsing would take: hexadecimal, "nan",
  // and 1e400, which is too large for a double.
  for (const auto& args : std::vector<std::vector<std::string>>{{"set", "north", "2"}, {"set", "1", "0x10"}, {"set", "1", "nan"}, {"set", "1e400", "5"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBold + "Teleport \u2192 " + args[1] + ", " + args[2] + kReset +
                         "  (bringing tunnel up\u2026)\n");
    EXPECT_NE(r.err.find("not a number"), std::string::npos) << r.err;
    // The first line break must be the last character. With empty text both sides would be npos
    // and compare equal, so it is the check above that proves there is a message.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);  // one line
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(Cli, DoctorNamesATrustedPhone) {
  scenario(R"({"phones":[{"udid":"u1","name":"Ann","ios":"17.4.1","trusted":true}]})");
  // The extra word is ignored: help is only recognised as the first word.
  const Result r = run({"doctor", "help"});
  EXPECT_EQ(r.status, 0);
  // The checked steps' lines first, in their order; what doctor adds comes after them.
  EXPECT_EQ(r.out, kBold + "Nimbret \u2014 doctor" + kReset + "\n\n" + kOk + "pymobiledevice3 available\n" + kOk +
                       "Ann \u2014 iOS 17.4.1\n\nStart the app:  " + kBold + "sudo ./nimbret app" + kReset +
                       "\n" + kOk + "pymobiledevice3 10.1.0\n" + kOk +
                       "Root not needed for this phone (iOS 17.4 or later)\n" + kNoSession);
  // The whole log: doctor lists the phones and asks for the version, and starts no tunnel.
  EXPECT_EQ(calls(), "[\"usbmux\",\"list\",\"--usb\"]\n[\"version\"]\n");
}

TEST_F(Cli, DoctorReportsAnUntrustedPhone) {
  // The missing trust decides the exit status, but doctor still goes on to the toolkit's version
  // and the session line. The line about root is absent, as there is no phone to say it of.
  scenario(R"({"phones":[{"udid":"u1","name":null,"ios":"17.4","trusted":false}]})");
  const Result r = run({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBold + "Nimbret \u2014 doctor" + kReset + "\n\n" + kOk + "pymobiledevice3 available\n" + kBad +
                       "No trusted iPhone over USB\n  \x1b[2mPlug in, unlock, tap 'Trust This Computer'." + kReset +
                       "\n" + kOk + "pymobiledevice3 10.1.0\n" + kNoSession);
}

TEST_F(Cli, DoctorWithoutTheToolStopsAtOnce) {
  // Leaves out the simulator's directory. The test relies on no pymobiledevice3 being installed in
  // these two.
  path_ = "/usr/bin:/bin";
  const Result r = run({"doctor"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBold + "Nimbret \u2014 doctor" + kReset + "\n\n" + kBad + "pymobiledevice3 missing\n");
}

TEST_F(Cli, AnInterruptWhileWaitingForTheToolEndsWith130) {
  // The listing is made slow so that the interrupt arrives while doctor waits for it.
  scenario(R"({"list":{"delay":5}})");
  Nimbret n({"doctor"}, path_, state_.path().string(), tunnel_port_);
  ASSERT_TRUE(n.wait_for_output("pymobiledevice3 available", 5));
  // The line awaited above is printed before the listing is asked for; the pause lets doctor reach
  // the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  n.interrupt();
  const Result r = n.finish();
  // 128 + SIGINT. finish() reports the same number for a programme that exits with 130 and for one
  // that the signal itself ended, so either passes.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.out.find("iPhone"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("pymobiledevice3 available\n")) << r.out;
}

// With no tunnel up, clear succeeds without a single call to the tool.
TEST_F(Cli, ClearWithoutATunnelDoesNotAskThePhone) {
  const Result r = run({"clear"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kOk + "Cleared\n");
  EXPECT_EQ(calls(), "");
}

// Bad input stops before the phone is asked anything, with one line saying why.
TEST_F(Cli, RouteAndPlayRefuseBadInputInOneLine) {
  // A single waypoint and no track: refused as it stands, and with --waypoints too, which needs
  // two.
  write_file(state_ / "no-track.gpx",
             R"(<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><wpt lat="1" lon="2"/></gpx>)");
  // The second point is ten seconds earlier than the first.
  write_file(state_ / "backwards.gpx",
             R"(<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>)"
             R"(<trkpt lat="1" lon="2"><time>2026-01-01T10:00:10Z</time></trkpt>)"
             R"(<trkpt lat="1" lon="2.1"><time>2026-01-01T10:00:00Z</time></trkpt>)"
             R"(</trkseg></trk></gpx>)");
  // The first track ends at latitude 1.001 and the second starts at 2.001 on the same meridian:
  // one degree, about 111.2 km, the gap that the message names.
  write_file(state_ / "apart.gpx",
             R"(<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1">)"
             R"(<trk><trkseg><trkpt lat="1" lon="2"/><trkpt lat="1.001" lon="2"/></trkseg></trk>)"
             R"(<trk><trkseg><trkpt lat="2.001" lon="2"/><trkpt lat="2.002" lon="2"/></trkseg></trk></gpx>)");
  // Each case needs at least two arguments, because the second one labels it in the loop below. A
  // speed may come as one word, as two ("-5", "km/h") or after an equals sign.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"route", "51.5,-0.12"}, "A route needs at least two different points"},
      {{"route", "51.5,-0.12", "51.5,-0.12"}, "A route needs at least two different points"},
      {{"route", "north", "51.5,-0.12"}, "Not a point: "},
      {{"route", "95,1", "51.5,-0.12"}, "Latitude must be between -90 and 90"},
      {{"route", "1,2", "1,3", "--speed", "0km/h"}, "Speed must be above zero"},
      {{"route", "1,2", "1,3", "--speed", "-5", "km/h"}, "Speed must be above zero"},
      {{"route", "1,2", "1,3", "--speed=2000km/h"}, "Speed above 1000 km/h"},
      {{"route", "1,2", "1,3", "--speed"}, "--speed needs a speed"},
      {{"route", "1,2", "1,3", "--loop", "sideways"}, "--loop takes back or round"},
      {{"route", "1,2", "1,3", "--fast"}, "Unknown option: --fast"},
      {{"play", (state_ / "missing.gpx")}, "missing.gpx: "},
      {{"play", (state_ / "no-track.gpx")}, "no-track.gpx: "},
      {{"play", (state_ / "backwards.gpx")}, "earlier than the point before it"},
      {{"play", (state_ / "backwards.gpx"), "--loop"}, "Unknown option: --loop"},
      {{"play", (state_ / "backwards.gpx")}, "play it at a steady speed instead with --speed"},
      {{"play", (state_ / "apart.gpx")}, "111.20 km between track 1 and track 2; add --join"},
      {{"play", (state_ / "no-track.gpx"), "--waypoints"}, "--waypoints needs at least two waypoints"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("nimbret: ")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    // Nothing on standard output: unlike set, these commands check their input before they print a
    // heading.
    EXPECT_EQ(r.out, "");
  }
  // A wrong number of operands is a usage error: status 2, with the text on standard output.
  for (const auto& args : std::vector<std::vector<std::string>>{{"route"}, {"play"}, {"play", "a.gpx", "b.gpx"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.starts_with(kBad + "Usage: nimbret " + args[0])) << r.out;
  }
  EXPECT_EQ(calls(), "");
}

class CliRoute : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    scenario(R"({"tunnel_delay":0.2})");
  }
  // The arguments of the play calls made so far.
  std::vector<std::vector<std::string>> plays() const {
    // A play call has the word "play" fourth and the file's path fifth. The size is tested first,
    // which keeps the index in range for short calls such as ["version"].
    std::vector<std::vector<std::string>> found;
    std::stringstream lines(calls());
    for (std::string l; std::getline(lines, l);) {
      const auto args = nlohmann::json::parse(l).get<std::vector<std::string>>();
      if (args.size() > 4 && args[3] == "play") found.push_back(args);
    }
    return found;
  }
  static std::vector<nimbret::GpxPoint> gpx(const std::string& path) {
    std::vector<nimbret::GpxPoint> points;
    // ASSERT would need a function returning void, so a file that cannot be read only records a
    // failure here. Callers assert the number of points before they index them.
    EXPECT_TRUE(nimbret::read_gpx(path, &points).ok) << path;
    return points;
  }
};

TEST_F(CliRoute, RoutePlaysUntilInterruptedAndRemovesItsFile) {
  // 36 km/h, given as two words, is 10 m/s. Going round two points means there and back.
  Nimbret n({"route", "51.5,-0.12", "51.52,-0.12", "--speed", "36", "km/h", "--loop", "round"}, path_,
            state_.path().string(), tunnel_port_);
  ASSERT_TRUE(n.wait_for_output("Press Ctrl+C to stop.", 40)) << n.out();
  ASSERT_TRUE(n.wait_for_output("lap 1:", 20)) << n.out();
  const auto play = plays();
  ASSERT_EQ(play.size(), 1u);
  ASSERT_EQ(play[0].size(), 5u);
  // The file has to be examined while the route still plays, since the programme deletes it when
  // it ends.
  const std::string file = play[0][4];
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // 2.22 km there and back at 10 m/s: laps of 444.8 s, the first point first.
  const auto points = gpx(file);
  ASSERT_GT(points.size(), 100u);
  EXPECT_EQ(points.front().at.lat, 51.5);
  // Finds the first later time at which the track is back at its starting latitude, the end of lap
  // one. A lap is 2 x 0.02 degrees of latitude, 4448 m. If the track never comes back this stays 0
  // and the comparison below fails.
  double lap_end = 0;
  for (const auto& p : points)
    if (p.at.lat == 51.5 && p.time && *p.time > *points.front().time && lap_end == 0) lap_end = *p.time;
  EXPECT_NEAR(lap_end - *points.front().time, 444.8, 444.8 * 0.01);
  EXPECT_TRUE(std::filesystem::exists(state_ / "location.json"));

  n.interrupt();
  const Result r = n.finish();
  // An interrupt is the normal way to end a route, so the status is 0, not the 130 of an
  // interrupted doctor.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with(kBold + "Route \u2192 2 points, 4.45 km" + kReset +
                                "  (bringing tunnel up\u2026)\n" + kOk +
                                "Route started: 4.45 km, 7 min 25 s a lap, looping\n"))
      << r.out;
  // The text stops inside the seconds on purpose: a lap starts at 7 min 25 s, and the first
  // progress line may come a few seconds later and still match "7 min 2".
  EXPECT_NE(r.out.find("  lap 1:   0% of 4.45 km, 7 min 2"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);  // not a terminal: plain lines
  EXPECT_TRUE(r.out.ends_with("  Stopped.\n")) << r.out;
  EXPECT_FALSE(std::filesystem::exists(file));
  // The file had a directory to itself, which must go as well.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(file).parent_path()));
  // The play shared the interrupt and ended with it.
  for (int i = 0; i < 50 && std::filesystem::exists(state_ / "location.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(state_ / "location.json"));
}

// On a terminal the progress is one line, rewritten in place.
TEST_F(CliRoute, OnATerminalTheProgressLineIsRewrittenInPlace) {
  int terminal = -1;
  // Nimbret sends output to files, so this test starts the programme itself on a pseudo-terminal.
  // forkpty makes the child leader of a new session, so its pid is also its group's number, which
  // the signals below rely on.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("PATH", path_.c_str(), 1);
    setenv("QORL_DEVSIM_DIR", state_.path().c_str(), 1);
    setenv("QORL_TEST_TUNNEL_PORT", std::to_string(tunnel_port_).c_str(), 1);
    execl(NIMBRET_BIN, NIMBRET_BIN, "route", "51.5,-0.12", "51.52,-0.12", "--speed", "drive",
          static_cast<char*>(nullptr));
    _exit(98);
  }
  std::string out;
  // Reads what the terminal shows until `enough` says so or the terminal closes.
  auto read_until = [&](const std::function<bool()>& enough) {
    // Each call has 40 seconds of its own and gives up silently; the checks after it report what
    // is absent.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (!enough() && std::chrono::steady_clock::now() < end) {
      pollfd p{terminal, POLLIN, 0};
      // The short wait lets the loop look at `enough` and the clock again even when the terminal
      // stays quiet.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(terminal, buffer, sizeof buffer);
      if (n <= 0) return;  // closed (EIO once the program has ended)
      out.append(buffer, static_cast<size_t>(n));
    }
  };
  auto count = [&out](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  // Each update ends by erasing the rest of the line, so three erasures mean that the line was
  // rewritten at least twice.
  read_until([&] { return count("\x1b[K") >= 3; });
  EXPECT_GE(count("\r    0% of 2.22 km, 2 min "), 1u) << out;
  // A line break reaches the terminal as "\r\n", so a carriage return followed by spaces can only
  // be a rewritten progress line.
  const size_t first = out.find("\r  ");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find('\n', first), std::string::npos) << out;  // no new line between updates
  kill(-pid, SIGINT);  // the terminal's interrupt, to its foreground group
  // Never satisfied, so it reads until the terminal closes. Draining it keeps the programme from
  // blocking on its last output and collects the closing lines.
  read_until([] { return false; });
  int status = 0;
  waitpid(pid, &status, 0);
  kill(-pid, SIGKILL);  // a tunnel daemon it launched
  close(terminal);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(out.ends_with("\x1b[K\r\n  Stopped.\r\n")) << out;
}

// A file's own times are kept unless a speed is given.
TEST_F(CliRoute, PlayKeepsTheFilesTimesUnlessASpeedIsGiven) {
  // The steps last 1.5 s and 0.5 s over equal distances, so a play that evened them out would
  // show.
  write_file(state_ / "walk.gpx",
             R"(<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>)"
             R"(<trkpt lat="51.5" lon="-0.12"><time>2026-01-01T10:00:00Z</time></trkpt>)"
             R"(<trkpt lat="51.5001" lon="-0.12"><time>2026-01-01T10:00:01.5Z</time></trkpt>)"
             R"(<trkpt lat="51.5002" lon="-0.12"><time>2026-01-01T10:00:02Z</time></trkpt>)"
             R"(</trkseg></trk></gpx>)");
  // The track is 0.0002 degrees of latitude, 22.239 m. At 11.1195 m/s that takes 2 s, as the
  // file's own times do; at walking speed, 5 km/h, it takes 22.239 x 3.6 / 5, about 16 s.
  const struct {
    std::vector<std::string> speed;
    double seconds;  // the play's duration
  } cases[] = {{{}, 2.0}, {{"--speed", "11.1195m/s"}, 2.0}, {{"--speed=walk"}, 22.239 * 3.6 / 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed.empty() ? "own times" : c.speed.back());
    std::vector<std::string> args{"play", state_ / "walk.gpx"};
    args.insert(args.end(), c.speed.begin(), c.speed.end());
    // The log carries over from case to case, so a new play shows as one more entry, the last.
    const size_t before = plays().size();
    Nimbret n(args, path_, state_.path().string(), tunnel_port_);
    ASSERT_TRUE(n.wait_for_output("Press Ctrl+C to stop.", 40)) << n.out();
    ASSERT_EQ(plays().size(), before + 1);
    const auto points = gpx(plays().back()[4]);
    ASSERT_GE(points.size(), 3u);
    EXPECT_NEAR(*points.back().time - *points.front().time, c.seconds, c.seconds * 0.01);
    // The total alone would not tell the file's times from a steady speed of the same length; the
    // uneven first step does.
    if (c.speed.empty()) {
      EXPECT_NEAR(*points[1].time - *points[0].time, 1.5, 1e-3);
    }
    // Only the two short plays are followed to their end; the walk is interrupted on the way.
    if (c.seconds < 5) {
      EXPECT_TRUE(n.wait_for_output("Arrived at 51.50020, -0.12000 (holding)", 40)) << n.out();
    }
    n.interrupt();
    const Result r = n.finish();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(kBold + "Play \u2192 " + (state_ / "walk.gpx") + ", 3 points, 22 m")) << r.out;
  }
}

// The device tool plays track points only: a file of route points is played as a
// track of ours, saying so.
TEST_F(CliRoute, PlayTurnsARouteIntoATrack) {
  write_file(state_ / "planned.gpx",
             R"(<?xml version="1.0"?><gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><rte>)"
             R"(<rtept lat="51.5" lon="-0.12"/><rtept lat="51.5001" lon="-0.12"/><rtept lat="51.5002" lon="-0.12"/>)"
             R"(</rte></gpx>)");
  Nimbret n({"play", state_ / "planned.gpx", "--speed", "drive"}, path_, state_.path().string(), tunnel_port_);
  ASSERT_TRUE(n.wait_for_output("Press Ctrl+C to stop.", 40)) << n.out();
  const auto play = plays();
  ASSERT_EQ(play.size(), 1u);
  const auto points = gpx(play[0][4]);
  ASSERT_GE(points.size(), 2u);
  EXPECT_EQ(points.front().at.lat, 51.5);
  EXPECT_EQ(points.back().at.lat, 51.5002);
  n.interrupt();
  const Result r = n.finish();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Playing the file's route (3 points)"), std::string::npos) << r.out;
}

// A toolkit older than 10 reaches even a new phone only through the root daemon.
TEST_F(Cli, SetWithoutRootAndWithoutTunnelFailsAtTheTunnel) {
  scenario(R"({"version":"9.30.0"})");
  // `true` gives up root when the tests run as root, and changes nothing otherwise.
  const Result r = run({"set", "48.8584", "2.2945"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(kBad + "Tunnel failed: needs root \u2014 launch with: sudo ./nimbret app\n"),
            std::string::npos)
      << r.out;
  // Developer Mode's switch is read first (it needs no tunnel), then the way to the phone.
  EXPECT_EQ(calls(),
            "[\"usbmux\",\"list\",\"--usb\"]\n[\"amfi\",\"developer-mode-status\"]\n[\"version\"]\n");
}

// With the phone's Developer Mode off, set says the steps on the phone and tries
// neither the tunnel nor the mount, as a user or as root.
TEST_F(Cli, SetWithDeveloperModeOffSaysTheStepsOnThePhone) {
  scenario(R"({"phones":[{"developer_mode":false}]})");
  for (const bool unprivileged : {true, false}) {
    const Result r = run({"set", "48.8584", "2.2945"}, unprivileged);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(kBad + "Developer Mode is off: on the iPhone, open Settings \u2192 Privacy & Security"),
              std::string::npos)
        << r.out;
    // The log holds both rounds by the second pass, so these checks then cover the two together.
    EXPECT_EQ(calls().find("mounter"), std::string::npos) << calls();
    EXPECT_EQ(calls().find("tunneld"), std::string::npos) << calls();
    EXPECT_EQ(calls().find("simulate-location"), std::string::npos) << calls();
  }
}

class CliAsRoot : public Cli {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test's body from running.
    if (geteuid() != 0) GTEST_SKIP() << "the tunnel daemon is launched only as root";
    Cli::SetUp();
    scenario(R"({"tunnel_delay":0.2})");
  }
};

TEST_F(CliAsRoot, SetHoldsUntilInterruptedThenClearPutsTheRealLocationBack) {
  Nimbret n({"set", "-33.8688", "151.2093"}, path_, state_.path().string(), tunnel_port_);
  ASSERT_TRUE(n.wait_for_output("Press Ctrl+C to stop holding.", 40)) << n.out();
  EXPECT_TRUE(std::filesystem::exists(state_ / "location.json"));
  n.interrupt();
  const Result r = n.finish();
  EXPECT_EQ(r.status, 0);
  // The heading repeats the coordinates as typed, while the result gives them to five decimals.
  EXPECT_EQ(r.out, kBold + "Teleport \u2192 -33.8688, 151.2093" + kReset + "  (bringing tunnel up\u2026)\n" + kOk +
                       "Set to -33.86880, 151.20930 (holding)\n  \x1b[2mOpen Apple Maps to verify. Location holds "
                       "until you clear or unplug." + kReset + "\n  \x1b[2mPress Ctrl+C to stop holding." + kReset + "\n");
  // The "--" keeps the tool from taking a negative latitude for an option.
  EXPECT_NE(calls().find(R"(["developer","dvt","simulate-location","set","--","-33.8688","151.2093"])"),
            std::string::npos);
  // The holder shared the interrupt and ended with it.
  for (int i = 0; i < 50 && std::filesystem::exists(state_ / "location.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(state_ / "location.json"));
}

TEST_F(CliAsRoot, ASetThatTheToolFinishesExitsAtOnce) {
  // The tool's set ends by itself with status 0 and leaves nothing to hold, so finish() can be
  // called with no interrupt.
  scenario(R"({"tunnel_delay":0.2,"set":{"mode":"exit","exit":0}})");
  Nimbret n({"set", "13", "2"}, path_, state_.path().string(), tunnel_port_);
  const Result r = n.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(kOk + "Set to 13.00000, 2.00000\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Ctrl+C"), std::string::npos);
  // The tool is given the number as read, in its shortest decimal form: 13 becomes 13.0.
  EXPECT_NE(calls().find(R"("--","13.0","2.0"])"), std::string::npos);
}

// Who reaches the phone how: {root, not root} x toolkit x iOS. Only a toolkit of 10 or
// later with a phone on 17.4 or later goes without the root daemon, and only when not
// root; as root the daemon is kept and used (the simulator then insists on it).
struct AccessCase {
  bool root;
  std::string toolkit, ios;
};

// GoogleTest finds this by its argument's type and uses it to describe a failing case.
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << (c.root ? "root" : "user") << ", toolkit " << c.toolkit << ", iOS " << c.ios;
}

// GoogleTest takes only letters, digits and underscores in a name, and each must be unique: iOS
// "18.0 beta" becomes 18_0_beta. Two versions that differ only in punctuation would clash.
std::string access_name(const ::testing::TestParamInfo<AccessCase>& info) {
  std::string name = std::string(info.param.root ? "root" : "user") + "_toolkit_" +
                     info.param.toolkit + "_ios_" + info.param.ios;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class CliAccess : public Cli, public ::testing::WithParamInterface<AccessCase> {
 protected:
  void SetUp() override {
    if (GetParam().root && geteuid() != 0) GTEST_SKIP() << "needs a run as root";
    Cli::SetUp();
    // The set ends by itself, since run() waits for the programme and sends no interrupt.
    scenario(R"({"tunnel_delay":0.2,"version":")" + GetParam().toolkit +
             R"(","phones":[{"udid":"u1","name":"Ann","ios":")" + GetParam().ios +
             R"("}],"set":{"mode":"exit"}})");
  }
  // The digit test comes first because stoi throws on "unknown"; such a version counts as older
  // than 10. stoi stops at the dot, so "10.1.0" reads as 10.
  bool toolkit_10() const { return std::isdigit(GetParam().toolkit[0]) && std::stoi(GetParam().toolkit) >= 10; }
  // Enough for the versions in access_cases(), where a bare "17" counts as older than 17.4. A new
  // one such as 17.5 has to be added here.
  bool phone_17_4() const {
    const std::string& ios = GetParam().ios;
    return ios.starts_with("18") || ios.starts_with("17.4");
  }
};

TEST_P(CliAccess, ReadinessTeleportAndDoctorFollowThePhoneAndToolkit) {
  const AccessCase& c = GetParam();
  const bool no_root_needed = toolkit_10() && phone_17_4();
  const Result set = run({"set", "1", "2"}, !c.root);
  // Taken before doctor runs, from a log that holds only the set so far.
  const bool launched_daemon = calls().find(R"(["remote","tunneld"])") != std::string::npos;
  if (c.root || no_root_needed) {
    EXPECT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_NE(set.out.find(kOk + "Set to 1.00000, 2.00000\n"), std::string::npos) << set.out;
    // As root the daemon is started even where the phone could do without it; as a user it is not
    // started.
    EXPECT_EQ(launched_daemon, c.root) << calls();
  } else {
    EXPECT_EQ(set.status, 1);
    EXPECT_NE(set.out.find(kBad + "Tunnel failed: needs root \u2014 launch with: sudo ./nimbret app\n"),
              std::string::npos)
        << set.out;
    EXPECT_EQ(calls().find("simulate-location"), std::string::npos) << calls();
  }

  const Result doctor = run({"doctor"}, !c.root);
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  EXPECT_NE(doctor.out.find(kOk + "Ann \u2014 iOS " + c.ios + "\n"), std::string::npos) << doctor.out;
  // This line depends on the phone and the toolkit, not on who runs doctor, so root sees it too.
  EXPECT_EQ(doctor.out.find("Root not needed for this phone") != std::string::npos, no_root_needed)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("pip install -U pymobiledevice3") != std::string::npos, !toolkit_10())
      << doctor.out;
  EXPECT_NE(doctor.out.find("pymobiledevice3 " + c.toolkit), std::string::npos) << doctor.out;
}

std::vector<AccessCase> access_cases() {
  // Two users, two toolkits and four iOS versions make 16 cases; the odd versions add 3 for each
  // user, 22 in all.
  std::vector<AccessCase> cases;
  for (bool root : {true, false})
    for (const char* toolkit : {"9.30.0", "10.1.0"})
      for (const char* ios : {"16.7.2", "17.2", "17.4", "18.2"}) cases.push_back({root, toolkit, ios});
  // Odd versions: a bare major, a beta, and a toolkit version that does not parse.
  for (bool root : {true, false}) {
    cases.push_back({root, "10.0.0", "17"});
    cases.push_back({root, "10.0.0", "18.0 beta"});
    // Needs the daemon although the phone is new enough, since the toolkit cannot be shown to be
    // 10 or later.
    cases.push_back({root, "unknown", "18.2"});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, CliAccess, ::testing::ValuesIn(access_cases()), access_name);

}  // namespace
