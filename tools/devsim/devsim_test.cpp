// Runs the built simulator as a real process against a fresh state directory and
// checks what it prints, what it records, and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/fd.h"
#include "engine/os_error.h"
#include "engine/test_support.h"
#include "tests/http_peer.h"

// Drives the simulator from outside: a test describes the phone in scenario.json, spawns the
// program with its state directory in the environment, and then compares exit status, output and
// the files left behind. Commands that end go through run(), which collects both streams; commands
// that hold or serve go through start(), which returns a Background that owns the process. State
// passes from one process to the next through files such as location.json, mounted and
// tunneld.pid, and tests poll for these because start() returns before the child has done
// anything. A scenario is written before the process that is to read it starts. PlayTest adds GPX
// routes to the base fixture, and TunneldTest adds a port and an HTTP probe.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Args = std::vector<std::string>;
// Environment changes for one run: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// These lists leave out the program name, which spawn() puts in front. They also serve as the
// expected entries of calls.log, which records the arguments alone.
const Args kList = {"usbmux", "list", "--usb"};
const Args kMount = {"mounter", "auto-mount"};
const Args kClear = {"developer", "dvt", "simulate-location", "clear"};
const Args kTunneld = {"remote", "tunneld"};
const Args kDeveloperModeStatus = {"amfi", "developer-mode-status"};
const Args kRevealDeveloperMode = {"amfi", "reveal-developer-mode"};
// The "--" ends the options, so a negative latitude such as -33.5 is taken as a value and not as
// an option. The simulator refuses a set without it as a usage error.
Args set_args(const std::string& lat, const std::string& lng) {
  return {"developer", "dvt", "simulate-location", "set", "--", lat, lng};
}

// Status keeps -1 until the process has been reaped; decode() yields zero or more, so -1 cannot be
// mistaken for a real ending.
struct Result {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
};

