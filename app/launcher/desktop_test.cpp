#include "app/launcher/desktop_internal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/platform/platform.h"
#include "engine/process.h"
#include "engine/test_support.h"
#include "tools/loopback/loopback_server.h"

namespace qorl::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

using nimbret::testing::free_port;
using nimbret::testing::read_file;

using TempDir = nimbret::testing::PrivateTempDir;

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// Sets an environment variable for one test and restores it afterwards.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

std::string with_path_first(const fs::path& dir) {
  const char* old = std::getenv("PATH");
  return dir.string() + ":" + (old ? old : "");
}

// Settings for the development layout of this build, on a port of our own.
Settings dev_settings(int port) {
  Settings s = make_settings(std::string(QORL_TEST_BIN_DIR) + "/qorl", false);
  s.PORT = port;
  s.URL = "http://127.0.0.1:" + std::to_string(port);
  return s;
}

// The launcher starts this build's runner as root in place only when no user but
// root can change it or its files (as in CI); elsewhere only the approval's copy.
bool runner_is_roots() {
  configure(dev_settings(8790));
  return check_root_program(root_program()).refusal == RootRefusal::none;
}

#define REQUIRE_ROOTS_RUNNER()                                                          \
  if (!runner_is_roots())                                                               \
  GTEST_SKIP() << "the build tree is not root's alone, so the launcher starts no sudo " \
                  "for it before the approval has copied it"

// Packaged settings whose copy for root lands on exe itself (COPY_DIR is the
// prefix): the rule's words are then exe's, escaped.
Settings packaged_at(const std::string& exe) {
  Settings s = make_settings(exe, true);
  s.COPY_DIR = exe.substr(0, exe.rfind("/bin/"));
  return s;
}

// A loopback HTTP server whose /api/device answers as the test says.
class FakeServer {
 public:
  explicit FakeServer(int status, double delay = 0)
      : server_([status, delay](const loopback::Request& req) {
          std::this_thread::sleep_for(std::chrono::duration<double>(delay));
          return loopback::Response{req.path == "/api/device" ? status : 404, "application/json",
                                   "{}"};
        }) {}
  int port() const { return server_.port(); }

 private:
  loopback::Server server_;
};

// --- settings ---

TEST(Settings, DevelopmentLayoutRunsTheRunnerBesideTheLauncher) {
  EnvGuard port("QORL_PORT", std::nullopt);
  const std::string exe = std::string(QORL_TEST_BIN_DIR) + "/qorl";
  EXPECT_FALSE(is_packaged(exe));
  const Settings s = make_settings(exe, false);
  EXPECT_EQ(s.HERE, QORL_TEST_BIN_DIR);
  EXPECT_EQ(s.ROOT, QORL_TEST_SOURCE_DIR);
  EXPECT_EQ(s.RUNNER, std::string(QORL_TEST_BIN_DIR) + "/run_server");
  EXPECT_EQ(s.SERVER_ARGV, std::vector<std::string>{s.RUNNER});
  EXPECT_EQ(s.PORT, 8790);
  EXPECT_EQ(s.URL, "http://127.0.0.1:8790");
  EXPECT_EQ(s.HOST, "127.0.0.1");
  EXPECT_EQ(s.SUDOERS, "/etc/sudoers.d/qorl");
  EXPECT_FALSE(s.FROZEN);
}

TEST(Settings, DevelopmentBundleRunsTheRunnerOfTheBuildTree) {
  // A macOS build's launcher: bin/Qorl.app/Contents/MacOS/Qorl.
  const std::string exe = std::string(QORL_TEST_BIN_DIR) + "/Qorl.app/Contents/MacOS/Qorl";
  EXPECT_FALSE(is_packaged(exe));
  const Settings s = make_settings(exe, false);
  EXPECT_EQ(s.ROOT, QORL_TEST_SOURCE_DIR);
  EXPECT_EQ(s.RUNNER, std::string(QORL_TEST_BIN_DIR) + "/run_server");
  EXPECT_EQ(s.SERVER_ARGV, std::vector<std::string>{s.RUNNER});
}

TEST(Settings, PackagedLayoutServesWithItsOwnExecutable) {
  EnvGuard port("QORL_PORT", " 9000 ");
  const std::string exe = "/opt/Qorl App/bin/qorl";
  EXPECT_TRUE(is_packaged(exe));
  const Settings s = make_settings(exe, true);
  EXPECT_EQ(s.HERE, "/opt/Qorl App/bin");
  EXPECT_EQ(s.ROOT, "/opt/Qorl App");
  EXPECT_EQ(s.SERVER_ARGV, (std::vector<std::string>{exe, "qorl-serve"}));
  EXPECT_EQ(s.PORT, 9000);
  EXPECT_EQ(s.URL, "http://127.0.0.1:9000");
  EXPECT_TRUE(s.FROZEN);
}

