// Drives the launcher's steps against real processes for the launcher's integration
// tests, and builds the sandbox they run in. Prints what it saw as key=value lines.
//
//   desktop_probe sandbox SUDOERS -- ARGV...
//       As root: runs ARGV in private mount, PID and network namespaces: a loopback
//       of its own (so the default port is free and private), /proc for the new
//       PID namespace (so pkill sees only the test's processes), an empty tmpfs on
//       /etc/sudoers.d and a copy of SUDOERS over /etc/sudoers (so sudo follows the
//       test's policy and the machine's rule files are never written), tmpfs copies
//       of /usr/local and /run (so that what the launcher installs there as root
//       stays the test's), and in
//       $QORL_SANDBOX_DIR (a fresh tmpfs) `rootsh`, a set-user-id copy of bash that
//       the stand-in administrator prompt uses to run its command as root. The
//       password database seen inside gives the unprivileged user (65534) a home,
//       $QORL_SANDBOX_DIR/home, which that user owns.
//   desktop_probe [--packaged EXE] SCENARIO
//       reuse | stale 404|slow | bring_up | teleport | same_person | inproc |
//       swap source|copy | planted_session [hard:]FILE
//   desktop_probe stale-server 404|slow [WORD...]
//       A server of an out-of-date build on QORL_PORT (the words only mark its
//       command line).
//   desktop_probe close-window WINDOW_ID
//       Asks the window to close as a window manager's close button does.
//   desktop_probe page-server [files]
//       A current server on QORL_PORT whose page calls both bridge methods through
//       the real bridge.js and reports the answers; prints them as result=JSON.
//       With "files", a page whose top half is a file input and bottom half an
//       export button (the real dom.js download): prints result= the chosen file's
//       name and text, then result= once the export has been offered.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#ifdef QORL_PROBE_X11
#include <X11/Xlib.h>
#endif

#include "app/launcher/desktop_internal.h"
#include "app/launcher/port.h"
#include "engine/http_get.h"
#include "engine/owner_check.h"
#include "engine/process.h"
#include "tools/loopback/loopback_server.h"

namespace fs = std::filesystem;
using namespace qorl::desktop;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "desktop_probe: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(99);
}

void check(bool ok, const std::string& what) {
  if (!ok) die(what);
}

void loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  check(::ioctl(fd, SIOCGIFFLAGS, &req) == 0, "SIOCGIFFLAGS");
  req.ifr_flags |= IFF_UP;
  check(::ioctl(fd, SIOCSIFFLAGS, &req) == 0, "SIOCSIFFLAGS");
  ::close(fd);
}

// The unprivileged user's password entry names a home that does not exist; inside the
// sandbox it names dir/home, owned by that user, so a server run through sudo for
// that user has somewhere to keep the user's data.
void give_nobody_a_home(const std::string& dir) {
  const std::string home = dir + "/home", passwd = dir + "/passwd";
  check(::mkdir(home.c_str(), 0700) == 0 && ::chown(home.c_str(), 65534, 65534) == 0, "home");
  std::ifstream in("/etc/passwd");
  std::ofstream out(passwd);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
    if (fields.size() == 7 && fields[2] == "65534") {
      fields[5] = home;
      line = fields[0];
      for (size_t i = 1; i < fields.size(); ++i) line += ":" + fields[i];
    }
    out << line << "\n";
  }
  out.close();
  check(::chmod(passwd.c_str(), 0644) == 0, "passwd");
  check(::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0,
        "bind the sandbox's passwd");
}

