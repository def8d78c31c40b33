// The launcher against real servers, real sudo and stand-in administrator prompts.
// Every scenario that starts servers runs in desktop_probe's sandbox: private
// namespaces, so the default port, pkill and the sudoers directory are the test's
// own and nothing of the machine is touched.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "engine/http_get.h"
#include "engine/process.h"
#include "engine/test_support.h"

namespace {

namespace fs = std::filesystem;
using nimbret::Child;
using nimbret::SpawnOptions;
using nimbret::Stream;

const std::string BIN = QORL_TEST_BIN_DIR;
const std::string PROBE = BIN + "/desktop_probe";
const std::string SUDOERS = std::string(QORL_TEST_FIXTURES) + "/desktop_sudoers";

using nimbret::testing::free_port;

// Open to all: the unprivileged user works here too.
struct TempDir : nimbret::testing::TempDir {
  TempDir() : nimbret::testing::TempDir(fs::perms::all) {}
};

void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

using Report = std::map<std::string, std::string>;

const fs::perms EXECUTABLE = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

struct Sandbox {
  TempDir dir;
  fs::path tools, tmp;
  Sandbox() {
    tools = dir.path() / "tools";
    tmp = dir.path() / "tmp";
    for (const auto& d : {tools, tmp}) {
      fs::create_directory(d);
      fs::permissions(d, fs::perms::all);
    }
    // The real sudo, behind a line for each call: exec keeps its set-user-id
    // start and its process id, which the launcher signals.
    write_file(sudo_log(), "", fs::perms(0666));
    write_file(tools / "sudo",
               "#!/bin/sh\necho \"$*\" >> \"" + sudo_log().string() + "\"\nexec /usr/bin/sudo \"$@\"\n",
               EXECUTABLE);
  }
  fs::path sudo_log() const { return dir.path() / "sudo.log"; }
  std::string sudo_calls() const { return nimbret::testing::read_file(sudo_log().string()); }
  // The stand-in for pkexec: approving runs the command as root, as pkexec does.
  void prompt(const std::string& body) {
    write_file(tools / "pkexec", "#!/bin/sh\n" + body + "\n", EXECUTABLE);
  }
  void approving() { prompt("exec \"$QORL_SANDBOX_DIR/rootsh\" -p -c \"$3\""); }

