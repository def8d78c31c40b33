#include "app/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/ai_routes.h"
#include "app/auth_gate_routes.h"
#include "app/http_json.h"
#include "app/location_api.h"
#include "app/places_routes.h"
#include "app/platform/layout.h"
#include "app/platform/platform.h"
#include "engine/console.h"
#include "engine/device.h"
#include "engine/location.h"
#include "engine/process.h"
#include "engine/readiness.h"
#include "engine/report.h"

#if defined(__SANITIZE_THREAD__)
// The packaged HTTP library is not built for the thread sanitizer: its function-local
// statics are read through an uninstrumented fast path, so the memcmp/memcpy calls it
// makes look racy. Reports from our own (instrumented) code are unaffected.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif

namespace qorl {
namespace {

namespace fs = std::filesystem;

// Blocked /api/ready and /api/set calls hold a worker for minutes each; the pool is
// large enough that a browser's few connections for status and device always find one.
constexpr size_t WORKERS = 32;
// A page keeps its connections; the library's default of 5 requests per connection
// would make every poller reconnect.
constexpr size_t REQUESTS_PER_CONNECTION = 100;
// After SIGTERM/SIGINT, requests in flight get this long before the process ends.
constexpr auto SIGNAL_GRACE = std::chrono::seconds(3);

// ---- static files ----

const char* content_type(const fs::path& file) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},          {".woff2", "font/woff2"},
  };
  const std::string ext = file.extension().string();
  for (const auto& [suffix, type] : types) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

void not_found(httplib::Response& res) {
  reply_json(res, json{{"detail", "Not Found"}}, 404);
}

// A relative path of plain names: no empty, "." or ".." step, no NUL.
bool plain_relative(const std::string& rel) {
  if (rel.empty() || rel.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string_view step(rel.data() + start, end - start);
    if (step.empty() || step == "." || step == "..") return false;
    start = end + 1;
  }
  return true;
}

bool read_whole(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Sends the regular file at `rel` under `root` (a resolved directory path); 404 for
// anything else, including a symlink that leads out of the tree.
void send_file(const std::string& root, const std::string& rel, httplib::Response& res) {
  if (!plain_relative(rel)) return not_found(res);
  char resolved[PATH_MAX];
  const std::string wanted = root + "/" + rel;
  if (!::realpath(wanted.c_str(), resolved)) return not_found(res);
  const std::string real = resolved;
  if (real.compare(0, root.size() + 1, root + "/") != 0) return not_found(res);
  int fd;
  do {
    fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return not_found(res);
  struct stat info {};
  std::string body;
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && read_whole(fd, body);
  ::close(fd);
  if (!ok) return not_found(res);
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), content_type(real));
}

// ---- routes ----

// Every path the service answers and its methods, for the 405 of another method.
std::string allowed_methods(const std::string& path) {
  static const std::pair<const char*, const char*> routes[] = {
      {"/", "GET, HEAD"},
      {"/api/status", "GET, HEAD"},
      {"/api/device", "GET, HEAD"},
      {"/api/auth/me", "GET, HEAD"},
      {"/api/auth/signup", "POST"},
      {"/api/auth/login", "POST"},
      {"/api/auth/logout", "POST"},
      {"/api/ready", "POST"},
      {"/api/set", "POST"},
      {"/api/clear", "POST"},
      {"/api/location", "GET, HEAD"},
      {"/api/ai/status", "GET, HEAD"},
      {"/api/ai/chat", "POST"},
      {"/api/ai/breach", "POST"},
      {"/api/ai/key", "POST"},
      {"/api/ai/key/remove", "POST"},
      {"/api/places", "GET, HEAD"},
  };
  for (const auto& [route, methods] : routes) {
    if (path == route) return methods;
  }
  // Files only: the folder itself is no route.
  const std::string_view folder = "/static/";
  if (path.size() > folder.size() && path.rfind(folder, 0) == 0) return "GET, HEAD";
  return "";
}

void reply_outcome(httplib::Response& res, const nimbret::Outcome& outcome, int failure_status) {
  reply_json(res, json{{"ok", outcome.ok}, {"message", outcome.message}},
             outcome.ok ? 200 : failure_status);
}

