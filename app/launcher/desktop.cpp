#include "app/launcher/desktop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/launcher/checkout.h"
#include "app/launcher/desktop_internal.h"
#include "app/launcher/port.h"
#include "app/platform/applescript.h"
#include "app/platform/layout.h"
#include "app/platform/platform.h"
#include "app/platform/window.h"
#include "app/service/root_server.h"
#include "app/service/server.h"
#include "engine/fd.h"
#include "engine/http_get.h"
#include "engine/owner_check.h"
#include "engine/paths.h"
#include "engine/process.h"

extern char** environ;

namespace qorl::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using nimbret::Child;
using nimbret::parent_of;
using nimbret::SpawnOptions;
using nimbret::Stream;

// The stale-server pattern of the development runner (the packaged program's is
// SERVE_MARK), for the user's own servers.
constexpr const char* RUNNER_PATTERN = "run_server";

Settings g_settings;

// One lock orders all work on the slot: start-up, ensure_server, the page's switch
// to root and the final stop each hold it through their whole sequence, and call
// the *_locked forms of the single steps; the steps' own entry points lock for
// their direct callers.
std::mutex slot_mutex;
std::optional<Child> proc;  // _proc; under slot_mutex
std::string refusal;        // why the last start as root was refused; under slot_mutex
bool closing = false;       // under slot_mutex; set by the final stop: later switches do nothing

std::unique_lock<std::mutex> lock_slot() { return std::unique_lock<std::mutex>(slot_mutex); }

std::mutex inproc_mutex;
std::thread inproc_thread;
std::atomic<bool> inproc_done{false};

void pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

std::string login_name() {
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return std::to_string(getuid());
}

bool inproc_requested() {
  const char* inproc = std::getenv("QORL_INPROC");
  return inproc && std::string(inproc) == "1";
}

// The private environment first, then `path` as it is, then the usual places of
// users' tools that it lacks (a program opened from the desktop may have only the
// system's directories). An empty `path` adds no empty entry, which would mean the
// current directory.
std::string child_path(const char* path) {
  const std::string old = path ? path : "";
  std::string out = checkout::path_with_venv(path, g_settings.ROOT);
  const std::string padded = ":" + old + ":";
  for (const std::string& dir : platform::tool_dirs(platform::data_home()))
    if (padded.find(":" + dir + ":") == std::string::npos) out += ":" + dir;
  return out;
}

// Runs argv to its end with standard error discarded; the status is not wanted.
void run_quietly(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.err = Stream::discard;
  Child::start(argv, options).wait();
}

// sudoers reads `\ , : = #` and blanks as syntax and `* ? [` as wildcards: a word
// left as it is could grant a different command than the one we run.
bool sudoers_special(char c) {
  return std::strchr("\\,:=# \t*?[]!", c) != nullptr;
}

// An argument: every special character behind a backslash.
std::string sudoers_arg(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (sudoers_special(c)) out += '\\';
    out += c;
  }
  return out;
}

// The command's path: sudoers accepts no escaped wildcard or backslash there, so
// wildcards become one-character classes and a backslash cannot be written at all.
std::optional<std::string> sudoers_path(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') return std::nullopt;
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else if (std::strchr(",:=# \t", c)) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Removes the temporary rule file in every outcome, exceptions included.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates the rule file's temporary copy: exclusively, mode 0600.
bool write_temp_rule(const std::string& line, TempFile& tmp) {
  const char* dir = std::getenv("TMPDIR");
  std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/qorl-sudoers-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return false;
  tmp.path = pattern;
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, line);
  const bool closed = ::close(fd) == 0;
  return written && closed;
}

// Whether the regular files at a and b, of the same size, hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)}, fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fa.fd < 0 || fb.fd < 0) return false;
  // Small enough for the stack of any thread that asks (the window's, for the page).
  char ba[8192], bb[8192];
  for (;;) {
    const ssize_t na = ::read(fa.fd, ba, sizeof ba);
    if (na < 0 && errno == EINTR) continue;
    if (na < 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      const ssize_t nb = ::read(fb.fd, bb + got, static_cast<size_t>(na) - got);
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (std::memcmp(ba, bb, got) != 0) return false;
    if (na == 0) return true;
  }
}