  Report run(std::vector<std::string> probe_args, bool as_nobody) {
    std::string policy = SUDOERS;
    if (!rule.empty()) {
      policy = (dir.path() / "sudoers").string();
      write_file(policy, nimbret::testing::read_file(SUDOERS) + rule, fs::perms(0644));
    }
    std::vector<std::string> argv{PROBE, "sandbox", policy, "--"};
    if (!before.empty()) argv.insert(argv.end(), {"/bin/sh", "-ec", before + "\nexec \"$@\"", "sh"});
    if (as_nobody)
      argv.insert(argv.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    argv.push_back(PROBE);
    argv.insert(argv.end(), probe_args.begin(), probe_args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("PATH=", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0 ||
          entry.rfind("QORL_", 0) == 0)
        continue;
      env.push_back(entry);
    }
    env.push_back("PATH=" + tools.string() + ":" + std::getenv("PATH"));
    env.push_back("TMPDIR=" + tmp.string());
    for (const auto& e : extra_env) env.push_back(e);
    SpawnOptions options;
    options.env = env;
    options.out = Stream::capture;
    options.err = Stream::capture;
    auto probe = Child::start(argv, options);
    const int rc = probe.wait();
    Report report;
    std::istringstream lines(probe.out());
    for (std::string line; std::getline(lines, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    report["exit"] = std::to_string(rc);
    report["stderr"] = probe.err();
    return report;
  }
  std::vector<std::string> extra_env;
  std::string rule;    // a rule in the sandbox's policy from the start
  std::string before;  // shell commands run as root in the sandbox before the probe
};

bool can_sandbox() { return ::geteuid() == 0; }

#define REQUIRE_SANDBOX() \
  if (!can_sandbox()) GTEST_SKIP() << "the sandbox needs root (as in CI)"

TEST(Launcher, ReusesACurrentServerAndNeverStopsIt) {
  REQUIRE_SANDBOX();
  Sandbox box;
  auto r = box.run({"reuse"}, false);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["runner_up"], "true");
  EXPECT_EQ(r["slot"], "none");
  EXPECT_EQ(r["up_after_stop"], "true");
  EXPECT_EQ(r["runner_running"], "true");
}

struct StaleCase {
  const char* kind;
  bool as_nobody;
};

class StaleServer : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleServer, IsKilledAndReplaced) {
  REQUIRE_SANDBOX();
  Sandbox box;
  auto r = box.run({"stale", GetParam().kind}, GetParam().as_nobody);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["stale_up"], "true");
  EXPECT_EQ(r["stale_ended"], "true");
  EXPECT_NE(r["slot"], "none");
  EXPECT_EQ(r["current"], "true");
  EXPECT_EQ(r["up_after_stop"], "false");
}

INSTANTIATE_TEST_SUITE_P(Kinds, StaleServer,
                         testing::Values(StaleCase{"404", false}, StaleCase{"slow", false},
                                         StaleCase{"404", true}),
                         [](const auto& info) {
                           return std::string(info.param.kind == std::string("404") ? "NotFound"
                                                                                    : "Slow") +
                                  (info.param.as_nobody ? "AsUser" : "AsRoot");
                         });

TEST(Launcher, WithoutTheRuleFallsBackToAUserServer) {
  REQUIRE_SANDBOX();
  Sandbox box;
  auto r = box.run({"bring_up"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  // The root attempt came first (sudo refused it), then the final stop's kill.
  const std::string calls = box.sudo_calls();
  EXPECT_EQ(calls.rfind("-n " + BIN + "/run_server\n", 0), 0u) << calls;
  EXPECT_NE(r["slot"], "none");
  EXPECT_EQ(r["root"], "false");
  EXPECT_EQ(r["up_after_stop"], "false");
}

TEST(Launcher, InProcessServerLeavesTheSlotEmpty) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.extra_env = {"QORL_INPROC=1"};
  auto r = box.run({"bring_up"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(box.sudo_calls(), "");  // no root attempt
  EXPECT_EQ(r["slot"], "none");
  EXPECT_EQ(r["root"], "false");
  EXPECT_EQ(r["up_after_stop"], "false");  // it ends with the program
}

TEST(EnableTeleport, ApprovalInstallsTheRuleAndTheServerRunsAsRoot) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.approving();
  auto r = box.run({"teleport"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["root_before"], "false");
  EXPECT_EQ(r["result"], "true");
  EXPECT_EQ(r["root"], "true");
  EXPECT_EQ(r["rule"], "true");
  EXPECT_NE(r["slot"], "none");
  EXPECT_EQ(r["up_after_stop"], "false");
  EXPECT_TRUE(fs::is_empty(box.tmp));
}

// The root server that "Enable teleport" starts keeps the user's session and assistant
// key: it reads them from the home of the user sudo came from, not root's.
TEST(EnableTeleport, TheRootServerIsTheSamePerson) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.approving();
  auto r = box.run({"same_person"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["root_before"], "false");
  EXPECT_EQ(r["login"], R"({"ok":true,"email":"zoe@example.test"})");
  EXPECT_NE(r["key"].find(R"("configured":true)"), std::string::npos) << r["key"];
  EXPECT_EQ(r["result"], "true");
  EXPECT_EQ(r["root"], "true");
  EXPECT_EQ(r["me"], R"({"authenticated":true,"user":{"email":"zoe@example.test","user_id":"u-1"}})");
  EXPECT_NE(r["assistant"].find(R"("configured":true)"), std::string::npos) << r["assistant"];
  EXPECT_NE(r["assistant"].find(R"("key_source":"settings","key_ends_in":"abcd")"),
            std::string::npos)
      << r["assistant"];
}

TEST(EnableTeleport, CancelLeavesAUserServerAndNoFiles) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.prompt("exit 126");
  auto r = box.run({"teleport"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["result"], "false");
  EXPECT_EQ(r["root"], "false");
  EXPECT_EQ(r["rule"], "false");
  EXPECT_NE(r["slot"], "none");
  EXPECT_EQ(r["up_after_stop"], "false");
  EXPECT_TRUE(fs::is_empty(box.tmp));
}

// --- the packaged layout ---

// The installed tree: the build's own install into a scratch prefix, or, with
// QORL_TEST_PACKAGED_PREFIX set, the tree unpacked from the Debian package.
class Packaged : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* unpacked = std::getenv("QORL_TEST_PACKAGED_PREFIX")) {
      prefix = unpacked;
      return;
    }
    prefix_dir = new TempDir;
    prefix = prefix_dir->path() / "Qorl App";  // a blank, which sudoers must be told about
    SpawnOptions quiet;
    quiet.out = Stream::capture;
    auto install = Child::start({QORL_TEST_CMAKE, "--install", QORL_TEST_BUILD_DIR, "--prefix",
                                 prefix.string()},
                                quiet);
    ASSERT_EQ(install.wait(), 0) << install.out();
  }
  static void TearDownTestSuite() { delete prefix_dir; }
  static inline TempDir* prefix_dir = nullptr;
  static inline fs::path prefix;
  fs::path qorl() const { return prefix / "bin" / "qorl"; }
};

TEST_F(Packaged, InstallHasTheProgramsAndTheServedTree) {
  for (const char* program : {"bin/qorl", "bin/nimbret", "bin/nimbret-app"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix / program)) << program;
    EXPECT_EQ(::access((prefix / program).c_str(), X_OK), 0) << program;
  }
  for (const char* file : {"static/index.html", "static/app.js", "static/bridge.js",
                           "static/leaflet/leaflet.js", "places.tsv"})
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/qorl" / file)) << file;
}