// A directory of the machine (/usr/local, /run) as a tmpfs of the sandbox, mode
// 0755 and root's, with each of the machine's own entries bound back into it: what
// the launcher creates there as root (its copy of the program in
// /usr/local/libexec/qorl, the server's pid file in /run/qorl) goes to its real
// place and leaves with the sandbox.
void private_dir(const std::string& dir, const std::string& path, const std::string& aside) {
  const std::string saved = dir + "/" + aside;
  check(::mkdir(saved.c_str(), 0755) == 0, "mkdir " + saved);
  check(::mount(path.c_str(), saved.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
        "bind " + path + " aside");
  check(::mount("qorl-private", path.c_str(), "tmpfs", MS_NOSUID, "mode=0755") == 0,
        "mount tmpfs on " + path);
  for (const auto& entry : fs::directory_iterator(saved)) {
    const std::string to = path + "/" + entry.path().filename().string();
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), to);
      continue;
    }
    if (entry.is_directory())
      check(::mkdir(to.c_str(), 0755) == 0, "mkdir " + to);
    else
      std::ofstream(to).close();
    check(::mount(entry.path().c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0,
          "bind " + to);
  }
}

int sandbox(const std::string& sudoers, char** argv) {
  check(::geteuid() == 0, "the sandbox needs root");
  std::string dir = (fs::temp_directory_path() / "qorl-sandbox-XXXXXX").string();
  check(::mkdtemp(dir.data()) != nullptr, "mkdtemp");
  // Only the new PID namespace is entered before the fork (it applies to children);
  // the rest belongs to the namespace's init, so that this process keeps a /proc
  // and mounts of its own.
  check(::unshare(CLONE_NEWPID) == 0, "unshare pid");
  const pid_t init = ::fork();
  check(init >= 0, "fork");
  if (init > 0) {
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::rmdir(dir.c_str());  // its tmpfs was the namespace's alone
    // Our PID namespace for children is dead now that its init has ended: no clone
    // can succeed, not even the leak checker's at exit, so leave at once.
    std::fflush(nullptr);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  // pid 1 of the new namespace: when it ends, every process of the test ends too.
  check(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare mount and network");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount private");
  check(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0,
        "mount proc");
  check(::mount("qorl-sudoers", "/etc/sudoers.d", "tmpfs", MS_NOSUID, "mode=0755") == 0,
        "mount tmpfs on /etc/sudoers.d");
  struct statfs fsinfo {};
  check(::statfs("/etc/sudoers.d", &fsinfo) == 0 && fsinfo.f_type == TMPFS_MAGIC,
        "/etc/sudoers.d is not private");
  check(::mount("qorl-sandbox", dir.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount sandbox dir");
  const std::string policy = dir + "/sudoers", rootsh = dir + "/rootsh";
  fs::copy_file(sudoers, policy);
  check(::chown(policy.c_str(), 0, 0) == 0 && ::chmod(policy.c_str(), 0440) == 0, "policy");
  check(::mount(policy.c_str(), "/etc/sudoers", nullptr, MS_BIND, nullptr) == 0,
        "bind the test's sudoers");
  give_nobody_a_home(dir);
  private_dir(dir, "/usr/local", "usr-local");
  private_dir(dir, "/run", "run");
  fs::copy_file("/bin/bash", rootsh);
  check(::chown(rootsh.c_str(), 0, 0) == 0 && ::chmod(rootsh.c_str(), 04755) == 0, "rootsh");
  loopback_up();
  ::setenv("QORL_SANDBOX_DIR", dir.c_str(), 1);

  std::vector<std::string> args;
  for (char** a = argv; *a; ++a) args.emplace_back(*a);
  auto child = nimbret::Child::start(args);
  // As pid 1 we also reap the orphans the test leaves (a server whose parent ended).
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return 99;
    if (pid == child.pid())
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
}

void say(const std::string& key, const std::string& value) {
  std::cout << key << "=" << value << std::endl;
}
void say(const std::string& key, bool value) { say(key, std::string(value ? "true" : "false")); }
void say_slot(const std::string& key) {
  const auto pid = _slot_pid();
  say(key, pid ? std::to_string(*pid) : std::string("none"));
}

// What /api/status says about root, or "none" when nothing answers.
std::string root_status() {
  const auto res = nimbret::http_get(settings().HOST, settings().PORT, "/api/status", 5, 1 << 20);
  if (!res || res->status != 200) return "none";
  const auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("root")) return "none";
  return body["root"].dump();
}

// The end of a launcher run: the final stop, then whether the port fell silent.
void finish() {
  _final_stop();
  _end_inproc();
  _wait_down(3);
  say("up_after_stop", _server_up());
}

// A JSON request to the service on the launcher's port, as a script would send it;
// prints the reply's body (or "none") under `key`.
void ask(const std::string& key, const std::string& method, const std::string& path,
         const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(settings().PORT));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string port = std::to_string(settings().PORT);
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, n);
    }
  }
  ::close(fd);
  const size_t end = reply.find("\r\n\r\n");
  say(key, end == std::string::npos ? std::string("none") : reply.substr(end + 4));
}

