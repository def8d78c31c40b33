#include "engine/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "engine/fd.h"
#include "engine/os_error.h"
#include "engine/spawner.h"

extern char** environ;

namespace nimbret {
namespace {

// The reaper list outlives every static Child (the engine's slots are destroyed at
// exit in no fixed order), so it is never destroyed.
struct Reaper {
  std::mutex mutex;
  std::vector<pid_t> pids;
};
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

// How long a wait without a descriptor for the process's end sleeps before it looks
// again whether the process has ended (its pipes closing wakes it sooner): short for
// wait_for, whose callers wait for commands that end soon; long for wait_for_output,
// whose callers wait for a long-lived child's lines.
constexpr int kExitLookMs = 50;
constexpr int kOutputExitLookMs = 1000;

// A descriptor that becomes readable when `pid` (our unreaped child) ends, or -1
// where the system has none: a pidfd on Linux. Elsewhere, and in builds that take the
// other systems' ways, waits look at the process on a timer instead.
int open_exit_fd([[maybe_unused]] pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open) && !defined(QORL_PORTABLE_FALLBACKS)
  // Close-on-exec by itself. Fails on kernels before 5.3 (ENOSYS) or under a filter
  // that forbids it: the timer then serves.
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  return -1;
#endif
}

// The smaller of two poll(2) time-outs, where -1 is none.
int sooner(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// The poll(2) time-out that ends at `deadline`, rounded up; -1 (none) when unbounded.
int timeout_ms(bool unbounded, std::chrono::steady_clock::time_point deadline,
               std::chrono::steady_clock::time_point now) {
  if (unbounded) return -1;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
}

void abandon(pid_t pid) {
  std::lock_guard<std::mutex> lock(reaper().mutex);
  reaper().pids.push_back(pid);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Owns the spawn attributes and file actions so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

void open_pipe(Pipe& p) {
  int fds[2];
  if (cloexec_pipe(fds) != 0) throw SpawnError(os_error("pipe", errno));
  p.read = fds[0];
  p.write = fds[1];
  fcntl(p.read, F_SETFL, fcntl(p.read, F_GETFL) | O_NONBLOCK);
}

// Adds a close action for every descriptor from 3 below a bound that lacks
// close-on-exec. The bound keeps a spawn cheap where the limit is in the millions.
[[maybe_unused]] void close_inheritable(posix_spawn_file_actions_t& actions) {
  const long limit = std::min(sysconf(_SC_OPEN_MAX), 4096L);
  for (int fd = 3; fd < limit; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) posix_spawn_file_actions_addclose(&actions, fd);
  }
}

void append_capped(std::string& to, const char* data, size_t n, size_t limit, bool keep_tail) {
  if (keep_tail) {
    to.append(data, n);
    if (to.size() > limit) to.erase(0, to.size() - limit);
  } else if (to.size() < limit) {
    to.append(data, std::min(n, limit - to.size()));
  }
}

}  // namespace

Child Child::start(const std::vector<std::string>& argv, const SpawnOptions& options) {
  reap_abandoned();
  if (argv.empty()) throw SpawnError("posix_spawnp: empty argument vector");

  SpawnSetup setup;
  // The child starts with an empty signal mask, and the signals we change or stop
  // children with at their defaults (the service ignores SIGPIPE, the command line
  // catches SIGINT). Every other disposition is the user's: under nohup a hang-up
  // must not end a holder.
  sigset_t none, ours;
  sigemptyset(&none);
  sigemptyset(&ours);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&ours, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &ours);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;

  if (options.in == Stream::discard)
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  Pipe in_pipe;
  if (options.in == Stream::capture) {
    open_pipe(in_pipe);
    // open_pipe made the read end non-blocking for us; the child reads it blocking, and
    // we never wait on a write.
    fcntl(in_pipe.read, F_SETFL, fcntl(in_pipe.read, F_GETFL) & ~O_NONBLOCK);
    fcntl(in_pipe.write, F_SETFL, fcntl(in_pipe.write, F_GETFL) | O_NONBLOCK);
    posix_spawn_file_actions_adddup2(&setup.actions, in_pipe.read, 0);
  }