std::vector<std::string> env_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("QORL_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST_F(Packaged, ServerModeWithTheMarkerInAnyPosition) {
  const std::vector<std::vector<std::string>> argvs = {
      {qorl().string(), "qorl-serve"},
      {qorl().string(), "--other", "qorl-serve"},
      {qorl().string(), "qorl-serve", "x"},
  };
  for (const auto& argv : argvs) {
    const int port = free_port();
    SpawnOptions options;
    // No display at all: a window attempt would end the program with an error.
    options.env = env_with({"QORL_PORT=" + std::to_string(port)});
    options.out = options.err = Stream::capture;
    auto server = Child::start(argv, options);
    const auto get = [port](const std::string& path) {
      return nimbret::http_get("127.0.0.1", port, path, 5, 1 << 20);
    };
    std::optional<nimbret::HttpReply> res;
    for (int i = 0; i < 100 && !(res = get("/api/device")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(res) << argv.size() << server.err();
    EXPECT_EQ(res->status, 200);
    // The page comes from the installed tree beside the program.
    const auto page = get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, nimbret::testing::read_file(
                              (prefix / "share/qorl/static/index.html").string()));
    // And the place index beside the tree; its first search loads it, which takes
    // seconds in a sanitizer build.
    const auto places = nimbret::http_get("127.0.0.1", port, "/api/places?q=Paris", 120, 1 << 20);
    ASSERT_TRUE(places);
    EXPECT_EQ(places->status, 200) << places->body;
    EXPECT_TRUE(server.running());
    server.signal(SIGTERM);
    // A ThreadSanitizer build runs the signal's handler only when the blocked
    // accept() returns, so knock until it has ended.
    for (int i = 0; i < 20 && !server.wait_for(0.5); ++i) get("/api/device");
    ASSERT_TRUE(server.wait_for(1));
    EXPECT_EQ(server.returncode(), 0) << server.err();
  }
}

TEST_F(Packaged, BadPortFailsAtStartInEveryMode) {
  const std::vector<std::vector<std::string>> argvs = {
      {qorl().string(), "qorl-serve"}, {qorl().string()}, {BIN + "/qorl"}, {BIN + "/run_server"}};
  for (const char* port : {"80a", "0", "70000", ""}) {
    for (const auto& argv : argvs) {
      SpawnOptions options;
      options.env = env_with({std::string("QORL_PORT=") + port});
      options.out = options.err = Stream::capture;
      auto program = Child::start(argv, options);
      ASSERT_TRUE(program.wait_for(10)) << argv[0];
      EXPECT_EQ(program.returncode(), 1) << argv[0] << " " << port;
      EXPECT_NE(program.err().find("QORL_PORT"), std::string::npos) << program.err();
    }
  }
}

// The prefix copied for the unprivileged user, as a user's own install (or an app
// dragged to /Applications) is: every file the user's to rewrite.
fs::path users_own_copy(const fs::path& prefix, const Sandbox& box) {
  const fs::path mine = box.dir.path() / "mine";
  fs::copy(prefix, mine, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(mine))
    EXPECT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  EXPECT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  return mine / "bin" / "qorl";
}

// A rule that names the user's own program (the form the rule once had) is never
// used: sudo is not even asked, and the server runs as the user.
TEST_F(Packaged, AUserOwnedProgramIsNeverStartedAsRoot) {
  REQUIRE_SANDBOX();
  Sandbox box;
  const fs::path exe = users_own_copy(prefix, box);
  box.rule = "nobody ALL=(root) NOPASSWD: " + exe.string() + " qorl-serve\n";
  auto r = box.run({"--packaged", exe.string(), "bring_up"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["root"], "false");
  EXPECT_EQ(box.sudo_calls().find(exe.string()), std::string::npos) << box.sudo_calls();
  EXPECT_EQ(r["up_after_stop"], "false");
}

// After the approval the rule names root's copy, which starts; a change to the
// user's program afterwards, or to the copy, stops the start as root until the
// next approval, and the window says why.
struct SwapCase {
  const char* what;
  bool as_nobody;
  const char* refusal;
};

class Swapped : public Packaged, public testing::WithParamInterface<SwapCase> {};

TEST_P(Swapped, ProgramIsRefused) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.approving();
  const fs::path exe = users_own_copy(prefix, box);
  auto r = box.run({"--packaged", exe.string(), "swap", GetParam().what}, GetParam().as_nobody);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["result"], "true");
  EXPECT_EQ(r["root"], "true");
  // (A launcher that runs as root has a root server either way.)
  if (GetParam().as_nobody) {
    EXPECT_EQ(r["root_after"], "false");
  }
  EXPECT_NE(r["refusal"].find(GetParam().refusal), std::string::npos) << r["refusal"];
  // sudo ran the copy once, for the approved start, and never again.
  const std::string calls = box.sudo_calls();
  const std::string start = "-n /usr/local/libexec/qorl/bin/qorl qorl-serve\n";
  EXPECT_EQ(calls.find(start), calls.rfind(start)) << calls;
  EXPECT_NE(calls.find(start), std::string::npos) << calls;
  EXPECT_EQ(r["up_after_stop"], "false");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, Swapped,
    testing::Values(SwapCase{"source", true, "Qorl was updated"},
                    SwapCase{"copy", false, "/usr/local/libexec/qorl/bin/qorl belongs to user 65534"}),
    [](const auto& info) { return std::string(info.param.what); });