nimbret::Child start_bg(const std::vector<std::string>& argv) {
  nimbret::SpawnOptions options;
  options.env = _child_env();
  options.in = nimbret::Stream::discard;
  return nimbret::Child::start(argv, options);
}

void stop_bg(nimbret::Child& child) {
  if (child.running()) child.signal(SIGTERM);
  if (!child.wait_for(5)) child.signal(SIGKILL);
  child.wait();
}

int scenario(const std::string& name, const std::string& arg, const std::string& self) {
  if (name == "reuse") {
    auto current = start_bg({settings().RUNNER});
    say("runner_up", _wait_up(40));
    _bring_up_server();
    say_slot("slot");
    finish();
    say("runner_running", current.running());
    stop_bg(current);
    return 0;
  }
  if (name == "stale") {
    auto stale = start_bg({self, "stale-server", arg, SERVE_MARK});
    say("stale_up", _wait_up(10));
    const auto t = Clock::now();
    _bring_up_server();
    say("seconds", std::to_string(std::chrono::duration<double>(Clock::now() - t).count()));
    say("stale_ended", stale.wait_for(5));
    say_slot("slot");
    say("current", _server_current() == true);
    finish();
    stop_bg(stale);
    return 0;
  }
  if (name == "bring_up") {
    const auto t = Clock::now();
    _bring_up_server();
    say("seconds", std::to_string(std::chrono::duration<double>(Clock::now() - t).count()));
    say_slot("slot");
    say("root", root_status());
    finish();
    return 0;
  }
  if (name == "teleport") {
    if (arg == "user_tool") {
      // The user's own toolkit first on PATH, as pipx or Homebrew put it there.
      const std::string bin = std::string(::getpwuid(::getuid())->pw_dir) + "/.local/bin";
      fs::create_directories(bin);
      std::ofstream(bin + "/pymobiledevice3") << "#!/bin/sh\necho 10.1.0\n";
      fs::permissions(bin + "/pymobiledevice3", fs::perms(0755));
      ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
    }
    _bring_up_server();
    say_slot("slot_before");
    say("root_before", root_status());
    Api api;
    const auto t = Clock::now();
    say("result", api.enable_teleport());
    say("seconds", std::to_string(std::chrono::duration<double>(Clock::now() - t).count()));
    say_slot("slot");
    say("root", root_status());
    say("rule", fs::exists(settings().SUDOERS));
    const auto program = root_program();
    say("root_program", program.argv.empty() ? std::string("none") : program.argv[0]);
    say("root_program_safe",
        !program.argv.empty() && nimbret::changeable_by_others(program.argv[0]).empty());
    const auto status = nimbret::http_get(settings().HOST, settings().PORT, "/api/status", 5, 1 << 20);
    const auto body = nlohmann::json::parse(status ? status->body : "", nullptr, false);
    say("cli", body.is_object() ? body.value("cli", nlohmann::json()).dump() : "none");
    say("cli_refused", body.is_object() ? body.value("cli_refused", nlohmann::json()).dump() : "none");
    finish();
    return 0;
  }
  if (name == "swap") {
    // Approved once; then the program is changed behind the rule's back.
    _bring_up_server();
    Api api;
    say("result", api.enable_teleport());
    say("root", root_status());
    _stop_server();
    _wait_down(8);
    const std::string copy = root_program().argv.at(0);
    if (arg == "source") {
      // A new version of the user's own program (or another program's swap of it).
      const std::string exe = settings().SERVER_ARGV.at(0), fresh = exe + ".new";
      fs::copy_file(exe, fresh);
      std::ofstream(fresh, std::ios::app) << '\n';
      fs::rename(fresh, exe);
    } else {
      // Root's copy handed to another user.
      check(::chown(copy.c_str(), 65534, 65534) == 0, "chown the copy");
    }
    _bring_up_server();
    say("root_after", root_status());
    say("refusal", root_refusal());
    finish();
    return 0;
  }
  if (name == "stop_root") {
    // What the rule grants beside the server: its own stop command, no pkill.
    _bring_up_server();
    Api api;
    say("result", api.enable_teleport());
    say("root", root_status());
    const auto status_of = [](const std::vector<std::string>& argv) {
      nimbret::SpawnOptions quiet;
      quiet.out = quiet.err = nimbret::Stream::capture;
      auto child = nimbret::Child::start(argv, quiet);
      return std::to_string(child.wait());
    };
    say("pkill", status_of({"sudo", "-n", "/usr/bin/pkill", "-f", SERVE_MARK}));
    say("root_still", root_status());
    say("stop", status_of({"sudo", "-n", root_program().argv.at(0), "qorl-stop"}));
    _wait_down(8);
    say("up_after_root_stop", _server_up());
    finish();
    return 0;
  }
  if (name == "planted_session") {
    // The user's session file, planted before the start, is a link to (or a second
    // name of) $QORL_SANDBOX_DIR/secret.json, which only root may read: the root
    // server neither reads it nor writes through it.
    const std::string secret = std::string(std::getenv("QORL_SANDBOX_DIR")) + "/secret.json";
    const std::string planted = std::string(::getpwuid(::getuid())->pw_dir) + "/.qorl/session.json";
    say("planted", fs::is_symlink(planted) || fs::hard_link_count(planted) == 2);
    _bring_up_server();
    Api api;
    say("result", api.enable_teleport());
    say("root", root_status());
    ask("me", "GET", "/api/auth/me");
    ask("logout", "POST", "/api/auth/logout");
    finish();
    // Only root may read it, but anyone may see that it is whole.
    say("secret_size", std::to_string(fs::file_size(secret)));
    return 0;
  }
  if (name == "same_person") {
    // The user's own server, with the user's home (as a login would give it) and an
    // account service that signs anyone in.
    const passwd* user = ::getpwuid(::getuid());
    check(user != nullptr, "getpwuid");
    ::setenv("HOME", user->pw_dir, 1);
    ::unsetenv("ANTHROPIC_API_KEY");
    qorl::loopback::Server account([](const qorl::loopback::Request& req) {
      if (req.method == "POST" && req.path == "/api/auth/login") {
        return qorl::loopback::Response{
            200, "application/json",
            R"({"ok": true, "email": "zoe@example.test", "user_id": "u-1", "access_token": "at",)"
            R"( "refresh_token": "rt", "expires_at": 4102444800})"};
      }
      return qorl::loopback::Response{404, "application/json", "{}"};
    });
    ::setenv("QORL_API", ("http://127.0.0.1:" + std::to_string(account.port())).c_str(), 1);
    _bring_up_server();
    say("root_before", root_status());
    ask("login", "POST", "/api/auth/login", R"({"email": "zoe@example.test", "password": "pw"})");
    ask("key", "POST", "/api/ai/key", R"({"key": "sk-test-0123456789-abcd"})");
    Api api;
    say("result", api.enable_teleport());
    say("root", root_status());
    ask("me", "GET", "/api/auth/me");
    ask("assistant", "GET", "/api/ai/status");
    finish();
    return 0;
  }
  std::fprintf(stderr, "desktop_probe: unknown scenario %s\n", name.c_str());
  return 2;
}