void add_routes(httplib::Server& server, const std::string& root) {
  using httplib::Request;
  using httplib::Response;

  server.Get("/", [root](const Request&, Response& res) { send_file(root, "index.html", res); });
  server.Get("/api/status", [](const Request&, Response& res) {
    reply_json(res, nimbret::status());
  });
  server.Get("/api/device",
             [](const Request&, Response& res) { reply_json(res, nimbret::device_info()); });

  add_account_routes(server);

  server.Post("/api/ready", [](const Request&, Response& res) {
    reply_outcome(res, nimbret::ready(), 503);
  });
  server.Post("/api/set", [](const Request& req, Response& res) {
    const auto body = check_body(req, res, {{"lat", Kind::number}, {"lng", Kind::number}});
    if (!body) return;
    reply_outcome(res, nimbret::set_location((*body)["lat"], (*body)["lng"]), 500);
  });
  server.Post("/api/clear", [](const Request&, Response& res) {
    reply_outcome(res, nimbret::clear_location(), 500);
  });
  server.Get("/api/location", [](const Request&, Response& res) {
    reply_json(res, qorl::answer_location(nimbret::held_location()));
  });

  add_ai_routes(server);
  // The place index sits beside the served tree.
  add_places_routes(server, root + "/../places.tsv");

  server.Get("/static/(.+)", [root](const Request& req, Response& res) {
    send_file(root, req.matches[1], res);
  });
}

// The library's default also sets SO_REUSEPORT, which would let a second server bind
// our port and take half of its connections. Engine children (the tunnel daemon, a
// holder) outlive us, so they must not inherit the listening socket either.
void socket_options(int fd) {
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// ---- stopping ----

// One serve() in progress. Stop requests and signals arrive as a byte on `pipe`:
// 's' for stop_serving, 'i' for SIGINT, 't' for SIGTERM, 'q' when serve() is done.
struct Session {
  httplib::Server* server = nullptr;
  int pipe[2] = {-1, -1};
  std::atomic<bool> listen_over{false};
  std::atomic<int> status{0};
};

std::mutex sessions_mutex;
std::set<Session*> sessions;
std::atomic<int> signal_pipe{-1};  // the write end the signal handler uses
static_assert(std::atomic<int>::is_always_lock_free);

void poke(int fd, char what) {
  ssize_t n;
  do {
    n = ::write(fd, &what, 1);
  } while (n < 0 && errno == EINTR);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void on_signal(int sig) {
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) poke(fd, sig == SIGINT ? 'i' : 't');
  errno = saved;
}

bool make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[i], F_SETFL, O_NONBLOCK);
  }
  return true;
}

// Children started during a request (the tunnel daemon, a holder) can hold copies of
// our connections, since the library accepts them without close-on-exec. Shut every
// socket down before the process ends, so that clients see the end all the same.
void shut_down_sockets() {
#if defined(__APPLE__)
  const char* fds = "/dev/fd";
#else
  const char* fds = "/proc/self/fd";
#endif
  DIR* dir = ::opendir(fds);
  if (!dir) return;
  std::vector<int> sockets;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (fd > 2 && fd != ::dirfd(dir) && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
      sockets.push_back(fd);
    }
  }
  ::closedir(dir);
  for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
}

// Ends the process with requests still running on purpose. On Linux the kernel call
// is made directly: the sanitizers' exit hooks would report the abandoned workers
// (and what they hold) as leaks, which here is the intent.
[[noreturn]] void end_process_now(int status) {
#if defined(__linux__)
  ::syscall(SYS_exit_group, status);
#endif
  ::_exit(status);
}