// Whether the symbolic links at a and b hold the same target.
bool same_target(const std::string& a, const std::string& b) {
  char ta[PATH_MAX], tb[PATH_MAX];
  const ssize_t na = ::readlink(a.c_str(), ta, sizeof ta);
  const ssize_t nb = ::readlink(b.c_str(), tb, sizeof tb);
  return na >= 0 && na == nb && std::memcmp(ta, tb, static_cast<size_t>(na)) == 0;
}

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(listing))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        out.emplace_back(e->d_name);
    ::closedir(listing);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Whether the files at a and b are the same: the same kind, the same bytes, the
// same link target, and for directories the same entries, each the same.
bool same_files(const std::string& a, const std::string& b, int depth = 0) {
  struct stat sa, sb;
  if (depth > 64 || ::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) return false;
  if (S_ISREG(sa.st_mode)) return sa.st_size == sb.st_size && same_bytes(a, b);
  if (S_ISLNK(sa.st_mode)) return same_target(a, b);
  if (!S_ISDIR(sa.st_mode)) return false;  // nothing else belongs in the program's files
  const auto names = entries_of(a);
  if (names != entries_of(b)) return false;
  for (const std::string& name : names)
    if (!same_files(a + "/" + name, b + "/" + name, depth + 1)) return false;
  return true;
}

// What the page's user reads when the copy is out of date.
constexpr const char* OUT_OF_DATE =
    "Qorl was updated: press \u201cEnable teleport\u201d and approve once more, so that "
    "the administrator's copy of Qorl is updated too.";

// Shown over the window when macOS runs a translocated copy (see rule_line).
constexpr const char* TRANSLOCATED_NOTICE =
    "Qorl is running from a temporary copy that macOS made of the download, so it "
    "cannot be allowed to run as administrator from here. Quit Qorl, move it to your "
    "Applications folder, and open it from there.";

// The final stop: the server child in the slot, then the in-process server's
// thread. Safe to run twice (a Quit on macOS runs it from the window loop).
void end_of_launcher() {
  _final_stop();
  _end_inproc();
}

bool dispatch(Api& api, const std::string& method, const nlohmann::json& args) {
  if (method == "open_url") {
    if (args.empty() || !args[0].is_string()) return false;
    return api.open_url(args[0].get<std::string>());
  }
  if (method == "enable_teleport") return api.enable_teleport();
  return false;
}

}  // namespace

// --- settings ---

bool is_packaged(const std::string& exe) { return !checkout::runs_from_build_tree(exe); }

Settings make_settings(const std::string& exe, bool frozen) {
  Settings s;
  s.HERE = parent_of(exe);
  s.FROZEN = frozen;
  s.ROOT = frozen ? parent_of(s.HERE) : checkout::root();
  s.USER = login_name();
  s.SUDOERS = "/etc/sudoers.d/qorl";
  s.HOST = "127.0.0.1";
  s.PORT = parse_port(std::getenv("QORL_PORT"));
  s.URL = "http://" + s.HOST + ":" + std::to_string(s.PORT);
  // A macOS build's launcher is in bin/Qorl.app/Contents/MacOS; the runner in bin/.
  const std::string build_bin = frozen ? "" : checkout::build_bin_of(exe);
  s.RUNNER = (build_bin.empty() ? s.HERE : build_bin) + "/run_server";
  // The runner is a native program: it needs no interpreter from the private
  // environment, which reaches it through PATH instead (_child_env).
  s.SERVER_ARGV = frozen ? std::vector<std::string>{exe, SERVE_MARK}
                         : std::vector<std::string>{s.RUNNER};
  s.COPY_DIR = platform::root_copy_dir();
  return s;
}

const Settings& settings() { return g_settings; }

void configure(Settings s) { g_settings = std::move(s); }

void prepare_environment() {
#ifdef QORL_PACKAGED_API
  if (g_settings.FROZEN) ::setenv("QORL_API", QORL_PACKAGED_API, /*overwrite=*/0);
#endif
  if (inproc_requested()) ::setenv("PATH", child_path(std::getenv("PATH")).c_str(), 1);
}

// --- probes and waits ---

bool _server_up() {
  const int fd = nimbret::cloexec_socket(AF_INET, /*nonblocking=*/true);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_settings.PORT));
  bool up = false;
  if (::inet_pton(AF_INET, g_settings.HOST.c_str(), &addr.sin_addr) == 1) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      up = true;
    } else if (errno == EINPROGRESS) {
      const auto deadline = deadline_after(0.6);
      pollfd p{fd, POLLOUT, 0};
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          up = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        break;
      }
    }
  }
  ::close(fd);
  return up;
}