// Serves until the terminate signal ends the process.
[[noreturn]] void serve_forever() {
  for (;;) ::pause();
}

int stale_server(const std::string& kind) {
  qorl::loopback::Server server(
      [kind](const qorl::loopback::Request&) {
        if (kind == "slow") std::this_thread::sleep_for(std::chrono::seconds(3));
        return qorl::loopback::Response{kind == "slow" ? 200 : 404, "application/json", "{}"};
      },
      qorl::parse_port(std::getenv("QORL_PORT")));
  serve_forever();
}

#ifdef QORL_PROBE_X11
int close_window(const std::string& id) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(id, nullptr, 0));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XCloseDisplay(display);  // flushes the event
  return sent ? 0 : 1;
}
#endif

// The page the window test loads: both bridge methods through the page's adapter.
constexpr const char* BRIDGE_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge check</title></head>
<body style="background:#2b6cb0;color:#fff;font:32px sans-serif">bridge check
<script type="module">
import * as b from "/static/bridge.js";
const result = {available: b.available};
result.open_url = await b.open_url("https://example.test/?q=a b&c=é");
result.enable_teleport = await b.enable_teleport();
await fetch("/result", {method: "POST", body: JSON.stringify(result)});
</script></body></html>
)";

// The page the window's file test loads: an import fills the top half, an export
// the bottom half, so that a click in either is a person's.
constexpr const char* FILES_PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>files check</title></head>
<body style="margin:0;font:32px sans-serif">
<input id="pick" type="file" accept=".gpx,.json,application/gpx+xml"
       style="display:block;width:100%;height:50vh;margin:0;background:#2b6cb0">