  Pipe out_pipe, err_pipe;
  const auto route = [&](Stream mode, int fd, Pipe& p) {
    switch (mode) {
      case Stream::inherit:
        break;
      case Stream::discard:
        posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_WRONLY, 0);
        break;
      case Stream::capture:
        open_pipe(p);
        posix_spawn_file_actions_adddup2(&setup.actions, p.write, fd);
        break;
      case Stream::to_stdout:
        posix_spawn_file_actions_adddup2(&setup.actions, 1, fd);
        break;
    }
  };
  route(options.out, 1, out_pipe);
  route(options.err, 2, err_pipe);
  // Libraries that open descriptors without O_CLOEXEC (the HTTP server's accepted
  // connections) must not leak them into a long-lived holder or daemon.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34)) && \
    !defined(QORL_PORTABLE_FALLBACKS)
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT) && !defined(QORL_PORTABLE_FALLBACKS)
  // Apple: the child keeps only the descriptors the file actions name.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  if (options.in == Stream::inherit) posix_spawn_file_actions_addinherit_np(&setup.actions, 0);
  if (options.out == Stream::inherit) posix_spawn_file_actions_addinherit_np(&setup.actions, 1);
  if (options.err == Stream::inherit) posix_spawn_file_actions_addinherit_np(&setup.actions, 2);
#else
  // Elsewhere: close each low descriptor that would survive the exec. One opened
  // meanwhile by another thread can slip through; one closed meanwhile is no error
  // (a close action on a closed descriptor is ignored).
  close_inheritable(setup.actions);
#endif
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.env) {
    for (const auto& e : *options.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(),
                              options.env ? env.data() : environ);
  if (rc != 0) throw SpawnError(os_error("posix_spawnp", rc) + " (" + argv[0] + ")");

  Child child;
  child.pid_ = pid;
  child.capture_limit_ = options.capture_limit;
  child.keep_tail_ = options.keep_tail;
  child.exit_fd_ = open_exit_fd(pid);
  std::swap(child.out_fd_, out_pipe.read);
  std::swap(child.err_fd_, err_pipe.read);
  std::swap(child.in_fd_, in_pipe.write);
  return child;  // the write ends close with the Pipes: the child holds its copies
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    returncode_ = std::exchange(other.returncode_, std::nullopt);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    exit_fd_ = std::exchange(other.exit_fd_, -1);
    out_ = std::move(other.out_);
    bytes_read_ = std::exchange(other.bytes_read_, 0);
    err_ = std::move(other.err_);
    capture_limit_ = other.capture_limit_;
    keep_tail_ = other.keep_tail_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_pipes();
  if (pid_ > 0 && !returncode_ && !poll_exit(false)) abandon(pid_);
  pid_ = -1;
  returncode_.reset();
}