// Waits for a stop request or a signal and stops the server. Also reaps ended
// children nobody waits for (the browser opener), since a quiet service starts
// no others that would.
void watch(Session& session, bool handle_signals) {
  if (handle_signals) {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  for (;;) {
    pollfd p{session.pipe[0], POLLIN, 0};
    const int n = ::poll(&p, 1, 1000);
    nimbret::reap_abandoned();
    if (n < 0 && errno != EINTR) return;
    if (n <= 0) continue;
    char what = 0;
    if (::read(session.pipe[0], &what, 1) != 1) continue;
    if (what == 'q') return;
    if (what == 'i') session.status = 130;
    // stop() before the accept loop has begun would be lost.
    while (!session.server->is_running() && !session.listen_over) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    session.server->stop();
    if (what != 's' && handle_signals) {
      // A warm-up can hold a worker for minutes; a signalled process ends soon.
      const auto deadline = std::chrono::steady_clock::now() + SIGNAL_GRACE;
      while (!session.listen_over && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!session.listen_over) {
        shut_down_sockets();
        std::fflush(nullptr);
        end_process_now(session.status);
      }
    }
  }
}

void unregister(Session& session) {
  {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    sessions.erase(&session);
  }
  ::close(session.pipe[0]);
  ::close(session.pipe[1]);
}

// While alive, SIGINT and SIGTERM poke the stop pipe. They are blocked in the
// serving thread and so in every thread it starts (the pool), except the watcher,
// which unblocks them: a signal always lands in the one thread that is waiting for
// it, never in a thread parked in accept() that would not look at it.
class SignalScope {
 public:
  SignalScope(bool active, int write_fd) : active_(active) {
    if (!active_) return;
    signal_pipe = write_fd;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  }
  ~SignalScope() {
    if (!active_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    signal_pipe = -1;
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  bool active_;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  sigset_t old_mask_{};
};

void open_in_browser(const std::string& url) {
  const char* sudo_user = std::getenv("SUDO_USER");
  try {
    if (sudo_user && *sudo_user) {
      // The page opens in the browser of the user who ran sudo, not as root.
      nimbret::Child::start({"sudo", "-u", sudo_user, platform::open_command(), url});
    } else {
      nimbret::SpawnOptions quiet;
      quiet.in = quiet.out = quiet.err = nimbret::Stream::discard;
      nimbret::Child::start({platform::open_command(), url}, quiet);
    }
  } catch (const std::exception&) {
    // No browser is no reason not to serve; the address is on the terminal.
  }
  // The Child ended its life above: the reaper collects the opener once it exits.
}

}  // namespace

std::string static_dir() { return platform::served_tree(platform::own_executable()); }

int serve(const std::string& host, int port, bool handle_signals,
          const std::function<void(int)>& on_listening) {
  ::signal(SIGPIPE, SIG_IGN);
  char resolved[PATH_MAX];
  const std::string dir = static_dir();
  const std::string root = ::realpath(dir.c_str(), resolved) ? resolved : dir;

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
  server.set_socket_options(socket_options);
  server.set_keep_alive_max_count(REQUESTS_PER_CONNECTION);
  // Headers and body go out in separate writes; with Nagle each reply would wait for
  // the peer's delayed acknowledgement.
  server.set_tcp_nodelay(true);
  add_routes(server, root);

  // Registered before binding, so that a stop request made meanwhile is kept.
  Session session;
  session.server = &server;
  if (!make_pipe(session.pipe)) {
    nimbret::bad(std::string("pipe: ") + std::strerror(errno));
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    sessions.insert(&session);
  }
  const int bound = port == 0 ? server.bind_to_any_port(host)
                              : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    unregister(session);
    nimbret::bad("Cannot listen on " + host + ":" + std::to_string(port) + " \u2014 port " +
                 std::to_string(port) + " is already in use (is another copy running?)");
    return 1;
  }
  guard_requests(server, bound, allowed_methods);

  int status;
  {
    SignalScope signals(handle_signals, session.pipe[1]);
    std::thread watcher(watch, std::ref(session), handle_signals);
    if (on_listening) on_listening(bound);
    server.listen_after_bind();
    session.listen_over = true;
    poke(session.pipe[1], 'q');
    watcher.join();
    status = session.status;
  }
  unregister(session);
  return status;
}

void stop_serving() {
  std::lock_guard<std::mutex> lock(sessions_mutex);
  for (Session* session : sessions) poke(session->pipe[1], 's');
}

int cmd_app() {
  const std::string host = "127.0.0.1";
  const int port = 8777;
  const std::string url = "http://" + host + ":" + std::to_string(port);
  nimbret::line(std::string(nimbret::BOLD) + "Nimbret app" + std::string(nimbret::RESET) +
                " \u2192 " + url);
  if (!nimbret::is_root()) {
    nimbret::warn("Not running as root \u2014 teleport needs the tunnel. Relaunch: sudo ./nimbret app");
  } else {
    nimbret::ok("Running as root \u2014 click a pin and teleport (first time: tap 'Allow' on the phone).");
  }
  // The browser is opened once the port is ours, so it never lands on another
  // program that holds the port.
  return serve(host, port, true, [&url](int) { open_in_browser(url); });
}

}  // namespace qorl