// The rule grants the root server's own stop command instead of pkill for any
// process: it stops the root server, and pkill as root is refused.
TEST_F(Packaged, TheRootServerStopsOnlyThroughItsOwnStopCommand) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.approving();
  auto r = box.run({"--packaged", qorl().string(), "stop_root"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["root"], "true");
  EXPECT_EQ(r["pkill"], "1");
  EXPECT_EQ(r["root_still"], "true");
  EXPECT_EQ(r["stop"], "0");
  EXPECT_EQ(r["up_after_root_stop"], "false");
}

// The root server does not run the user's own toolkit, which the user's programs
// could rewrite, and says so with the fix.
TEST_F(Packaged, TheRootServerRefusesTheUsersToolkit) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.approving();
  auto r = box.run({"--packaged", qorl().string(), "teleport", "user_tool"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["root_before"], "false");
  EXPECT_EQ(r["root"], "true");
  EXPECT_EQ(r["cli"], "false");
  EXPECT_NE(r["cli_refused"].find("/home/.local/bin/pymobiledevice3 is not used as administrator"),
            std::string::npos)
      << r["cli_refused"];
  EXPECT_NE(r["cli_refused"].find("sudo PIPX_HOME=/opt/pipx PIPX_BIN_DIR=/usr/local/bin pipx install "
                                  "pymobiledevice3"),
            std::string::npos)
      << r["cli_refused"];
}