bool Child::poll_exit(bool block) {
  if (returncode_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      returncode_ = decode_status(status);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: somebody else reaped it; it has ended all the same.
    returncode_ = -1;
    return true;
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  return !poll_exit(false);
}

// Sleeps until output, the end of the process (where exit_fd_ tells it), `wake` being
// readable, or `timeout_ms` (-1: none); reads what came. True when `wake` woke it.
bool Child::read_pipes(int timeout_ms, int wake) {
  pollfd fds[4];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (exit_fd_ >= 0) fds[n++] = {exit_fd_, POLLIN, 0};
  const nfds_t woken = n;
  if (wake >= 0) fds[n++] = {wake, POLLIN, 0};
  if (poll(n > 0 ? fds : nullptr, n, timeout_ms) <= 0) return false;  // time-out or EINTR
  drain_pipes();
  return wake >= 0 && fds[woken].revents != 0;
}

void Child::drain_pipes() {
  char buf[65536];
  const auto drain = [&](int& fd, std::string& to) {
    while (fd >= 0) {
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        bytes_read_ += static_cast<size_t>(r);
        append_capped(to, buf, static_cast<size_t>(r), capture_limit_, keep_tail_);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {  // end of file or a broken pipe
        ::close(fd);
        fd = -1;
      }
    }
  };
  drain(out_fd_, out_);
  drain(err_fd_, err_);
}

void Child::close_pipes() {
  if (in_fd_ >= 0) ::close(std::exchange(in_fd_, -1));
  if (out_fd_ >= 0) ::close(std::exchange(out_fd_, -1));
  if (err_fd_ >= 0) ::close(std::exchange(err_fd_, -1));
  if (exit_fd_ >= 0) ::close(std::exchange(exit_fd_, -1));
}

bool Child::wait_for(double seconds) {
  using clock = std::chrono::steady_clock;
  const bool unbounded = seconds < 0;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                         unbounded ? 0.0 : seconds));
  int pause_ms = 1;
  for (;;) {
    if (poll_exit(false)) {
      drain_pipes();  // what it wrote before ending is in the pipe already
      close_pipes();  // a grandchild may still hold the write end: stop here
      return true;
    }
    const auto now = clock::now();
    if (!unbounded && now >= deadline) return false;
    const int budget = timeout_ms(unbounded, deadline, now);
    if (exit_fd_ >= 0) {
      read_pipes(budget);  // output, end of file or the end of the process wakes us
    } else if (out_fd_ >= 0 || err_fd_ >= 0) {
      // Output or end of file wakes us; the cap catches an exit while a grandchild
      // keeps the pipe open.
      read_pipes(sooner(budget, kExitLookMs));
    } else if (unbounded) {
      poll_exit(true);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(budget, pause_ms)));
      pause_ms = std::min(pause_ms * 2, 20);
    }
  }
}

bool Child::wait_for_output(double seconds, int wake) {
  using clock = std::chrono::steady_clock;
  const bool unbounded = seconds < 0;
  const auto deadline =
      clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                         unbounded ? 0.0 : seconds));
  const size_t before = bytes_read_;
  for (;;) {
    if (poll_exit(false)) {
      drain_pipes();
      close_pipes();
      return true;
    }
    if (bytes_read_ != before) return false;
    const auto now = clock::now();
    if (!unbounded && now >= deadline) return false;
    const int budget = timeout_ms(unbounded, deadline, now);
    // Without a descriptor for the end, a timer looks for it: an end that leaves a
    // pipe open (a grandchild holds it) or comes after both pipes closed.
    const int look = exit_fd_ >= 0                     ? -1
                     : (out_fd_ >= 0 || err_fd_ >= 0) ? kOutputExitLookMs
                                                       : 20;
    if (read_pipes(sooner(budget, look), wake)) return false;
  }
}

std::vector<int> Child::wait_descriptors() const {
  std::vector<int> fds;
  for (int fd : {out_fd_, err_fd_, exit_fd_})
    if (fd >= 0) fds.push_back(fd);
  return fds;
}

int Child::wait() {
  wait_for(-1);
  return returncode_.value_or(-1);
}

bool Child::signal(int sig) {
  if (pid_ <= 0 || returncode_) return false;
  return ::kill(pid_, sig) == 0;
}

void reap_abandoned() {
  std::lock_guard<std::mutex> lock(reaper().mutex);
  std::erase_if(reaper().pids, [](pid_t pid) {
    int status;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

size_t abandoned_count() {
  std::lock_guard<std::mutex> lock(reaper().mutex);
  return reaper().pids.size();
}

bool on_path(const std::string& name) { return find_on_path(name).has_value(); }

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    const std::string_view dir = piece.empty() ? std::string_view(".") : piece;
    std::string file;
    file.append(dir).append("/").append(name);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return file;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

namespace {

class ProcessSpawner : public Spawner {
 public:
  Child start(const std::vector<std::string>& argv, const SpawnOptions& options) override {
    return Child::start(argv, options);
  }
};

}  // namespace

Spawner& process_spawner() {
  static ProcessSpawner* spawner = new ProcessSpawner;  // used until the very end
  return *spawner;
}

}  // namespace nimbret