std::vector<std::string> _child_env() {
  std::vector<std::string> env;
  const char* path = nullptr;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "PATH=", 5) == 0)
      path = *e + 5;
    else
      env.emplace_back(*e);
  }
  env.push_back("PATH=" + child_path(path));
  return env;
}

bool _wait_up(double timeout) {
  const auto deadline = deadline_after(timeout);
  while (Clock::now() < deadline) {
    if (_server_up()) return true;
    pause(0.5);
  }
  return false;
}

void _wait_down(double timeout) {
  const auto deadline = deadline_after(timeout);
  while (Clock::now() < deadline && _server_up()) pause(0.3);
}

std::optional<bool> _server_current() {
  const auto reply =
      nimbret::http_get(g_settings.HOST, g_settings.PORT, "/api/device", 2, 1 << 20);
  if (!reply) return std::nullopt;
  return reply->status >= 200 && reply->status < 300;
}

// --- what runs as root ---

RootProgram root_program() {
  const auto& argv = g_settings.SERVER_ARGV;
  if (argv.empty()) return {};
  // An installed package: the program and the files it serves are root's alone.
  const std::string& exe = argv[0];
  if (nimbret::changeable_by_others(exe).empty() &&
      nimbret::tree_changeable_by_others(parent_of(platform::served_tree(exe))).empty())
    return {argv, {}};
  platform::ProgramCopy copy = platform::program_copy(exe, g_settings.COPY_DIR);
  RootProgram out{argv, std::move(copy.items)};
  out.argv[0] = copy.program;
  return out;
}

RootCheck check_root_program(const RootProgram& program) {
  if (program.argv.empty()) return {RootRefusal::unsafe, "No server program to start."};
  struct stat st;
  if (!program.copy.empty() && ::lstat(g_settings.COPY_DIR.c_str(), &st) != 0)
    return {RootRefusal::not_installed, ""};
  // Who may change the copy comes first: comparing files that someone else can
  // rewrite meanwhile would prove nothing.
  std::string problem = nimbret::changeable_by_others(program.argv[0]);
  for (const auto& item : program.copy) {
    if (!problem.empty()) break;
    problem = nimbret::tree_changeable_by_others(item.to);
  }
  if (!problem.empty())
    return {RootRefusal::unsafe,
            "Qorl did not start its service as administrator: " + problem +
                ", so another program could run as administrator through it. "
                "Press \u201cEnable teleport\u201d to install a fresh copy."};
  for (const auto& item : program.copy)
    if (!same_files(item.from, item.to)) return {RootRefusal::out_of_date, OUT_OF_DATE};
  return {};
}

std::string root_refusal() {
  auto lock = lock_slot();
  return refusal;
}

// --- starting and stopping servers ---

void _kill_stale() {
  for (const char* pattern : {RUNNER_PATTERN, SERVE_MARK}) run_quietly({"pkill", "-f", pattern});
  // A server as root is stopped by the root program's own stop command, which
  // signals only the process its pid file names, and only when that runs the same
  // program. An out-of-date copy may still stop its server; one that others may
  // change is not run at all.
  const RootProgram program = root_program();
  const RootRefusal verdict = check_root_program(program).refusal;
  if (verdict == RootRefusal::none || verdict == RootRefusal::out_of_date)
    run_quietly({"sudo", "-n", program.argv[0], STOP_MARK});
}

// The engine inside this process finds the device tool through our own PATH, which
// prepare_environment() set at start.
void _start_inproc() {
  std::lock_guard<std::mutex> lock(inproc_mutex);
  if (inproc_thread.joinable()) return;  // one in-process server per program
  inproc_done = false;
  inproc_thread = std::thread([host = g_settings.HOST, port = g_settings.PORT] {
    qorl::serve(host, port, /*handle_signals=*/false);
    inproc_done = true;
  });
}

void _end_inproc() {
  std::lock_guard<std::mutex> lock(inproc_mutex);
  if (!inproc_thread.joinable()) return;
  // A stop that comes before the server has started listening would be lost: ask
  // again until the thread has ended.
  while (!inproc_done) {
    qorl::stop_serving();
    pause(0.02);
  }
  inproc_thread.join();
}