TEST(Settings, BadPortStopsTheStart) {
  EnvGuard port("QORL_PORT", "90x");
  EXPECT_THROW(make_settings("/opt/q/bin/qorl", true), std::invalid_argument);
}

TEST(Environment, PackagedDefaultOfTheAccountServiceOnlyWhenAbsent) {
  EnvGuard inproc("QORL_INPROC", std::nullopt);
  configure(make_settings("/opt/q/bin/qorl", true));
  {
    EnvGuard api("QORL_API", std::nullopt);
    prepare_environment();
    ASSERT_NE(std::getenv("QORL_API"), nullptr);
    EXPECT_STREQ(std::getenv("QORL_API"), QORL_PACKAGED_API);
  }
  {
    EnvGuard api("QORL_API", "");
    prepare_environment();
    EXPECT_STREQ(std::getenv("QORL_API"), "");
  }
  configure(dev_settings(free_port()));  // the development layout sets no default
  EnvGuard api("QORL_API", std::nullopt);
  prepare_environment();
  EXPECT_EQ(std::getenv("QORL_API"), nullptr);
}

TEST(Environment, OwnPathChangesOnlyForAnInProcessServer) {
  configure(dev_settings(free_port()));
  EnvGuard path("PATH", "/usr/bin:/bin");
  for (const char* inproc : {"true", "01", "1 "}) {  // none of these is exactly "1"
    EnvGuard flag("QORL_INPROC", inproc);
    prepare_environment();
    EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin") << inproc;
  }
  const auto env = _child_env();
  EnvGuard flag("QORL_INPROC", "1");
  prepare_environment();
  // Our PATH is now what a child would have been given.
  EXPECT_EQ(std::count(env.begin(), env.end(), std::string("PATH=") + std::getenv("PATH")), 1);
  EXPECT_EQ(std::string(std::getenv("PATH"))
                .rfind(std::string(QORL_TEST_SOURCE_DIR) + "/.venv/bin:/usr/bin:/bin", 0),
            0u);
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t colon; (colon = path.find(':', start)) != std::string::npos; start = colon + 1)
    out.push_back(path.substr(start, colon - start));
  out.push_back(path.substr(start));
  return out;
}

TEST(ChildEnv, KeepsTheRestOfOurEnvironmentAndLeavesOursAlone) {
  configure(dev_settings(free_port()));
  EnvGuard marker("QORL_TEST_MARKER", "kept");
  const std::string ours = std::getenv("PATH");
  const auto env = _child_env();
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("PATH=", 0) == 0; }),
            1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "QORL_TEST_MARKER=kept"), 1);
  EXPECT_EQ(std::getenv("PATH"), ours);
}