<button id="save" style="display:block;width:100%;height:50vh;margin:0">export</button>
<script type="module">
import { download } from "/static/dom.js";
const report = (what) => fetch("/result", {method: "POST", body: JSON.stringify(what)});
document.getElementById("pick").addEventListener("change", async (e) => {
  const file = e.target.files[0];
  report({name: file.name, text: await file.text()});
});
document.getElementById("save").addEventListener("click", () => {
  download("<gpx>exported é</gpx>\n", "application/gpx+xml", "qorl-export.gpx");
  report({exported: true});
});
</script></body></html>
)";

int page_server(bool files) {
  const std::string static_dir = std::string(QORL_TEST_BIN_DIR) + "/../share/qorl/static";
  std::mutex out;
  qorl::loopback::Server server(
      [&](const qorl::loopback::Request& req) -> qorl::loopback::Response {
        if (req.method == "GET" && req.path == "/api/device")
          return {200, "application/json", "{\"connected\": false}"};
        if (req.method == "GET" && req.path == "/")
          return {200, "text/html", files ? FILES_PAGE : BRIDGE_PAGE};
        if (req.method == "GET" && (req.path == "/static/bridge.js" || req.path == "/static/dom.js")) {
          std::ifstream in(static_dir + req.path.substr(7));
          std::stringstream text;
          text << in.rdbuf();
          return {200, "text/javascript", text.str()};
        }
        if (req.method == "POST" && req.path == "/result") {
          std::lock_guard<std::mutex> lock(out);
          std::cout << "result=" << req.body << std::endl;
          return {200, "application/json", "{}"};
        }
        return {404, "text/plain", ""};
      },
      qorl::parse_port(std::getenv("QORL_PORT")));
  ::signal(SIGTERM, [](int) { std::_Exit(0); });
  serve_forever();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "sandbox" && args[2] == "--")
    return sandbox(args[1], argv + 4);
  try {
    if (args.size() == 1 && args[0] == "page-server") return page_server(false);
    if (args.size() == 2 && args[0] == "page-server" && args[1] == "files") return page_server(true);
    if (args.size() >= 2 && args[0] == "stale-server") return stale_server(args[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "desktop_probe: %s\n", e.what());
    return 1;
  }
#ifdef QORL_PROBE_X11
  if (args.size() == 2 && args[0] == "close-window") return close_window(args[1]);
#endif

  std::string exe = std::string(QORL_TEST_BIN_DIR) + "/qorl";
  bool packaged = false;
  if (args.size() >= 2 && args[0] == "--packaged") {
    exe = args[1];
    packaged = true;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return 2;
  configure(make_settings(exe, packaged));
  prepare_environment();
  return scenario(args[0], args.size() > 1 ? args[1] : "", fs::canonical("/proc/self/exe").string());
}