// Expects the status of a process that has ended, by exit or by signal. A child killed with
// SIGKILL (9) gives 128 + 9 = 137.
int decode(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Builds the child's environment in two passes: first the inherited entries whose names are not in
// `changes`, then the changed names that have a value. Dropping the old entry first keeps a
// changed name from appearing twice. With {A: nullopt, B: "1"}, an inherited A=x vanishes and B=1
// is the one B left.
std::vector<std::string> environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // The name is the text before the first '='. An entry without one is compared whole, since
    // find() then gives npos.
    if (changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Starts `program` (the simulator unless named) with `args`, standard input from
// /dev/null and the two output streams on the given descriptors.
pid_t spawn(const Args& args, const EnvChanges& changes, int out_fd, int err_fd,
            const char* program = DEVSIM_EXE) {
  // The program path doubles as argv[0]. posix_spawn() takes it as a path and does not search
  // PATH.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, so they are taken once that vector is complete; growing it
  // later could move the strings and leave them dangling. The same holds for env_text below.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(changes);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives the child copies on 1 and 2 without the close-on-exec flag, so they survive the
  // exec while the close-on-exec originals opened by run() and start() do not.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, and the signal mask is inherited too. Resetting
  // both lets the tests that stop a child by SIGTERM or SIGINT work the same whatever the test
  // runner itself was started with.
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with these flags; without them posix_spawn()
  // ignores both attributes.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn() returns the error number itself and does not report through errno, hence rc is
  // passed on.
  if (rc != 0) throw std::runtime_error(nimbret::os_error("posix_spawn", rc));
  return pid;
}

// Blocks without a time limit, so it suits a child that is about to end: one that has closed its
// outputs in run(), or one just killed in ~Background().
int wait_blocking(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return decode(wstatus);
}

// Polls every 10 ms and tests the condition before the clock, so `done` runs at least once even
// with zero seconds. It runs once more after the last sleep, so a condition that came true during
// that sleep still counts.
bool wait_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A simulator left running (a holder, a daemon); killed and reaped at the latest
// when the test ends.
class Background {
 public:
  // Takes over the duty to reap `pid`; nothing else may wait for it from then on.
  explicit Background(pid_t pid) : pid_(pid) {}
  // The source is left with -1, so exactly one object kills and reaps the process. Returning from
  // start() and growing a vector of children both depend on this.
  Background(Background&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    // The guard matters beyond skipping work: kill() with -1 would signal every process this user
    // may signal. The pid is -1 after a move or once wait_for() has seen the end.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_blocking(pid_);
    }
  }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended within `seconds`; nullopt while it runs.
  std::optional<int> wait_for(double seconds) {
    std::optional<int> status;
    wait_until(
        [&] {
          int wstatus = 0;
          // With WNOHANG, waitpid() gives 0 while the child still runs, which counts as not done
          // yet.
          if (waitpid(pid_, &wstatus, WNOHANG) != pid_) return false;
          status = decode(wstatus);
          // Once reaped, the number may be given to another process, so it is forgotten here and
          // the destructor sends nothing to it.
          pid_ = -1;
          return true;
        },
        seconds);
    return status;
  }

  // Sends `signo` and waits for the exit: the status, or -1 if it did not end in time.
  int stop(int signo) {
    // A process that outlasts the 30 seconds stays owned by this object, and the destructor kills
    // it. Stopping with SIGKILL gives 137, not 0.
    kill(pid_, signo);
    return wait_for(30).value_or(-1);
  }

 private:
  pid_t pid_;
};

// Gives each test a state directory of its own, so no mark, log or scenario carries over from
// another test. Within one test the directory stays, and loops over cases remove the files that
// would disturb the next case.
class DevsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "devsim-test-XXXXXX").string();
    // mkdtemp() replaces the XXXXXX in place, so `pattern` holds the real directory name
    // afterwards. The directory is created with access for the owner alone.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Runs after the test body has returned, so local Background objects have already killed their
  // processes and none still writes here while the directory goes.
  void TearDown() override { fs::remove_all(dir_); }

  void scenario(const json& j) { scenario_text(j.dump()); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is complete before a process started next can read it. Taking raw text lets tests supply
  // broken JSON.
  void scenario_text(const std::string& text) { std::ofstream(dir_ / "scenario.json") << text; }

  EnvChanges env(EnvChanges changes = {}) const {
    // emplace() leaves an existing entry alone, so a caller that names the directory itself keeps
    // its own choice.
    changes.emplace("QORL_DEVSIM_DIR", dir_.string());
    return changes;
  }

  // Runs to the end, reading both outputs through pipes all the while.
  Result run(const Args& args, const EnvChanges& changes) {
    // The two-argument form passes `changes` on as given and does not add the state directory;
    // callers wrap them in env() unless they test the default directory.
    int out[2], err[2];
    if (nimbret::cloexec_pipe(out) != 0 || nimbret::cloexec_pipe(err) != 0) throw std::runtime_error("pipe");
    pid_t pid = spawn(args, changes, out[1], err[1]);
    // The parent has to drop its write ends, or read() would never report the end of the stream
    // and the loop below would not finish.
    close(out[1]);
    close(err[1]);
    Result result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the pipes that have not reached their end. Reading both as data comes prevents a
    // deadlock in which the child blocks on one full pipe while the parent waits on the other.
    for (int open_fds = 2; open_fds > 0;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error("poll");
      }
      for (int i = 0; i < 2; ++i) {
        // A finished entry has its descriptor set to -1, which poll() skips. Testing for any
        // event, not just POLLIN, also catches the hang-up of a pipe closed without further data,
        // for which read() returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
          // Reached at the end of the stream and on a read error other than an interruption;
          // either way this pipe is done.
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    result.status = wait_blocking(pid);
    return result;
  }
  Result run(const Args& args) { return run(args, env()); }

  // Starts without waiting; the outputs go to files named after `tag` in the state dir.
  Background start(const Args& args, const std::string& tag = "bg",
                   const char* program = DEVSIM_EXE, const EnvChanges& changes = {}) {
    // O_TRUNC empties the files when a tag is used again, so each round of a loop sees just its
    // own output. Children alive at the same time need different tags.
    int out = open((dir_ / (tag + ".out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_ / (tag + ".err")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) throw std::runtime_error("open output files");
    // Unlike run(), this adds the state directory itself, so callers pass just their own changes.
    // The parent's descriptors can be closed right after, as the child has its copies.
    Background child(spawn(args, env(changes), out, err, program));
    close(out);
    close(err);
    return child;
  }

  // A missing file reads as empty text, so comparing with "" does not tell an absent file from an
  // empty one; has() does.
  std::string file(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool has(const std::string& name) const { return fs::exists(dir_ / name); }
  bool file_has(const std::string& name, const std::string& part) const {
    return file(name).find(part) != std::string::npos;
  }

  std::vector<json> calls() const {
    std::vector<json> lines;
    std::istringstream log(file("calls.log"));
    // One JSON array per line, in the order logged. A damaged line makes parse() throw, which
    // fails the test.
    for (std::string line; std::getline(log, line);) lines.push_back(json::parse(line));
    return lines;
  }

  fs::path dir_;
};

// --- the listing ---

struct ListingCase {
  const char* what;
  std::optional<json> scenario;  // none: no scenario file at all
  int status;
  std::string out;  // the expected JSON (compared as JSON, key order included) ...
  bool raw;         // ... or, when raw, the exact bytes
};

TEST_F(DevsimTest, ListsPhonesAsTheScenarioSays) {
  // In these brace lists a list of name and value pairs becomes a JSON object and any other list
  // an array, so "phones" with one more pair of braces is an array of one phone. A field left out
  // takes the demo phone's value, as U3's name shows, while a null name drops the key altogether.
  const ListingCase cases[] = {
      {"no scenario file: the demo phone", std::nullopt, 0,
       R"([{"BuildVersion":"21E236","ConnectionType":"USB","DeviceClass":"iPhone",)"
       R"("DeviceName":"Demo iPhone","Identifier":"00008110-001A2B3C4D5E6F70",)"
       R"("ProductType":"iPhone15,2","ProductVersion":"17.4.1",)"
       R"("UniqueDeviceID":"00008110-001A2B3C4D5E6F70"}])",
       false},
      {"untrusted phone: no version",
       json{{"phones", {{{"udid", "U1"}, {"name", "Bob"}, {"trusted", false}}}}}, 0,
       R"([{"BuildVersion":"21E236","ConnectionType":"USB","DeviceClass":"iPhone",)"
       R"("DeviceName":"Bob","Identifier":"U1","ProductType":"iPhone15,2",)"
       R"("UniqueDeviceID":"U1"}])",
       false},
      {"null name: no DeviceName, order kept",
       json{{"phones",
             {{{"udid", "U2"},
               {"name", nullptr},
               {"ios", "16.7"},
               {"serial", "S2"},
               {"product_type", "iPhone14,5"}},
              {{"udid", "U3"}, {"ios", "18.0"}}}}},
       0,
       R"([{"BuildVersion":"21E236","ConnectionType":"USB","DeviceClass":"iPhone",)"
       R"("Identifier":"U2","ProductType":"iPhone14,5",)"
       R"("ProductVersion":"16.7","UniqueDeviceID":"U2"},)"
       R"({"BuildVersion":"21E236","ConnectionType":"USB","DeviceClass":"iPhone",)"
       R"("DeviceName":"Demo iPhone","Identifier":"U3",)"
       R"("ProductType":"iPhone15,2","ProductVersion":"18.0",)"
       R"("UniqueDeviceID":"U3"}])",
       false},
      {"no phones", json{{"phones", json::array()}}, 0, "[]", false},
      {"exit override still prints the listing",
       json{{"list", {{"exit", 1}}}, {"phones", json::array()}}, 1, "[]", false},
      {"stdout override, verbatim", json{{"list", {{"stdout", "not json {"}}}}, 0, "not json {",
       true},
      {"null stdout keeps the listing",
       json{{"list", {{"stdout", nullptr}}}, {"phones", json::array()}}, 0, "[]", false},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The case without a scenario needs the file to be absent, not empty.
    fs::remove(dir_ / "scenario.json");
    if (c.scenario) scenario(*c.scenario);
    Result r = run(kList);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    if (c.raw) {
      EXPECT_EQ(r.out, c.out);
    } else {
      // Parsing and dumping again removes differences in white space, while ordered_json keeps the
      // key order, so the order is still checked.
      EXPECT_EQ(json::parse(r.out).dump(), c.out);
    }
  }
}

TEST_F(DevsimTest, ListDelaySleepsBeforePrinting) {
  scenario({{"list", {{"delay", 0.5}}}});
  // Taken before the process starts, so start-up time can only lengthen the measured span and a
  // slow machine cannot break the lower bound.
  auto started = std::chrono::steady_clock::now();
  Result r = run(kList);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(r.status, 0);
}

// --- call log, usage and bad input ---

TEST_F(DevsimTest, LogsEveryCallsArguments) {
  // By default a set holds until signalled, and run() would then never return; exit mode makes it
  // end by itself.
  scenario({{"set", {{"mode", "exit"}}}});
  run(kList);
  run(kMount);
  run(set_args("-33.5", "151.25"));
  // An unknown command ends with 2 but is logged all the same. The last argument is a lone byte
  // 0xFF, which is not valid UTF-8 and could not stand in JSON as it is.
  EXPECT_EQ(run({"frobnicate", "caf\xc3\xa9", "\xff"}).status, 2);
  run({});
  std::vector<json> expected = {
      json(kList), json(kMount), json(set_args("-33.5", "151.25")),
      json{"frobnicate", "caf\xc3\xa9", "\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      json::array()};
  EXPECT_EQ(calls(), expected);
}

TEST_F(DevsimTest, ConcurrentCallsNeverInterleaveLogLines) {
  // Lines far longer than a pipe's atomic write size, all written at the same moment.
  constexpr int kCalls = 24;
  // All children are started before the first is waited for, so that their writes overlap. Each
  // runs an unknown command, which ends with status 2 after logging.
  std::vector<Background> children;
  for (int i = 0; i < kCalls; ++i) {
    // With 24 calls every child has a letter of its own: child 3 is tagged x3 and sends 20000
    // times 'd'. A line mixed from two children would therefore fail to parse or show a foreign
    // letter.
    children.push_back(start({"x" + std::to_string(i), std::string(20000, 'a' + i % 26)},
                             "c" + std::to_string(i)));
  }
  for (Background& child : children) EXPECT_EQ(child.wait_for(60), 2);
  std::vector<json> lines = calls();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCalls));
  std::set<std::string> seen;
  for (const json& line : lines) {
    ASSERT_EQ(line.size(), 2u);
    std::string tag = line[0];
    int i = std::stoi(tag.substr(1));
    EXPECT_EQ(line[1], std::string(20000, 'a' + i % 26));
    seen.insert(tag);
  }
  // Together with the line count this shows that each child logged exactly once: 24 lines with 24
  // different tags.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kCalls));
}

TEST_F(DevsimTest, RefusesWhatTheEngineNeverRuns) {
  struct Case {
    Args args;
    std::string scenario;  // raw scenario.json text; empty: none
    int status;
    std::string err_part;
  };
  // The hexadecimal 0x1p3, inf and a leading space are all forms that strtod() accepts, so these
  // cases require stricter number parsing. The clear with a bad "set" mode shows that the scenario
  // is checked as a whole, including sections the command does not use. Status 2 stands for a bad
  // call and 3 for a bad scenario.
  const Case cases[] = {
      {{}, "", 2, "usage"},
      {{"usbmux", "list"}, "", 2, "usage"},
      {{"usbmux", "list", "--usb", "extra"}, "", 2, "usage"},
      {{"developer", "dvt", "simulate-location", "set", "1", "2"}, "", 2, "usage"},
      {{"developer", "dvt", "simulate-location", "set", "--", "1"}, "", 2, "usage"},
      // The toolkit's parser refuses what is not a number, as a usage error.
      {set_args("abc", "2"), "", 2, "Invalid value for 'latitude'"},
      {set_args("1", "0x1p3"), "", 2, "Invalid value for 'longitude'"},
      {set_args("inf", "2"), "", 2, "Invalid value for 'latitude'"},
      {set_args(" 1", "2"), "", 2, "Invalid value for 'latitude'"},
      {kList, "{broken", 3, "bad scenario.json"},
      {kMount, R"({"phones": {}})", 3, "bad scenario.json"},
      {kClear, R"({"set": {"mode": "forever"}})", 3, "bad scenario.json"},
      {kList, R"({"list": {"exit": "one"}})", 3, "bad scenario.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " with scenario " + c.scenario);
    fs::remove(dir_ / "scenario.json");
    if (!c.scenario.empty()) scenario_text(c.scenario);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    // A refused call must leave no state behind, not just report an error.
    EXPECT_FALSE(has("location.json"));
  }
}

TEST_F(DevsimTest, DefaultStateDirectoryMustBePrivate) {
  fs::path run_dir = dir_ / "run";
  fs::create_directory(run_dir);
  // The changes go to run() without env(), as env() would put the state directory back and hide
  // the default under test.
  Result r = run(kList, {{"QORL_DEVSIM_DIR", std::nullopt}, {"XDG_RUNTIME_DIR", run_dir.string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(run_dir / "qorl-devsim" / "calls.log"));
  EXPECT_EQ(fs::status(run_dir / "qorl-devsim").permissions(), fs::perms::owner_all);

  // Without a runtime directory the default sits in the shared temporary directory,
  // where a planted symlink or an open directory must not be used.
  fs::path tmp = dir_ / "tmp", elsewhere = dir_ / "elsewhere";
  fs::create_directory(tmp);
  fs::create_directory(elsewhere);
  // The effective user id is part of the name, so users sharing a temporary directory get
  // different defaults; for id 1000 it is qorl-devsim-1000.
  fs::path fallback = tmp / ("qorl-devsim-" + std::to_string(geteuid()));
  EnvChanges no_runtime = {{"QORL_DEVSIM_DIR", std::nullopt},
                           {"XDG_RUNTIME_DIR", std::nullopt},
                           {"TMPDIR", tmp.string()}};
  // The link leads to an ordinary, usable directory, so the refusal can come only from the link
  // itself. The missing calls.log shows that nothing was written through it.
  fs::create_directory_symlink(elsewhere, fallback);
  r = run(kList, no_runtime);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refusing"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(elsewhere / "calls.log"));

  // remove() takes away the link and not the directory it points to, which makes room for a real
  // directory of the same name.
  fs::remove(fallback);
  fs::create_directory(fallback);
  // Set explicitly because the umask would otherwise take bits away from a newly created
  // directory.
  fs::permissions(fallback, fs::perms::all);
  EXPECT_EQ(run(kList, no_runtime).status, 1);
  EXPECT_FALSE(fs::exists(fallback / "calls.log"));

  // The same directory is accepted once its mode is 0700, so the open permissions were the reason
  // for the refusal above.
  fs::permissions(fallback, fs::perms::owner_all);
  EXPECT_EQ(run(kList, no_runtime).status, 0);
  EXPECT_TRUE(fs::exists(fallback / "calls.log"));
}

// --- mount ---

TEST_F(DevsimTest, MountsOnceThenSaysAlreadyMounted) {
  Result first = run(kMount);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, "Mounted personalized developer disk image\n");
  EXPECT_TRUE(has("mounted"));
  // This is a new process, so it can know of the first mount only through the `mounted` file in
  // the state directory.
  Result again = run(kMount);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "DeveloperDiskImage already mounted\n");
}

TEST_F(DevsimTest, MountOverridesTheOutcome) {
  struct Case {
    json mount;
    int status;
    std::string out, err;
    bool mounted;
  };
  // A null "stdout" here silences the command, whereas for the listing null keeps the normal
  // output. The mark is expected just where the exit status is 0.
  const Case cases[] = {
      {{{"exit", 1}, {"stderr", "DeveloperDiskImage: no such device\n"}},
       1,
       "",
       "DeveloperDiskImage: no such device\n",
       false},
      {{{"exit", 1}, {"stdout", "o"}, {"stderr", "e"}}, 1, "o", "e", false},
      {{{"exit", 0}, {"stdout", nullptr}}, 0, "", "", true},
      {{{"exit", 0}, {"stdout", "fine"}}, 0, "fine", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mount.dump());
    // A mark left by an earlier successful case would lead to the "already mounted" answer and
    // hide the configured outcome.
    fs::remove(dir_ / "mounted");
    scenario({{"mount", c.mount}});
    Result r = run(kMount);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(has("mounted"), c.mounted);
  }
}

// --- simulate-location ---

TEST_F(DevsimTest, SetHoldsUntilSignalledThenTakesTheLocationBack) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    Background holder = start(set_args("51.5", "-0.12"));
    // The file is the sign that the holder has set the point, so signalling waits for it.
    ASSERT_TRUE(wait_until([&] { return has("location.json"); }, 30));
    EXPECT_EQ(json::parse(file("location.json")), (json{{"lat", 51.5}, {"lng", -0.12}}));
    EXPECT_EQ(holder.wait_for(0.3), std::nullopt) << "a holder must not end by itself";
    EXPECT_EQ(holder.stop(signo), 0);
    // A holder takes its location back on the way out, which clients see as the file disappearing.
    EXPECT_FALSE(has("location.json"));
  }
}

TEST_F(DevsimTest, SetInExitModePrintsEverythingAndExits) {
  struct Case {
    int exit;
    std::string output;
    std::uint64_t filler;
  };
  // 1 MiB is far more than a pipe holds: the reader must drain while the tool writes.
  const Case cases[] = {
      {0, "Location set\n", 1 << 20}, {1, "DvtException: no tunnel\n", 0}, {0, "", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    fs::remove(dir_ / "location.json");
    scenario(
        {{"set",
          {{"mode", "exit"}, {"exit", c.exit}, {"output", c.output}, {"output_bytes", c.filler}}}});
    Result r = run(set_args("-33.8688", "151.2093"));
    EXPECT_EQ(r.status, c.exit);
    // The filler follows the configured output: the first case expects 13 + 1048576 = 1048589
    // bytes, and the last has no text and expects just 100.
    EXPECT_EQ(r.out.size(), c.output.size() + c.filler);
    EXPECT_EQ(r.out.substr(0, c.output.size()), c.output);
    // Searching starts after the configured text, so everything from there on has to be filler,
    // made of x and line breaks.
    EXPECT_EQ(r.out.find_first_not_of("x\n", c.output.size()), std::string::npos);
    // In exit mode the location outlives the process, but only when the command reported success.
    EXPECT_EQ(has("location.json"), c.exit == 0);
  }
}

TEST_F(DevsimTest, SetPrintsThePromptOnceItHoldsBufferedUnlessPythonIsToldOtherwise) {
  const std::string prompt =
      "Press Ctrl+C to send a SIGINT or use 'kill' command to send a SIGTERM\n";
  struct Case {
    std::optional<std::string> unbuffered;
    bool prompt;
    bool seen_while_holding;
  };
  // An empty PYTHONUNBUFFERED counts as unset, so the first two cases behave alike. The last one
  // is unbuffered with the prompt turned off, which shows that silence can also mean that nothing
  // was printed.
  const Case cases[] = {
      {std::nullopt, true, false}, {"", true, false}, {"1", true, true}, {"1", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unbuffered.value_or("(unset)") + (c.prompt ? "" : " without prompt"));
    // The wait below would otherwise succeed at once on a file from the previous case. A holder
    // stopped properly removes it, but a failed case may not have.
    fs::remove(dir_ / "location.json");
    scenario({{"set", {{"prompt", c.prompt}}}});
    Background holder =
        start(set_args("1", "2"), "set", DEVSIM_EXE, {{"PYTHONUNBUFFERED", c.unbuffered}});
    ASSERT_TRUE(wait_until([&] { return has("location.json"); }, 30)) << file("set.err");
    if (c.seen_while_holding) {
      EXPECT_TRUE(wait_until([&] { return file("set.out") == prompt; }, 30)) << file("set.out");
    } else {
      // The pause gives an early prompt time to appear before the file is checked, and proves that
      // the holder is still alive.
      EXPECT_EQ(holder.wait_for(0.3), std::nullopt);
      EXPECT_EQ(file("set.out"), "") << "held in the buffer, or never printed";
    }
    EXPECT_EQ(holder.stop(SIGTERM), 0);
    EXPECT_EQ(file("set.out"), c.prompt ? prompt : "") << "written at the end at the latest";
  }
}

TEST_F(DevsimTest, ASetDelayedBeyondItsEndNeverSetsThePoint) {
  // An hour cannot pass within the test, so the signal is sure to arrive during the delay. Output
  // is unbuffered, so a prompt printed too early would show in set.out.
  scenario({{"set", {{"delay", 3600}}}});
  Background holder = start(set_args("1", "2"), "set", DEVSIM_EXE, {{"PYTHONUNBUFFERED", "1"}});
  EXPECT_EQ(holder.wait_for(0.5), std::nullopt);
  EXPECT_FALSE(has("location.json"));
  EXPECT_EQ(holder.stop(SIGTERM), 0);
  EXPECT_FALSE(has("location.json"));
  EXPECT_EQ(file("set.out"), "");
}

TEST_F(DevsimTest, VersionPrintsTheScenariosRelease) {
  // With no scenario file the release is 10.1.0, which is also what scenarios without a "version"
  // get.
  EXPECT_EQ(run({"version"}).out, "10.1.0\n");
  scenario({{"version", "9.30.1"}});
  const Result r = run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "9.30.1\n");
}

// Developer commands need the tunnel daemon unless the toolkit (10+) builds its own
// tunnel for the phone (17.4+) and is not told to prefer the daemon.
TEST_F(DevsimTest, DeveloperCommandsNeedTheDaemonAsTheToolkitWould) {
  struct Case {
    const char* version;
    const char* ios;
    std::optional<std::string> prefer;
    bool daemon;
    bool works;
  };
  // The rows stand around two borders. iOS 17.4 with toolkit 10 works alone, while 17.2 and a bare
  // "17" are below it and need the daemon; 9.30.0 needs it even for 18.2. Below 17, as with 16.7,
  // no tunnel is involved and the daemon does not matter.
  const Case cases[] = {
      {"10.1.0", "17.4", std::nullopt, false, true},
      {"10.1.0", "18.2", std::nullopt, false, true},
      {"10.1.0", "18.2", "", false, true},  // empty counts as unset
      {"10.1.0", "18.2", "1", false, false},
      {"10.1.0", "18.2", "1", true, true},
      {"10.1.0", "17.2", std::nullopt, false, false},
      {"10.1.0", "17.2", std::nullopt, true, true},
      {"9.30.0", "18.2", std::nullopt, false, false},
      {"9.30.0", "18.2", std::nullopt, true, true},
      {"9.30.0", "16.7", std::nullopt, false, true},  // below 17: no tunnel at all
      {"10.1.0", "17", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " iOS " + c.ios + " prefer " +
                 c.prefer.value_or("(unset)") + (c.daemon ? " daemon" : ""));
    scenario({{"version", c.version},
              {"phones", {{{"ios", c.ios}}}},
              {"set", {{"mode", "exit"}}}});
    // The file from an earlier daemon case would make the next one look as if a daemon were
    // running.
    fs::remove(dir_ / "tunneld.pid");
    // A live process id stands in for a running daemon.
    if (c.daemon) std::ofstream(dir_ / "tunneld.pid") << getpid() << "\n";
    for (const Args& args : {set_args("1", "2"), kClear}) {
      // An unset preference is passed as nullopt, which removes the variable, so a value in the
      // developer's own shell cannot change the result.
      const Result r = run(args, env({{"PYMOBILEDEVICE3_PREFER_TUNNELD", c.prefer}}));
      EXPECT_EQ(r.status, c.works ? 0 : 1) << args[3];
      // The toolkit's logging prefix (date, host, logger[pid]) comes first.
      if (c.works) EXPECT_EQ(r.err, "") << args[3];
      else EXPECT_TRUE(r.err.ends_with("] ERROR Unable to connect to Tunneld. You can start one using:\n"
                                       "sudo python3 -m pymobiledevice3 remote tunneld\n")) << r.err;
    }
  }
}

// From release 11 the toolkit reads PYMOBILEDEVICE3_DEFAULT_FALLBACK, not
// PYMOBILEDEVICE3_PREFER_TUNNELD, and says its error in other words.
TEST_F(DevsimTest, AnElevenToolkitTakesItsDefaultFallback) {
  struct Case {
    std::optional<std::string> prefer, fallback;
    bool works;
  };
  // The value is compared without regard to case or surrounding spaces, so " TunnelD " means the
  // same as "tunneld". With iOS 18.2 the toolkit can build its own tunnel, so the other rows work
  // without a daemon.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"1", std::nullopt, true},  // ignored from 11 on
      {std::nullopt, "tunneld", false},
      {std::nullopt, " TunnelD ", false},
      {std::nullopt, "userspace", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefer.value_or("-") + " / " + c.fallback.value_or("-"));
    scenario({{"version", "11.45.0"}, {"phones", {{{"ios", "18.2"}}}}, {"set", {{"mode", "exit"}}}});
    const Result r = run(set_args("1", "2"), env({{"PYMOBILEDEVICE3_PREFER_TUNNELD", c.prefer},
                                                  {"PYMOBILEDEVICE3_DEFAULT_FALLBACK", c.fallback}}));
    EXPECT_EQ(r.status, c.works ? 0 : 1);
    if (!c.works)
      EXPECT_TRUE(r.err.ends_with("] ERROR Unable to connect to tunneld. Start one with "
                                  "`sudo python3 -m pymobiledevice3 remote tunneld`.\n")) << r.err;
  }
}

TEST_F(DevsimTest, EachRunCanCostAFixedCpuTime) {
  scenario({{"run_cpu_seconds", 0.3}});
  rusage before{}, after{};
  // RUSAGE_CHILDREN counts children that have been waited for. run() reaps its child before
  // returning, so the difference between the two readings is the CPU time of that one run.
  getrusage(RUSAGE_CHILDREN, &before);
  EXPECT_EQ(run(kList).status, 0);
  getrusage(RUSAGE_CHILDREN, &after);
  // Adds user and system time, since the simulator may spend the required amount in either.
  const auto seconds = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  EXPECT_GE(seconds(after) - seconds(before), 0.3);
  scenario({{"run_cpu_seconds", -1}});
  EXPECT_EQ(run(kList).status, 3);
}

TEST_F(DevsimTest, ClearRemovesTheLocation) {
  scenario({{"set", {{"mode", "exit"}}}});
  // The longitude is in exponent form, which the argument parser has to accept just as it does
  // plain decimals.
  ASSERT_EQ(run(set_args("13.0", "1e-05")).status, 0);
  EXPECT_EQ(json::parse(file("location.json")), (json{{"lat", 13.0}, {"lng", 1e-05}}));
  Result r = run(kClear);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(has("location.json"));

  // The override replaces status and output together, and the configured text arrives on standard
  // output.
  scenario({{"clear", {{"exit", 4}, {"output", "InvalidServiceError\n"}}}});
  r = run(kClear);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "InvalidServiceError\n");
}

// --- Developer Mode ---

// The switch as the toolkit reads it (JSON true/false), the reveal that makes it show
// in Settings (recorded in `revealed`), and what a phone with it off refuses.
TEST_F(DevsimTest, DeveloperModeIsReadRevealedAndRefusesTheImageWhenOff) {
  const std::string off_line =
      "] ERROR Developer Mode is disabled. You can try to enable it using: python3 -m pymobiledevice3 amfi "
      "enable-developer-mode\n";
  const std::string trust_line = "] ERROR Waiting for user dialog approval\n";
  struct Case {
    const char* what;
    json phones;
    Args args;
    int status;
    std::string out;
    std::string err_part;  // "" for no error output
    bool revealed;
  };
  // A phone given as an empty object takes all defaults, which include a switch that is on. The
  // rows with iOS 15.7 show that an older system has no such switch: the status query fails, yet
  // mounting succeeds although the scenario says false. Pending trust fails both the query and the
  // reveal.
  const Case cases[] = {
      {"on", json::array({json::object()}), kDeveloperModeStatus, 0, "true\n", "", false},
      {"off", {{{"developer_mode", false}}}, kDeveloperModeStatus, 0, "false\n", "", false},
      {"a system without the switch", {{{"ios", "15.7"}, {"developer_mode", false}}}, kDeveloperModeStatus, 1,
       "", "] ERROR No such value.\n", false},
      {"no phone", json::array(), kDeveloperModeStatus, 1, "", "] ERROR Device is not connected\n", false},
      {"Trust pending", {{{"trusted", false}}}, kDeveloperModeStatus, 1, "", trust_line, false},
      {"reveal", {{{"developer_mode", false}}}, kRevealDeveloperMode, 0, "", "", true},
      {"reveal, Trust pending", {{{"trusted", false}}}, kRevealDeveloperMode, 1, "", trust_line, false},
      {"mount, off", {{{"developer_mode", false}}}, kMount, 1, "", off_line, false},
      {"mount, off on a system without the switch", {{{"ios", "15.7"}, {"developer_mode", false}}}, kMount, 0,
       "Mounted personalized developer disk image\n", "", false},
      {"set, off", {{{"developer_mode", false}}}, set_args("1", "2"), 1, "", off_line, false},
      {"clear, off", {{{"developer_mode", false}}}, kClear, 1, "", off_line, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both marks go before each case: `revealed` is checked below, and a leftover `mounted` would
    // make the mount succeed without looking at the switch.
    fs::remove(dir_ / "revealed");
    fs::remove(dir_ / "mounted");
    // Exit mode keeps the set case from hanging run() if the command were not refused.
    scenario({{"phones", c.phones}, {"set", {{"mode", "exit"}}}});
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    EXPECT_EQ(has("revealed"), c.revealed);
    EXPECT_FALSE(has("location.json"));
  }
  // The reveal changes nothing of the switch: turning it on is the person's.
  scenario({{"phones", {{{"developer_mode", false}}}}});
  ASSERT_EQ(run(kRevealDeveloperMode).status, 0);
  EXPECT_EQ(run(kDeveloperModeStatus).out, "false\n");
  EXPECT_EQ(calls().back(), (json{"amfi", "developer-mode-status"}));
  // The log covers the whole test, so the last two calls are read from its end.
  EXPECT_EQ(calls()[calls().size() - 2], (json{"amfi", "reveal-developer-mode"}));
}

// An image mounted before the switch went off is still reported as mounted, as the
// mounter asks about it first.
TEST_F(DevsimTest, AMountedImageIsReportedBeforeTheSwitch) {
  ASSERT_EQ(run(kMount).status, 0);
  // Only the scenario changes here. The `mounted` mark from the first call stays, and it is what
  // separates this from the refused mount in the previous test.
  scenario({{"phones", {{{"developer_mode", false}}}}});
  const Result r = run(kMount);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "DeveloperDiskImage already mounted\n");
}

// --- simulate-location play ---

const std::string kPrompt =
    "Press Ctrl+C to send a SIGINT or use 'kill' command to send a SIGTERM\n";

// Options follow the file name, and a test may also pass a second positional argument this way to
// provoke a usage error.
Args play_args(const std::string& file, const Args& options = {}) {
  Args args = {"developer", "dvt", "simulate-location", "play", file};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// A GPX 1.1 document with `tracks`, each a list of segments of <trkpt> texts.
std::string gpx_doc(const std::vector<std::vector<std::vector<std::string>>>& tracks) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"test\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
  for (const auto& track : tracks) {
    text += "<trk>";
    for (const auto& segment : track) {
      text += "<trkseg>";
      for (const std::string& point : segment) text += point;
      text += "</trkseg>";
    }
    text += "</trk>\n";
  }
  return text + "</gpx>\n";
}

// Streams print six significant digits by default, enough for the points used here, such as
// 10.019. Without a time the <time> element is left out altogether, which makes the point untimed.
std::string trkpt(double lat, double lng, const std::string& time = "") {
  std::ostringstream p;
  p << "<trkpt lat=\"" << lat << "\" lon=\"" << lng << "\">";
  if (!time.empty()) p << "<time>" << time << "</time>";
  p << "</trkpt>";
  return p.str();
}

// Keeps the route in the state directory, so it is removed with everything else. The tests follow
// a play through play.log for the points, play.err for the log lines and play.out for the prompt.
class PlayTest : public DevsimTest {
 protected:
  std::string gpx_file(const std::string& text) {
    const fs::path path = dir_ / "route.gpx";
    std::ofstream(path) << text;
    return path.string();
  }

  // The points played so far: [lat, lng, wait before it] each.
  std::vector<std::vector<double>> played() const {
    std::vector<std::vector<double>> points;
    std::istringstream log(file("play.log"));
    for (std::string line; std::getline(log, line);) {
      const json j = json::parse(line);
      // The wait is in seconds of the route's own time, before any speed-up, so expectations do
      // not depend on the "speedup" in the scenario.
      points.push_back({j["lat"], j["lng"], j["wait"]});
    }
    return points;
  }

  // The coordinates that "set location to LAT LNG" lines on stderr name, in order.
  static std::vector<std::string> logged(const std::string& err) {
    std::vector<std::string> points;
    std::istringstream lines(err);
    const std::string mark = " INFO set location to ";
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(mark);
      // Requiring a position above 0 means that something must stand before the mark, as the
      // logging prefix does; a bare line would not be counted.
      if (at != std::string::npos && at > 0) points.push_back(line.substr(at + mark.size()));
    }
    return points;
  }
};

TEST_F(PlayTest, WalksEveryTrackPointWaitingTheTimesThenHoldsTheLast) {
  // Waits only between two timed points: none before an untimed one or after it.
  const std::string gpx = gpx_file(gpx_doc({
      {{trkpt(48.85, 2.29, "2024-06-01T12:00:00Z"), trkpt(48.86, 2.3, "2024-06-01T12:00:10Z"),
        trkpt(48.87, 2.31)},
       {trkpt(48.88, 2.32, "2024-06-01T12:00:40.5Z")}},
      {{trkpt(-33.5, 151.25, "2024-06-01T14:00:45.75+02:00")}},
  }));
  scenario({{"play", {{"speedup", 1000}}}});
  const auto started = std::chrono::steady_clock::now();
  // Output is unbuffered so that the prompt reaches play.out as soon as it is printed, which marks
  // the moment when the last point is held.
  Background player = start(play_args(gpx), "play", DEVSIM_EXE, {{"PYTHONUNBUFFERED", "1"}});
  ASSERT_TRUE(wait_until([&] { return file_has("play.out", kPrompt); }, 30)) << file("play.err");
  // 15.75 s of the file's time at 1000 times the speed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::microseconds(15750));
  // The last wait crosses a track border and a time zone: 14:00:45.75+02:00 is 12:00:45.75 UTC,
  // 5.25 s after 12:00:40.5. The fourth point is timed but follows an untimed one, so it waits 0.
  const std::vector<std::vector<double>> expected = {{48.85, 2.29, 0},
                                                     {48.86, 2.3, 10},
                                                     {48.87, 2.31, 0},
                                                     {48.88, 2.32, 0},
                                                     {-33.5, 151.25, 5.25}};
  EXPECT_EQ(played(), expected);
  EXPECT_EQ(json::parse(file("location.json")), (json{{"lat", -33.5}, {"lng", 151.25}}));
  EXPECT_EQ(logged(file("play.err")),
            (std::vector<std::string>{"48.85 2.29", "48.86 2.3", "48.87 2.31", "48.88 2.32",
                                      "-33.5 151.25"}));
  EXPECT_EQ(file("play.out"), kPrompt);
  EXPECT_EQ(player.wait_for(0.3), std::nullopt) << "the last point is held";
  EXPECT_EQ(player.stop(SIGINT), 0);
  EXPECT_FALSE(has("location.json"));
  EXPECT_EQ(calls().back(), json(play_args(gpx)));
}

TEST_F(PlayTest, PromptIsBufferedUnlessPythonIsToldOtherwise) {
  // A single point without a time is reached without any wait, so the location file soon appears
  // and the prompt is due.
  const std::string gpx = gpx_file(gpx_doc({{{trkpt(1, 2)}}}));
  struct Case {
    std::optional<std::string> unbuffered;
    bool seen_while_holding;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unbuffered.value_or("(unset)"));
    Background player =
        start(play_args(gpx), "play", DEVSIM_EXE, {{"PYTHONUNBUFFERED", c.unbuffered}});
    ASSERT_TRUE(wait_until([&] { return has("location.json"); }, 30)) << file("play.err");
    if (c.seen_while_holding) {
      EXPECT_TRUE(wait_until([&] { return file_has("play.out", kPrompt); }, 30));
    } else {
      EXPECT_EQ(player.wait_for(0.3), std::nullopt);
      EXPECT_EQ(file("play.out"), "") << "held in the buffer";
    }
    EXPECT_EQ(player.stop(SIGTERM), 0);
    EXPECT_EQ(file("play.out"), kPrompt) << "written at the end at the latest";
  }
}