// A child's PATH for the PATHs a program may be started with: from a terminal, from
// the desktop (only the system's directories), with the usual places of users'
// tools already there, empty, or absent.
TEST(ChildEnv, PrivateEnvironmentFirstAndTheUsualPlacesOfUsersToolsOnce) {
  configure(dev_settings(free_port()));
  EnvGuard home("HOME", "/home/zo\xc3\xab");
  const std::string venv = std::string(QORL_TEST_SOURCE_DIR) + "/.venv/bin";
  const auto usual = platform::tool_dirs("/home/zo\xc3\xab");
  ASSERT_FALSE(usual.empty());
  const std::optional<std::string> paths[] = {
      "/usr/bin:/bin:/usr/sbin:/sbin", "/home/zo\xc3\xab/bin:/usr/bin:/bin",
      usual.back() + ":/usr/bin:" + usual.front(), "", std::nullopt};
  for (const auto& path : paths) {
    EnvGuard guard("PATH", path);
    const auto env = _child_env();
    const auto it = std::find_if(env.begin(), env.end(),
                                 [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
    ASSERT_NE(it, env.end());
    const std::string child = it->substr(5);
    const std::string label = path.value_or("(absent)") + " -> " + child;
    // Nothing of the old PATH moves: the private environment, then PATH as it was.
    const std::string prefix = path && !path->empty() ? venv + ":" + *path : venv;
    EXPECT_EQ(child.rfind(prefix, 0), 0u) << label;
    const auto entries = split_path(child);
    for (const auto& dir : usual) EXPECT_EQ(std::count(entries.begin(), entries.end(), dir), 1) << label;
    // An empty entry would mean the current directory.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), ""), 0) << label;
  }
}

// --- quoting ---

TEST(ShellQuote, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/scratch/qorl-sudoers-Ab12_x", "/var/scratch/qorl-sudoers-Ab12_x"},
      {"@%+=:,./-_azAZ09", "@%+=:,./-_azAZ09"},
      {"", "''"},
      {"/var/scratch/with blank", "'/var/scratch/with blank'"},
      {"it's", "'it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"$HOME;rm -rf /", "'$HOME;rm -rf /'"},
      {"a\"b\\c`d`", "'a\"b\\c`d`'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"new\nline", "'new\nline'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_quote(in), out) << in;
}

TEST(Osa, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},  // the five characters become nine
      {"plain text", "\"plain text\""},
      {"", "\"\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"\\\\", "\"\\\\\\\\\""},
      {"it's", "\"it's\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_osa(in), out) << in;
  EXPECT_EQ(_osa("a\"b\\c").size(), 9u);
}

TEST(PrivilegedCommand, CopiesTheProgramChecksCreatesAMissingDirectoryAndInstalls) {
  // A program that does not exist is no root's program: the rule names the copy.
  Settings settings = make_settings("/opt/q/bin/qorl", true);
  settings.COPY_DIR = "/usr/local/libexec/qorl";
  configure(settings);
  const std::string group = platform::sudoers_group();
  const std::string copy =
      "/bin/rm -rf /usr/local/libexec/qorl.new && /bin/mkdir -p /usr/local/libexec && "
      "/bin/mkdir -m 755 /usr/local/libexec/qorl.new && "
      "/bin/mkdir -p /usr/local/libexec/qorl.new/bin && "
      "/bin/cp -R /opt/q/bin/qorl /usr/local/libexec/qorl.new/bin/qorl && "
      "/bin/mkdir -p /usr/local/libexec/qorl.new/share && "
      "/bin/cp -R /opt/q/share/qorl /usr/local/libexec/qorl.new/share/qorl && "
      "/bin/chmod -R go-w /usr/local/libexec/qorl.new && /bin/rm -rf /usr/local/libexec/qorl && "
      "/bin/mv /usr/local/libexec/qorl.new /usr/local/libexec/qorl && ";
  EXPECT_EQ(privileged_command("/var/scratch/qorl-sudoers-abc"),
            copy + "/usr/sbin/visudo -cf /var/scratch/qorl-sudoers-abc && { test -d /etc/sudoers.d || "
            "/usr/bin/install -d -m 755 -o root -g " + group + " /etc/sudoers.d; } && "
            "/usr/bin/install -m 440 -o root -g " + group +
            " /var/scratch/qorl-sudoers-abc /etc/sudoers.d/qorl && /bin/rm -f "
            "/var/scratch/qorl-sudoers-abc");
  // The temporary path in quotes in all three places.
  EXPECT_EQ(privileged_command("/var/scratch/my dir/r"),
            copy + "/usr/sbin/visudo -cf '/var/scratch/my dir/r' && { test -d /etc/sudoers.d || "
            "/usr/bin/install -d -m 755 -o root -g " + group + " /etc/sudoers.d; } && "
            "/usr/bin/install -m 440 -o root -g " + group +
            " '/var/scratch/my dir/r' /etc/sudoers.d/qorl && /bin/rm -f '/var/scratch/my dir/r'");
}

// --- what runs as root ---

struct CopyCase {
  std::string exe, program;
  std::vector<std::pair<std::string, std::string>> items;
};

TEST(RootProgram, AProgramOthersCanChangeIsCopiedWithItsFiles) {
  const std::vector<CopyCase> cases = {
      {"/home/a/qorl/bin/qorl", "/C/bin/qorl",
       {{"/home/a/qorl/bin/qorl", "/C/bin/qorl"}, {"/home/a/qorl/share/qorl", "/C/share/qorl"}}},
      {"/Applications/Qorl.app/Contents/MacOS/Qorl", "/C/Qorl.app/Contents/MacOS/Qorl",
       {{"/Applications/Qorl.app", "/C/Qorl.app"}}},
      {"/bin/qorl", "/C/bin/qorl", {{"/bin/qorl", "/C/bin/qorl"}, {"/share/qorl", "/C/share/qorl"}}},
  };
  for (const auto& c : cases) {
    Settings s = make_settings(c.exe, true);
    s.COPY_DIR = "/C";
    configure(s);
    const RootProgram program = root_program();
    EXPECT_EQ(program.argv, (std::vector<std::string>{c.program, "qorl-serve"})) << c.exe;
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : program.copy) items.emplace_back(item.from, item.to);
    EXPECT_EQ(items, c.items) << c.exe;
  }
}

// --- the rule ---

TEST(RuleLine, GrantsExactlyRootsCopyAndItsStopCommand) {
  Settings s = make_settings("/opt/qorl/bin/qorl", true);
  s.USER = "alice";
  s.COPY_DIR = "/usr/local/libexec/qorl";
  configure(s);
  EXPECT_EQ(rule_line(),
            "alice ALL=(root) NOPASSWD: /usr/local/libexec/qorl/bin/qorl qorl-serve, "
            "/usr/local/libexec/qorl/bin/qorl qorl-stop\n");

  // The runner takes no argument: "" allows none.
  Settings dev = dev_settings(8790);
  dev.USER = "bob";
  configure(dev);
  const std::string runner = root_program().argv.at(0);
  EXPECT_EQ(rule_line(),
            "bob ALL=(root) NOPASSWD: " + runner + " \"\", " + runner + " qorl-stop\n");
}

TEST(RuleLine, EscapesWhatSudoersWouldReadAsSyntaxOrWildcards) {
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/Qorl App/bin/qorl", "/opt/Qorl\\ App/bin/qorl"},
      {"/o,p:t=x#y/bin/qorl", "/o\\,p\\:t\\=x\\#y/bin/qorl"},
      {"/o*p?t[1]/bin/qorl", "/o[*]p[?]t[[]1]/bin/qorl"},
      {"/tab\there/bin/qorl", "/tab\\\there/bin/qorl"},
  };
  for (const auto& [path, written] : cases) {
    Settings s = packaged_at(path);
    s.USER = "alice";
    configure(s);
    EXPECT_EQ(rule_line(),
              "alice ALL=(root) NOPASSWD: " + written + " qorl-serve, " + written + " qorl-stop\n")
        << path;
  }
  // sudoers has no way to write a backslash in a command's path, and macOS's
  // translocated copy of a download lives at a random path: no rule at all.
  for (const char* path :
       {"/opt/back\\slash/bin/qorl",
        "/private/var/folders/x1/abc/T/AppTranslocation/4F2A-91/d/Qorl.app/Contents/MacOS/Qorl"}) {
    Settings s = make_settings(path, true);
    s.COPY_DIR = std::string(path).substr(0, std::string(path).rfind('/'));
    configure(s);
    EXPECT_EQ(rule_line(), std::nullopt) << path;
  }
}

TEST(RuleLine, VisudoAcceptsEveryEscapedForm) {
  if (::access("/usr/sbin/visudo", X_OK) != 0) GTEST_SKIP() << "no visudo";
  const char* paths[] = {"/opt/qorl/bin/qorl",       "/opt/Qorl App/bin/qorl",
                         "/o,p:t=x#y/bin/qorl",      "/o*p?t[1]/bin/qorl",
                         "/opt/it's \"q\"/bin/qorl", "/opt/caf\xc3\xa9 !%$/bin/qorl"};
  TempDir dir;
  for (const char* path : paths) {
    configure(packaged_at(path));
    const auto line = rule_line();
    ASSERT_TRUE(line) << path;
    std::ofstream(dir.path() / "rule") << *line;
    nimbret::SpawnOptions capture;
    capture.out = capture.err = nimbret::Stream::capture;
    auto check = nimbret::Child::start({"/usr/sbin/visudo", "-cf", (dir.path() / "rule").string()},
                                       capture);
    EXPECT_EQ(check.wait(), 0) << path << "\n" << *line << check.out() << check.err();
  }
}

// --- probes and waits, against real loopback servers ---

TEST(Probes, CurrentOutOfDateAndSilentServers) {
  FakeServer current(200), old(404), slow(200, 3.0);
  Settings s = dev_settings(current.port());
  configure(s);
  EXPECT_TRUE(_server_up());
  EXPECT_EQ(_server_current(), true);

  s.PORT = old.port();
  configure(s);
  EXPECT_TRUE(_server_up());
  EXPECT_EQ(_server_current(), false);

  s.PORT = slow.port();
  configure(s);
  const auto t = Clock::now();
  EXPECT_EQ(_server_current(), std::nullopt);  // slower than 2 s counts as no reply
  EXPECT_LT(seconds_since(t), 2.9);

  s.PORT = free_port();
  configure(s);
  EXPECT_FALSE(_server_up());
  EXPECT_EQ(_server_current(), std::nullopt);
}

TEST(Probes, WaitsRunToTheirDeadlineOrEndEarly) {
  Settings s = dev_settings(free_port());
  configure(s);
  auto t = Clock::now();
  EXPECT_FALSE(_wait_up(1.2));
  EXPECT_GE(seconds_since(t), 1.2);

  FakeServer server(200);
  s.PORT = server.port();
  configure(s);
  t = Clock::now();
  EXPECT_TRUE(_wait_up(5));
  _wait_down(0.7);  // the port keeps answering: the whole wait passes
  EXPECT_GE(seconds_since(t), 0.7);
}

// --- the slot and the stop ---

// Puts stand-ins for sudo (which records its arguments and refuses, as `sudo -n`
// does without a rule) and others first on PATH.
struct FakeTools {
  TempDir dir;
  std::optional<EnvGuard> path;
  FakeTools() {
    write_script(dir.path() / "sudo", "echo \"$*\" >> \"" + log().string() + "\"; exit 1");
    path.emplace("PATH", with_path_first(dir.path()));
  }
  fs::path log() const { return dir.path() / "sudo.log"; }
  std::string calls() const { return read_file(log()); }
};

bool process_gone(pid_t pid) {
  nimbret::reap_abandoned();
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(StopServer, TerminateThenKillAfterFourSeconds) {
  FakeTools tools;
  Settings s = dev_settings(free_port());
  // Ignored signals survive exec: this server shrugs off SIGTERM.
  s.SERVER_ARGV = {"/bin/sh", "-c", "trap '' TERM; exec sleep 60"};
  configure(s);
  _start_user_server();
  const auto pid = _slot_pid();
  ASSERT_TRUE(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trap is set
  const auto t = Clock::now();
  _stop_server();
  EXPECT_GE(seconds_since(t), 4.0);
  EXPECT_EQ(_slot_pid(), std::nullopt);
  EXPECT_EQ(tools.calls(), "-n kill " + std::to_string(*pid) + "\n");
  for (int i = 0; i < 100 && !process_gone(*pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(process_gone(*pid));
}

TEST(StopServer, TerminateEndsAnObedientServerAtOnce) {
  FakeTools tools;
  Settings s = dev_settings(free_port());
  s.SERVER_ARGV = {"/bin/sleep", "60"};
  configure(s);
  _start_user_server();
  const auto pid = _slot_pid();
  const auto t = Clock::now();
  _stop_server();
  EXPECT_LT(seconds_since(t), 3.0);
  EXPECT_EQ(_slot_pid(), std::nullopt);
  EXPECT_TRUE(process_gone(*pid));
}

TEST(StopServer, EndedChildOrEmptySlotRunsNoCommand) {
  FakeTools tools;
  Settings s = dev_settings(free_port());
  s.SERVER_ARGV = {"/bin/true"};
  configure(s);
  _stop_server();  // empty
  _start_user_server();
  const auto pid = _slot_pid();
  ASSERT_TRUE(pid);
  for (int i = 0; i < 500 && ::kill(*pid, 0) == 0; ++i) {
    // a zombie still answers kill(0): the running() poll inside the stop reaps it
    int status;
    if (::waitid(P_PID, *pid, nullptr, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    (void)status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  _stop_server();
  EXPECT_EQ(_slot_pid(), std::nullopt);
  EXPECT_FALSE(fs::exists(tools.log()));
}

TEST(RootProgram, NoCopyYetOrOneOthersCanChangeIsNotStarted) {
  TempDir tmp;
  FakeTools tools;
  Settings s = make_settings("/opt/q/bin/qorl", true);
  s.COPY_DIR = (tmp.path() / "missing").string();
  configure(s);
  EXPECT_EQ(check_root_program(root_program()).refusal, RootRefusal::not_installed);
  EXPECT_EQ(_start_root_nopasswd(), 0);
  EXPECT_EQ(_slot_pid(), std::nullopt);
  EXPECT_EQ(root_refusal(), "");  // no approval yet: nothing to explain

  // A copy below the temporary directory, which all may write.
  s.COPY_DIR = (tmp.path() / "copy").string();
  fs::create_directories(tmp.path() / "copy" / "bin");
  nimbret::testing::write_file((tmp.path() / "copy" / "bin" / "qorl").string(), "");
  configure(s);
  const RootCheck check = check_root_program(root_program());
  EXPECT_EQ(check.refusal, RootRefusal::unsafe);
  EXPECT_NE(check.why.find("may be changed by others"), std::string::npos) << check.why;
  EXPECT_EQ(_start_root_nopasswd(), 0);
  EXPECT_EQ(root_refusal(), check.why);
  EXPECT_FALSE(fs::exists(tools.log()));  // sudo never ran
}

TEST(RootStart, SudoRefusesWithoutARuleAndTheSlotHoldsTheEndedAttempt) {
  REQUIRE_ROOTS_RUNNER();
  FakeTools tools;
  Settings s = dev_settings(free_port());
  configure(s);
  const pid_t pid = _start_root_nopasswd();
  EXPECT_EQ(_slot_pid(), pid);
  EXPECT_FALSE(_wait_up(1));
  _stop_server();
  EXPECT_EQ(tools.calls(), "-n " + s.RUNNER + "\n");
}

// The wait after a start as root ends with the root child: without the rule sudo
// refuses at once, and nothing will answer after that. The long limits would show
// a wait that runs on regardless as "timed_out".
struct RootWaitCase {
  const char* name;
  const char* sudo;  // the stand-in's body; "$1" is -n, the rest the server's argv
  double timeout;
  RootWait expected;
};

void PrintTo(const RootWaitCase& c, std::ostream* os) { *os << c.name; }

const char* name_of(RootWait w) {
  switch (w) {
    case RootWait::answered: return "answered";
    case RootWait::ended: return "ended";
    case RootWait::timed_out: return "timed_out";
  }
  return "?";
}

class RootWaitEnds : public testing::TestWithParam<RootWaitCase> {};

TEST_P(RootWaitEnds, WithTheRootChild) {
  REQUIRE_ROOTS_RUNNER();
  const RootWaitCase& c = GetParam();
  TempDir tools;
  // `sudo -n kill` from the stop is refused as without a rule.
  write_script(tools.path() / "sudo", std::string("[ \"$2\" = kill ] && exit 1\n") + c.sudo);
  EnvGuard path("PATH", with_path_first(tools.path()));
  const int port = free_port();
  EnvGuard env_port("QORL_PORT", std::to_string(port));
  configure(dev_settings(port));
  _start_root_nopasswd();
  EXPECT_STREQ(name_of(_wait_root_up(c.timeout)), name_of(c.expected));
  _stop_server();
  _wait_down(8);
  EXPECT_FALSE(_server_up());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RootWaitEnds,
    testing::Values(
        RootWaitCase{"refused", "echo 'sudo: a password is required' >&2; exit 1", 60,
                     RootWait::ended},
        RootWaitCase{"server_fails", "shift; exec /bin/sh -c 'exit 3'", 60, RootWait::ended},
        RootWaitCase{"answers", "shift; exec \"$@\"", 60, RootWait::answered},
        RootWaitCase{"silent", "exec sleep 60", 1, RootWait::timed_out}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootStart, AnAnsweringPortCountsEvenWhenTheRootChildEnded) {
  // Another program holds the port: the root server cannot take it and ends.
  FakeServer other(200);
  TempDir tools;
  write_script(tools.path() / "sudo", "exit 1");
  EnvGuard path("PATH", with_path_first(tools.path()));
  configure(dev_settings(other.port()));
  _start_root_nopasswd();
  EXPECT_STREQ(name_of(_wait_root_up(60)), "answered");
  _stop_server();
}

// --- ensure_server ---

TEST(EnsureServer, AnyAnsweringServerCountsAndNothingStarts) {
  FakeServer old(404);
  configure(dev_settings(old.port()));
  EXPECT_TRUE(ensure_server());
  EXPECT_EQ(_slot_pid(), std::nullopt);
}

TEST(EnsureServer, StartsTheRunnerAsTheUser) {
  for (const char* inproc : {"true", "01", "1 "}) {  // none of these is exactly "1"
    EnvGuard flag("QORL_INPROC", inproc);
    const int port = free_port();
    EnvGuard env_port("QORL_PORT", std::to_string(port));
    configure(dev_settings(port));
    EXPECT_TRUE(ensure_server()) << inproc;
    EXPECT_TRUE(_slot_pid()) << inproc;
    EXPECT_EQ(_server_current(), true);
    _stop_server();
    _wait_down(8);
    EXPECT_FALSE(_server_up());
  }
}

TEST(EnsureServer, InProcessWhenTheFlagIsExactlyOne) {
  EnvGuard flag("QORL_INPROC", "1");
  configure(dev_settings(free_port()));
  EXPECT_TRUE(ensure_server());
  EXPECT_EQ(_slot_pid(), std::nullopt);
  EXPECT_EQ(_server_current(), true);
  _end_inproc();
  EXPECT_FALSE(_server_up());
}

// --- the rule's installation, with stand-in administrator prompts ---

enum class RuleDir {
  exists,   // as on Linux and older macOS (Debian's is 0750: it must stay so)
  missing,  // as on fresh macOS since 13.3: created root:<group> 0755
  blocked,  // a file where its parent should be: the installation fails
};

// The system's administrator prompt, which the tests replace with a stand-in.
std::string prompt_tool() { return platform::admin_argv("true").front(); }

struct PromptCase {
  const char* name;
  const char* prompt;  // the stand-in's body: "$@" is /bin/sh -c <command>
  RuleDir dir;
  bool installed;
};

void PrintTo(const PromptCase& c, std::ostream* os) { *os << c.name; }

class InstallSudoers : public testing::TestWithParam<PromptCase> {};

TEST_P(InstallSudoers, InstallsOnlyOnApprovalAndLeavesNoTemporaryFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "install -o root needs root";
  if (platform::admin_argv("true") != std::vector<std::string>{prompt_tool(), "/bin/sh", "-c", "true"})
    GTEST_SKIP() << "the stand-in prompts take the command as /bin/sh -c <command>, as polkit's does";
  const PromptCase& c = GetParam();
  TempDir tools, tmp, etc;
  write_script(tools.path() / prompt_tool(), c.prompt);
  EnvGuard path("PATH", with_path_first(tools.path()));
  EnvGuard tmpdir("TMPDIR", tmp.path().string());

  // The rule file, and root's copy of the program, go to directories of this test,
  // never to the machine's own.
  const fs::path prefix = tmp.path() / "Qorl App";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/qorl/static");
  nimbret::testing::write_file((prefix / "bin/qorl").string(), "#!/bin/sh\n");
  nimbret::testing::write_file((prefix / "share/qorl/static/index.html").string(), "<p>");
  fs::permissions(prefix / "share/qorl/static", fs::perms::all);  // a lax mode is narrowed
  Settings s = make_settings((prefix / "bin/qorl").string(), true);
  s.USER = "alice";
  s.COPY_DIR = (etc.path() / "libexec" / "qorl").string();
  const fs::path dir = etc.path() / (c.dir == RuleDir::blocked ? "file/sudoers.d" : "sudoers.d");
  if (c.dir == RuleDir::exists) fs::create_directory(dir);
  if (c.dir == RuleDir::exists) fs::permissions(dir, fs::perms(0750));
  if (c.dir == RuleDir::blocked) nimbret::testing::write_file(etc / "file", "");
  s.SUDOERS = (dir / "qorl").string();
  configure(s);

  EXPECT_EQ(_install_sudoers(), c.installed);
  fs::remove_all(prefix);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary rule file left behind";
  if (!c.installed) {
    EXPECT_FALSE(fs::exists(s.SUDOERS));
    if (c.dir == RuleDir::missing) {
      EXPECT_FALSE(fs::exists(dir));
    }
    return;
  }
  const group* g = ::getgrnam(platform::sudoers_group());
  ASSERT_NE(g, nullptr);
  struct stat dir_st{};
  ASSERT_EQ(::stat(dir.c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 07777, c.dir == RuleDir::exists ? 0750u : 0755u);
  EXPECT_EQ(dir_st.st_uid, 0u);
  EXPECT_EQ(dir_st.st_gid, g->gr_gid);

  // The copy: the same files, no group or other may write any of them.
  EXPECT_EQ(read_file(fs::path(s.COPY_DIR) / "bin/qorl"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(fs::path(s.COPY_DIR) / "share/qorl/static/index.html"), "<p>");
  EXPECT_EQ(fs::status(fs::path(s.COPY_DIR) / "share/qorl/static").permissions() &
                (fs::perms::group_write | fs::perms::others_write),
            fs::perms::none);
  EXPECT_FALSE(fs::exists(s.COPY_DIR + ".new"));

  const std::string rule = read_file(s.SUDOERS);
  EXPECT_EQ(rule, *rule_line());
  EXPECT_EQ(std::count(rule.begin(), rule.end(), '\n'), 1);
  struct stat st{};
  ASSERT_EQ(::stat(s.SUDOERS.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, g->gr_gid);
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, InstallSudoers,
    testing::Values(
        PromptCase{"approves", "exec \"$@\"", RuleDir::exists, true},
        PromptCase{"approves_without_rule_directory", "exec \"$@\"", RuleDir::missing, true},
        PromptCase{"cancels", "exit 126", RuleDir::exists, false},
        PromptCase{"cancels_without_rule_directory", "exit 126", RuleDir::missing, false},
        PromptCase{"refuses", "echo 'Not authorized' >&2; exit 127", RuleDir::exists, false},
        PromptCase{"approves_but_install_fails", "exec \"$@\"", RuleDir::blocked, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallSudoersFailure, UnwritableTemporaryDirectoryShowsNoPrompt) {
  TempDir tools;
  write_script(tools.path() / prompt_tool(), "touch \"" + (tools.path() / "prompted").string() + "\"");
  EnvGuard path("PATH", with_path_first(tools.path()));
  EnvGuard tmpdir("TMPDIR", (tools.path() / "no-such-dir").string());
  configure(make_settings("/opt/qorl/bin/qorl", true));
  EXPECT_FALSE(_install_sudoers());
  EXPECT_FALSE(fs::exists(tools.path() / "prompted"));
}

TEST(InstallSudoersFailure, PathSudoersCannotExpressShowsNoPrompt) {
  TempDir tools, tmp;
  write_script(tools.path() / prompt_tool(), "touch \"" + (tools.path() / "prompted").string() + "\"");
  EnvGuard path("PATH", with_path_first(tools.path()));
  EnvGuard tmpdir("TMPDIR", tmp.path().string());
  // The rule names root's copy, in a place that sudoers cannot write.
  Settings s = make_settings("/opt/q/bin/qorl", true);
  s.COPY_DIR = "/opt/back\\slash";
  configure(s);
  EXPECT_FALSE(_install_sudoers());
  EXPECT_FALSE(fs::exists(tools.path() / "prompted"));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// --- the bridge ---

TEST(Api, OpenUrlPassesTheTextOnAndIsAlwaysTrue) {
  TempDir tools;
  const auto log = tools.path() / "opened";
  write_script(tools.path() / platform::open_command(),
               "printf '%s|' \"$@\" >> \"" + log.string() + "\"; exit 3");
  Api api;
  {
    EnvGuard path("PATH", with_path_first(tools.path()));
    for (const char* url : {"https://example.test/a?b=c&d", "not a url at all", "", "-x"})
      EXPECT_TRUE(api.open_url(url)) << url;
  }
  EXPECT_EQ(read_file(log), "https://example.test/a?b=c&d|not a url at all||-x|");
  EnvGuard nothing("PATH", tools.path().string() + "/empty");  // no opener at all
  EXPECT_TRUE(api.open_url("https://example.test/"));
}

// --- enable_teleport: the sequence itself runs in the sandbox tests; here what
// needs no sudo at all ---

TEST(EnableTeleport, MissingPromptToolFallsBackToAUserServer) {
  FakeTools tools;  // sudo refuses, and there is no administrator prompt anywhere on PATH
  EnvGuard only_tools("PATH", tools.dir.path().string());
  const int port = free_port();
  EnvGuard env_port("QORL_PORT", std::to_string(port));
  configure(dev_settings(port));
  Api api;
  EXPECT_FALSE(api.enable_teleport());
  EXPECT_TRUE(_slot_pid());
  EXPECT_EQ(_server_current(), true);
  _stop_server();
}

// Two overlapping switches and the final stop: one lock orders them, so no server
// child is left behind and nothing starts after the final stop.
TEST(EnableTeleport, OverlappingCallsAndTheFinalStopLeaveNoChild) {
  REQUIRE_ROOTS_RUNNER();
  TempDir tools;
  // A sudo whose rule is in place: it runs the command.
  write_script(tools.path() / "sudo", "shift; exec \"$@\"");
  EnvGuard path("PATH", with_path_first(tools.path()));
  const int port = free_port();
  EnvGuard env_port("QORL_PORT", std::to_string(port));
  configure(dev_settings(port));
  Api api;
  bool first = false, second = false;
  std::thread a([&] { first = api.enable_teleport(); });
  std::thread b([&] { second = api.enable_teleport(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  _final_stop();
  a.join();
  b.join();
  EXPECT_TRUE(first || second);  // the lock let at least one run before the stop
  EXPECT_EQ(_slot_pid(), std::nullopt);
  _wait_down(8);
  EXPECT_FALSE(_server_up());
  EXPECT_FALSE(api.enable_teleport());  // the window is gone: nothing starts now
  EXPECT_FALSE(_server_up());
}

}  // namespace
}  // namespace qorl::desktop