namespace {

void start_user_server_locked() {
  SpawnOptions options;
  options.env = _child_env();
  proc = Child::start(g_settings.SERVER_ARGV, options);
}

pid_t start_root_nopasswd_locked() {
  const RootProgram program = root_program();
  const RootCheck check = check_root_program(program);
  refusal = check.why;
  if (check.refusal != RootRefusal::none) {
    proc.reset();
    return 0;
  }
  std::vector<std::string> argv{"sudo", "-n"};
  argv.insert(argv.end(), program.argv.begin(), program.argv.end());
  SpawnOptions options;
  options.env = _child_env();
  options.err = Stream::discard;
  proc = Child::start(argv, options);
  return proc->pid();
}

// Without the rule `sudo -n` refuses at once; a server as root that cannot start
// ends its sudo too. Either way nothing will answer, so the wait ends with it.
RootWait wait_root_up_locked(double timeout) {
  const auto deadline = deadline_after(timeout);
  while (Clock::now() < deadline) {
    if (_server_up()) return RootWait::answered;
    if (!proc || !proc->running()) return _server_up() ? RootWait::answered : RootWait::ended;
    // The pause between probes, cut short when the child ends.
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    proc->wait_for(std::clamp(left, 0.0, 0.5));
  }
  return RootWait::timed_out;
}

void stop_server_locked() {
  if (proc && proc->running()) {
    try {
      SpawnOptions options;
      options.err = Stream::discard;
      auto kill = Child::start({"sudo", "-n", "kill", std::to_string(proc->pid())}, options);
      if (!kill.wait_for(4)) kill.signal(SIGKILL);  // left to the reaper
    } catch (const std::exception&) {
    }
    const bool ended = proc->signal(SIGTERM) && proc->wait_for(4);
    if (!ended && proc->running()) proc->signal(SIGKILL);
  }
  proc.reset();
}

}  // namespace

void _start_user_server() {
  auto lock = lock_slot();
  start_user_server_locked();
}

pid_t _start_root_nopasswd() {
  auto lock = lock_slot();
  return start_root_nopasswd_locked();
}

RootWait _wait_root_up(double timeout) {
  auto lock = lock_slot();
  return wait_root_up_locked(timeout);
}

void _stop_server() {
  auto lock = lock_slot();
  stop_server_locked();
}

std::optional<pid_t> _slot_pid() {
  auto lock = lock_slot();
  if (!proc) return std::nullopt;
  return proc->pid();
}

void _bring_up_server() {
  auto lock = lock_slot();
  if (_server_up()) {
    if (_server_current() == true) return;
    _kill_stale();
    _wait_down(8);
  }
  if (inproc_requested()) {
    _start_inproc();
    _wait_up(40);
    return;
  }
  start_root_nopasswd_locked();
  if (wait_root_up_locked(6) == RootWait::answered) return;
  stop_server_locked();
  start_user_server_locked();
  _wait_up(40);
}

bool ensure_server() {
  auto lock = lock_slot();
  if (_server_up()) return true;
  if (inproc_requested())
    _start_inproc();
  else
    start_user_server_locked();
  return _wait_up(40);
}

int _run_frozen_server() { return qorl::serve(g_settings.HOST, g_settings.PORT, true); }

void _final_stop() {
  auto lock = lock_slot();
  closing = true;
  stop_server_locked();
}

// --- the passwordless rule ---

std::string shell_quote(const std::string& s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (unsigned char c : s)
    if (!std::isalnum(c) && !std::strchr("@%+=:,./-_", c)) safe = false;
  if (safe) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  return out + "'";
}

std::string _osa(const std::string& s) { return platform::applescript_string(s); }

std::optional<std::string> rule_line() {
  const auto& own = g_settings.SERVER_ARGV;
  if (own.empty() || platform::is_translocated(own[0])) return std::nullopt;
  const auto argv = root_program().argv;
  auto serve_cmd = sudoers_path(argv[0]);
  if (!serve_cmd) return std::nullopt;
  // A command written without arguments would allow any; "" allows none.
  if (argv.size() == 1) *serve_cmd += " \"\"";
  for (size_t i = 1; i < argv.size(); ++i) *serve_cmd += " " + sudoers_arg(argv[i]);
  const std::string stop_cmd = *sudoers_path(argv[0]) + " " + STOP_MARK;
  return sudoers_arg(g_settings.USER) + " ALL=(root) NOPASSWD: " + *serve_cmd + ", " + stop_cmd +
         "\n";
}