// The user's session file planted as a link to (or a second name of) a file only
// root may read: the root server does not read it. Linux lets no user hard-link a
// file that is not theirs; macOS does, so root plants both here.
class PlantedSession : public Packaged, public testing::WithParamInterface<bool> {};

TEST_P(PlantedSession, IsNotFollowedByTheRootServer) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.approving();
  const fs::path secret = box.dir.path() / "secret.json";
  const std::string record =
      R"({"email": "root@example.test", "user_id": "u-0", "access_token": "at", )"
      R"("refresh_token": "rt", "expires_at": 4102444800})";
  write_file(secret, record, fs::perms(0600));
  box.before = "cd \"$QORL_SANDBOX_DIR\"; cp '" + secret.string() +
               "' secret.json; chmod 600 secret.json; mkdir -m 700 home/.qorl; "
               "chown 65534:65534 home/.qorl; ln " + (GetParam() ? "" : "-s ") +
               "\"$QORL_SANDBOX_DIR/secret.json\" home/.qorl/session.json";
  auto r = box.run({"--packaged", qorl().string(), "planted_session"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["root"], "true");
  EXPECT_EQ(r["planted"], "true");
  EXPECT_EQ(r["me"], R"({"authenticated":false,"user":null})");
  EXPECT_EQ(r["secret_size"], std::to_string(record.size()));
}

INSTANTIATE_TEST_SUITE_P(Links, PlantedSession, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hard" : "Symbolic"; });

TEST_F(Packaged, ApprovedRuleMatchesAPrefixWithABlankForRealSudo) {
  REQUIRE_SANDBOX();
  Sandbox box;
  box.approving();
  auto r = box.run({"--packaged", qorl().string(), "teleport"}, true);
  ASSERT_EQ(r["exit"], "0") << r["stderr"];
  EXPECT_EQ(r["root_before"], "false");
  EXPECT_EQ(r["result"], "true");
  EXPECT_EQ(r["root"], "true");
  EXPECT_EQ(r["rule"], "true");
  // The prefix lies below the temporary directory, which all may write: the rule
  // names root's own copy, and that is what ran.
  EXPECT_EQ(r["root_program"], "/usr/local/libexec/qorl/bin/qorl");
  EXPECT_EQ(r["root_program_safe"], "true");
  EXPECT_NE(box.sudo_calls().find("-n /usr/local/libexec/qorl/bin/qorl qorl-serve\n"),
            std::string::npos)
      << box.sudo_calls();
  EXPECT_EQ(r["up_after_stop"], "false");
  EXPECT_TRUE(fs::is_empty(box.tmp));
}

}  // namespace
