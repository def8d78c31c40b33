// Helpers shared by the engine's tests: temporary directories, stand-in device
// tools written as small shell scripts, and a fake tunnel status endpoint.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/fd.h"
#include "tests/http_peer.h"

namespace nimbret::testing {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with everything
// in it at the end of the scope. Readable by all by default, so a test that drops
// root can still run what it holds.
class TempDir {
 public:
  explicit TempDir(fs::perms mode = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec) {
    std::string tmpl = (fs::temp_directory_path() / "qorl-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    fs::permissions(path_, mode);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A TempDir only its owner may enter (0700), like the private directories the code
// under test makes.
class PrivateTempDir : public TempDir {
 public:
  PrivateTempDir() : TempDir(fs::perms::owner_all) {}
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The first running child of `parent` (ended ones skipped) whose command line (its
// arguments, each ended by NUL) `wanted` accepts; 0 for none. Reads Linux's /proc.
template <typename Wanted>
pid_t child_of(pid_t parent, Wanted wanted) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t child_parent = 0;
    fields >> state >> child_parent;
    if (child_parent != parent || state == "Z") continue;
    if (wanted(read_file(entry.path() / "cmdline"))) return std::stoi(entry.path().filename().string());
  }
  return 0;
}

// Puts a directory in front of PATH for the life of the guard.
class PathGuard {
 public:
  explicit PathGuard(const std::string& dir, bool only = false) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    setenv("PATH", only ? dir.c_str() : (dir + ":" + old_).c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Sets an environment variable for the life of the guard, then puts back what it was
// (or unsets it), so that a test leaves the process's environment as it found it.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::string& value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() { had_ ? setenv(name_.c_str(), old_.c_str(), 1) : unsetenv(name_.c_str()); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A stand-in device tool: `pymobiledevice3` in its own directory, first on PATH,
// running `body` as a POSIX shell script. Every call appends its arguments to
// calls.log in the same directory.
class FakeTool {
 public:
  explicit FakeTool(const std::string& body) : path_guard_(dir_.path().string()) {
    const std::string script = dir_ / "pymobiledevice3";
    write_file(script, "#!/bin/sh\necho \"$*\" >> '" + log() + "'\n" + body + "\n");
    chmod(script.c_str(), 0755);
    write_file(log(), "");
    chmod(log().c_str(), 0666);  // also for calls made as an unprivileged user
  }
  std::string log() const { return dir_ / "calls.log"; }
  std::string calls() const { return read_file(log()); }
  std::string dir() const { return dir_.path().string(); }

 private:
  TempDir dir_;
  PathGuard path_guard_;
};

// A tunnel status endpoint on 127.0.0.1 whose reply the test sets. It binds with
// SO_REUSEADDR alone, as the tunnel daemons do, since tests take turns on the
// daemon's port.
class FakeEndpoint {
 public:
  explicit FakeEndpoint(int port = 0) {
    try {
      peer_ = std::make_unique<qorl::test_http::Peer>(
          [this](const qorl::test_http::PeerRequest&, qorl::test_http::Link& link) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++hits_;
            const int status = status_;
            const std::string body = body_;
            const int delay_ms = delay_ms_;
            lock.unlock();
            if (delay_ms && !link.pause(delay_ms / 1000.0)) return;
            link.send(qorl::test_http::reply_text(status, "application/json", body));
          },
          std::nullopt, port);
      port_ = peer_->port();
    } catch (const std::exception&) {
      port_ = -1;  // the port is taken: the test reports it
    }
  }
  void reply(int status, const std::string& body, int delay_ms = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
    body_ = body;
    delay_ms_ = delay_ms;
  }
  int port() const { return port_; }
  int hits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
  }

 private:
  std::mutex mutex_;
  int status_ = 200;
  std::string body_ = "{}";
  int delay_ms_ = 0;
  int hits_ = 0;
  int port_ = -1;
  std::unique_ptr<qorl::test_http::Peer> peer_;  // last: its handler uses the members above
};

// A port on 127.0.0.1 where nothing listens (bound and released at once): a closed
// port for a probe, or a free one for a test's own server.
inline int free_port() {
  const int fd = nimbret::cloexec_socket(AF_INET, false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace nimbret::testing

#include <grp.h>
#include <sys/wait.h>

#include <functional>

namespace nimbret::testing {

// Runs fn as an unprivileged user (in a forked child when we are root, since CI
// runs as root) and returns the text it gives back.
inline std::string as_unprivileged(const std::function<std::string()>& fn) {
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = "could not drop root";
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) out = fn();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace nimbret::testing