namespace {

// Copies the program into COPY_DIR as root: into a fresh directory beside it, then
// in its place, so that a failed copy leaves the old one whole. cp run by root
// makes root's files; no group or other may write any of them.
std::string copy_command(const std::vector<platform::CopyItem>& items) {
  const std::string dir = g_settings.COPY_DIR, fresh = dir + ".new";
  std::string out = "/bin/rm -rf " + shell_quote(fresh) + " && /bin/mkdir -p " +
                    shell_quote(parent_of(dir)) + " && /bin/mkdir -m 755 " + shell_quote(fresh);
  for (const auto& item : items) {
    const std::string to = fresh + item.to.substr(dir.size());
    out += " && /bin/mkdir -p " + shell_quote(parent_of(to)) + " && /bin/cp -R " +
           shell_quote(item.from) + " " + shell_quote(to);
  }
  return out + " && /bin/chmod -R go-w " + shell_quote(fresh) + " && /bin/rm -rf " +
         shell_quote(dir) + " && /bin/mv " + shell_quote(fresh) + " " + shell_quote(dir) + " && ";
}

}  // namespace

std::string privileged_command(const std::string& tmp) {
  const std::string q = shell_quote(tmp);
  const std::string group = platform::sudoers_group();
  const auto copy = root_program().copy;
  // Fresh macOS installs since 13.3 have no /private/etc/sudoers.d (the system's
  // sudoers still includes it), and install(1) does not create the directory of its
  // target. An existing directory keeps its owner and mode.
  const std::string dir = shell_quote(parent_of(g_settings.SUDOERS));
  return (copy.empty() ? "" : copy_command(copy)) + "/usr/sbin/visudo -cf " + q +
         " && { test -d " + dir + " || /usr/bin/install -d -m 755 -o root -g " + group + " " +
         dir + "; } && /usr/bin/install -m 440 -o root -g " + group + " " + q + " " +
         shell_quote(g_settings.SUDOERS) + " && /bin/rm -f " + q;
}

bool _install_sudoers() {
  const auto line = rule_line();
  if (!line) return false;
  TempFile tmp;
  if (!write_temp_rule(*line, tmp)) return false;
  SpawnOptions options;
  options.out = Stream::capture;
  options.err = Stream::capture;
  auto prompt = Child::start(platform::admin_argv(privileged_command(tmp.path)), options);
  return prompt.wait() == 0;
}

// --- the bridge ---

bool Api::open_url(const std::string& url) {
  platform::open_link(url);
  return true;
}

bool Api::enable_teleport() {
  auto lock = lock_slot();
  if (closing) return false;  // the window is gone; nothing may start a child now
  stop_server_locked();
  pause(0.3);
  start_root_nopasswd_locked();
  if (wait_root_up_locked(6) == RootWait::answered) return true;
  stop_server_locked();
  bool installed = false;
  try {
    installed = _install_sudoers();
  } catch (const nimbret::SpawnError&) {
    // No prompt tool at all (no polkit agent installed) is a refusal like any
    // other: the page must not be left without a server.
  }
  if (!installed) {
    start_user_server_locked();
    _wait_up(40);
    return false;
  }
  // The copy just made is checked like every other start; one that still fails
  // (a directory above it that others may write) is not started.
  if (start_root_nopasswd_locked() == 0) {
    start_user_server_locked();
    _wait_up(40);
    return false;
  }
  return _wait_up(40);
}

// --- the program ---

int main(int argc, char** argv) {
  std::string exe;
  try {
    exe = platform::own_executable();
    configure(make_settings(exe, is_packaged(exe)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qorl: %s\n", e.what());
    return 1;
  }
  prepare_environment();
  if (g_settings.FROZEN) {
    // Exactly the words the rule grants, and nothing else, stop the root server.
    if (argc == 2 && std::string(argv[1]) == STOP_MARK)
      return stop_root_server(platform::root_run_dir(), g_settings.PORT);
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == SERVE_MARK) return _run_frozen_server();
  }

  Api api;
  platform::WindowOptions look{"Qorl", g_settings.URL, 1160, 800, 940, 640, ""};
  if (g_settings.FROZEN && platform::is_translocated(exe)) look.notice = TRANSLOCATED_NOTICE;
  platform::WindowHooks hooks;
  hooks.call = [&api](const std::string& m, const nlohmann::json& a) { return dispatch(api, m, a); };
  hooks.opened = [&api](void* window) { api.window = window; };
  hooks.quitting = end_of_launcher;

  std::exception_ptr failure;
  try {
    _bring_up_server();
    // Why the service is not running as administrator although it could (an update
    // to approve, a copy that others may change); the page knows only that it is not.
    if (look.notice.empty()) look.notice = root_refusal();
    platform::run_window(look, hooks);
  } catch (...) {
    failure = std::current_exception();
  }
  end_of_launcher();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qorl: %s\n", e.what());
    }
    return 1;
  }
  return 0;
}

}  // namespace qorl::desktop