TEST_F(PlayTest, JitterStaysWithinItsRangeAndSleepCanBeTurnedOff) {
  std::vector<std::string> points;
  for (int i = 0; i < 20; ++i) {
    char time[32];
    // The minutes run from 00 to 38 in steps of two, which stays within one hour and puts exactly
    // 120 s between neighbours.
    std::snprintf(time, sizeof time, "2024-06-01T12:%02d:00Z", i * 2);
    points.push_back(trkpt(10 + i * 0.001, 20, time));
  }
  const std::string gpx = gpx_file(gpx_doc({{points}}));
  // The 19 gaps of 120 s make 2280 s of route time, which shrinks to about 0.23 s.
  scenario({{"play", {{"speedup", 10000}}}});
  struct Case {
    Args options;
    double low, high;  // bounds of every wait after the first point
  };
  // The range is in milliseconds and goes both ways: 5000 turns 120 s into anything from 115 to
  // 125 s. Turning sleep off wins over the jitter, so the last row expects plain zeros.
  const Case cases[] = {
      {{}, 120, 120},
      {{"--timing-randomness-range", "5000"}, 115, 125},
      {{"--disable-sleep"}, 0, 0},
      {{"--disable-sleep", "--timing-randomness-range", "5000"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    // played() reads the whole log, so the old one has to go for the count of 20 to cover this
    // case alone.
    fs::remove(dir_ / "play.log");
    Background player =
        start(play_args(gpx, c.options), "play", DEVSIM_EXE, {{"PYTHONUNBUFFERED", "1"}});
    ASSERT_TRUE(wait_until([&] { return file_has("play.out", kPrompt); }, 60)) << file("play.err");
    const auto waits = played();
    ASSERT_EQ(waits.size(), 20u);
    EXPECT_EQ(waits[0][2], 0);
    std::set<double> seen;
    for (size_t i = 1; i < waits.size(); ++i) {
      EXPECT_GE(waits[i][2], c.low);
      EXPECT_LE(waits[i][2], c.high);
      seen.insert(waits[i][2]);
    }
    // 19 draws from 10,001 values: all alike only by an astronomically rare chance.
    if (c.low != c.high) {
      EXPECT_GT(seen.size(), 1u) << "the jitter varies";
    }
    EXPECT_EQ(player.stop(SIGTERM), 0);
  }
}

TEST_F(PlayTest, ASignalDuringTheWaitEndsThePlay) {
  const std::string gpx = gpx_file(
      gpx_doc({{{trkpt(1, 2, "2024-06-01T12:00:00Z"), trkpt(3, 4, "2024-06-01T13:00:00Z")}}}));
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    fs::remove(dir_ / "play.log");
    Background player = start(play_args(gpx), "play", DEVSIM_EXE, {{"PYTHONUNBUFFERED", "1"}});
    ASSERT_TRUE(wait_until([&] { return has("location.json"); }, 30)) << file("play.err");
    EXPECT_EQ(player.stop(signo), 0);
    // The interrupted wait must not let the second point through on the way out.
    EXPECT_EQ(played().size(), 1u);
    EXPECT_FALSE(has("location.json"));
    EXPECT_EQ(file("play.out"), "") << "no prompt before the last point";
  }
}

TEST_F(PlayTest, ATrackWithoutPointsHoldsNothing) {
  const std::string gpx = gpx_file(gpx_doc({{{}}}));
  Background player = start(play_args(gpx), "play", DEVSIM_EXE, {{"PYTHONUNBUFFERED", "1"}});
  // The prompt is printed even when there was no point to play, so here it is the sign to wait
  // for, as location.json never appears.
  ASSERT_TRUE(wait_until([&] { return file_has("play.out", kPrompt); }, 30)) << file("play.err");
  EXPECT_FALSE(has("location.json"));
  EXPECT_EQ(player.stop(SIGTERM), 0);
}

TEST_F(PlayTest, RefusesBadCallsAndFailsAsTheScenarioSays) {
  const std::string good = gpx_file(gpx_doc({{{trkpt(1, 2)}}}));
  const std::string bad_xml = (dir_ / "bad.gpx").string();
  std::ofstream(bad_xml) << "<gpx><trk>";
  struct Case {
    const char* what;
    Args args;
    json scenario;
    int status;
    std::string out, err_part;
  };
  // Status 2 is a call refused before anything plays, 1 a failure while reading the route or from
  // the scenario, and 3 a bad scenario. Rows with an empty scenario run as release 10.1.0, where
  // the jitter option exists; the row for 11.27.0 shows it gone. With both a missing file and a
  // configured failure, the missing file decides.
  const Case cases[] = {
      {"no file", play_args((dir_ / "missing.gpx").string()), json::object(), 2, "",
       "Invalid value for 'filename': file '" + (dir_ / "missing.gpx").string() + "' does not exist."},
      {"no file named",
       {"developer", "dvt", "simulate-location", "play"},
       json::object(),
       2,
       "",
       "Usage:"},
      {"two files", play_args(good, {good}), json::object(), 2, "", "Usage:"},
      {"jitter not a number", play_args(good, {"--timing-randomness-range", "some"}),
       json::object(), 2, "", "Usage:"},
      {"the jitter as an argument, before 11.27", play_args(good, {"250"}), json::object(), 2, "",
       "Got unexpected extra argument (250)"},
      {"the jitter as an option, from 11.27", play_args(good, {"--timing-randomness-range", "250"}),
       json{{"version", "11.27.0"}}, 2, "", "No such option: --timing-randomness-range"},
      {"jitter without a value", play_args(good, {"--timing-randomness-range"}), json::object(), 2,
       "", "Usage:"},
      {"an unknown option", play_args(good, {"--loop"}), json::object(), 2, "", "Usage:"},
      {"not XML", play_args(bad_xml), json::object(), 1, "", "GPXXMLSyntaxException"},
      {"the phone is gone", play_args(good),
       json{{"play", {{"exit", 1}, {"output", "Device is not connected\n"}}}}, 1,
       "Device is not connected\n", ""},
      {"the file is checked first", play_args((dir_ / "missing.gpx").string()),
       json{{"play", {{"exit", 1}, {"output", "Device is not connected\n"}}}}, 2, "",
       "does not exist"},
      {"a speed-up of zero", play_args(good), json{{"play", {{"speedup", 0}}}}, 3, "",
       "bad scenario.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scenario(c.scenario);
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // An empty err_part is found in any text, so that row leaves standard error unchecked, unlike
    // in the Developer Mode test.
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_FALSE(has("location.json"));
  }
}

// --- the usbmuxd stand-in (its protocol is tested through the real device library,
// in the engine's report tests) ---

bool answers_at(const fs::path& path) {
  const int fd = nimbret::cloexec_socket(AF_UNIX, false);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminator, but addr starts out zeroed and its last byte is left alone, so the
  // path always ends in a zero.
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST_F(DevsimTest, UsbmuxdRefusesASecondCopyAndReplacesALeftoverSocket) {
  const fs::path socket = dir_ / "usbmuxd.sock";
  Background first = start({}, "first", DEVSIM_USBMUXD);
  ASSERT_TRUE(wait_until([&] { return answers_at(socket); }, 30)) << file("first.err");

  Background second = start({}, "second", DEVSIM_USBMUXD);
  // The second copy must end by itself, and the check after it makes sure that it did not take the
  // first one's socket away.
  EXPECT_EQ(second.wait_for(30), 1);
  EXPECT_NE(file("second.err").find("already running"), std::string::npos) << file("second.err");
  EXPECT_TRUE(answers_at(socket));

  // SIGKILL cannot be caught, so the first process has no chance to clean up. The third has to
  // notice that nobody answers on the old socket and replace it.
  first.stop(SIGKILL);  // leaves its socket file behind
  ASSERT_TRUE(fs::exists(socket));
  Background third = start({}, "third", DEVSIM_USBMUXD);
  ASSERT_TRUE(wait_until([&] { return answers_at(socket); }, 30)) << file("third.err");
  EXPECT_EQ(third.stop(SIGTERM), 0);
  // After an orderly end the socket file is gone, in contrast to the kill above.
  EXPECT_FALSE(fs::exists(socket));
}

// --- the tunnel daemon (on a free port of its own, as tests give it) ---

class TunneldTest : public DevsimTest {
 protected:
  void SetUp() override {
    DevsimTest::SetUp();
    // Set in the test process itself: environment() copies environ for each child, so the daemon
    // and every other command started here see the same port without naming it.
    setenv("QORL_TEST_TUNNEL_PORT", std::to_string(port_).c_str(), 1);
  }
  void TearDown() override {
    // The variable belongs to the whole test process and would otherwise reach the children of
    // later tests.
    unsetenv("QORL_TEST_TUNNEL_PORT");
    DevsimTest::TearDown();
  }

  // Chosen when the fixture object is built, before SetUp() runs, so each test has its own port.
  const int port_ = nimbret::testing::free_port();
  std::optional<json> probe() const { return probe_at(port_); }
  // Gives nullopt when no HTTP answer comes, which is different from the empty object of a daemon
  // that has no tunnels yet. The short time limits keep polling callers moving.
  static std::optional<json> probe_at(int port) {
    qorl::test_http::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    auto res = client.Get("/");
    if (!res) return std::nullopt;
    return json::parse(res->body);
  }

  // Waits until `daemon` itself holds the port: it writes its pid once bound.
  bool serving(const Background& daemon) {
    // The whole content is compared, including the line break, so neither another daemon's pid nor
    // a half-written number passes.
    const std::string pid = std::to_string(daemon.pid()) + "\n";
    return wait_until([&] { return file("tunneld.pid") == pid; }, 30);
  }
};

TEST_F(TunneldTest, ListsOnlyTrustedPhonesAndOnlyOnceTheDelayHasPassed) {
  // The daemon reads the scenario at each request: first a delay that cannot pass
  // during the test, then none, so the answer does not hang on how fast we are.
  json phones = {{{"udid", "A"}}, {{"udid", "B"}, {"trusted", false}}, {{"udid", "C"}}};
  scenario({{"tunnel_delay", 3600}, {"phones", phones}});
  Background daemon = start(kTunneld);
  ASSERT_TRUE(serving(daemon)) << file("bg.err");
  // The daemon is up and answers, but with an empty object, as no tunnel is ready yet.
  EXPECT_EQ(probe(), json::object());

  scenario({{"tunnel_delay", 0}, {"phones", phones}});
  std::optional<json> body = probe();
  ASSERT_TRUE(body.has_value());
  std::vector<std::string> udids;
  for (const auto& [udid, tunnels] : body->items()) {
    udids.push_back(udid);
    ASSERT_TRUE(tunnels.is_array());
    ASSERT_FALSE(tunnels.empty());
    EXPECT_TRUE(tunnels[0]["tunnel-address"].is_string());
    EXPECT_TRUE(tunnels[0]["tunnel-port"].is_number_integer());
  }
  // B is left out because it is not trusted, and the other two keep the scenario's order.
  EXPECT_EQ(udids, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_FALSE(has("tunneld.pid"));
}

TEST_F(TunneldTest, DefaultTunnelDelayIsTwoSeconds) {
  auto started = std::chrono::steady_clock::now();
  Background daemon = start(kTunneld);
  ASSERT_TRUE(serving(daemon)) << file("bg.err");
  std::optional<json> body;
  // value_or() turns a failed probe into an empty object, so both "no answer" and "no tunnel yet"
  // keep the loop waiting. When it ends, `body` holds the answer that ended it.
  ASSERT_TRUE(wait_until([&] { return !(body = probe()).value_or(json::object()).empty(); }, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // With no scenario file the demo phone is served, and the dump also fixes the order of the keys.
  EXPECT_EQ(body->dump(), R"({"00008110-001A2B3C4D5E6F70":[{"tunnel-address":"fd7b:e5b:6f53::1",)"
                          R"("tunnel-port":58211,"interface":"utun4"}]})");
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

TEST_F(TunneldTest, EndsCleanlyOnTerminateOrInterrupt) {
  scenario({{"tunnel_delay", 0}});
  // The second round binds the same port again, so it also depends on the first daemon having let
  // go of it.
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signo));
    Background daemon = start(kTunneld);
    ASSERT_TRUE(serving(daemon)) << file("bg.err");
    std::optional<json> body;
    ASSERT_TRUE(wait_until([&] { return (body = probe()).has_value(); }, 30));
    EXPECT_TRUE(body->contains("00008110-001A2B3C4D5E6F70"));
    EXPECT_EQ(daemon.stop(signo), 0);
    EXPECT_FALSE(has("tunneld.pid"));
    EXPECT_EQ(probe(), std::nullopt) << "the port must be closed";
    EXPECT_EQ(file("bg.err"), "");
  }
}

TEST_F(TunneldTest, ASecondDaemonFailsWhileTheFirstServes) {
  Background first = start(kTunneld);
  ASSERT_TRUE(serving(first)) << file("bg.err");
  // run() is usable here because the second daemon is expected to fail at once; one that served
  // would never return.
  Result second = run(kTunneld);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("127.0.0.1:" + std::to_string(port_)), std::string::npos) << second.err;
  // The failed start must leave the pid file alone, since it still names the daemon that serves.
  EXPECT_EQ(file("tunneld.pid"), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

// The toolkit's own port when no test names one (holds the tunneld_port lock).
TEST_F(TunneldTest, WithoutATestPortServesOnTheToolkitsPort) {
  // SetUp() has already set the variable, so it is removed before the daemon copies the
  // environment. From here on port_ is not the port in use, hence probe_at() below.
  unsetenv("QORL_TEST_TUNNEL_PORT");
  scenario({{"tunnel_delay", 0}});
  Background daemon = start(kTunneld);
  ASSERT_TRUE(serving(daemon)) << file("bg.err");
  std::optional<json> body;
  ASSERT_TRUE(wait_until([&] { return (body = probe_at(49151)).has_value(); }, 30));
  EXPECT_TRUE(body->contains("00008110-001A2B3C4D5E6F70"));
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
}

}  // namespace
