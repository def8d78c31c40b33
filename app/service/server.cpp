#include "app/service/server.h"

#include "app/service/location_session.h"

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
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/account/auth_gate.h"
#include "app/account/auth_gate_routes.h"
#include "app/account/peer_client.h"
#include "app/assistant/ai_routes.h"
#include "app/http/http_json.h"
#include "app/http/http_server.h"
#include "app/http/static_files.h"
#include "app/places/config_api.h"
#include "app/places/places_routes.h"
#include "app/platform/layout.h"
#include "app/platform/platform.h"
#include "app/service/location_api.h"
#include "app/service/root_server.h"
#include "app/service/route_api.h"
#include "app/service/service_events.h"
#include "app/service/walk_api.h"
#include "engine/console.h"
#include "engine/developer_mode.h"
#include "engine/device.h"
#include "engine/fd.h"
#include "engine/hold_record.h"
#include "engine/location.h"
#include "engine/os_error.h"
#include "engine/private_file.h"
#include "engine/process.h"
#include "engine/readiness.h"
#include "engine/report.h"

namespace qorl {
namespace {

// After SIGTERM/SIGINT, requests in flight get this long before the process ends.
constexpr auto SIGNAL_GRACE = std::chrono::seconds(3);
// Threads per kind of blocking work, and how many requests may wait for one. Engine
// calls take the engine's lock one at a time anyway; readings and peers are short.
constexpr size_t ENGINE_THREADS = 2;
constexpr size_t DEVICE_THREADS = 2;
constexpr size_t PEER_THREADS = 4;
constexpr size_t LOCAL_THREADS = 1;
constexpr size_t MAX_QUEUED = 64;

// ---- routes ----

http::Reply outcome_reply(const nimbret::Outcome& outcome, int failure_status) {
  return json_reply(json{{"ok", outcome.ok}, {"message", outcome.message}},
                    outcome.ok ? 200 : failure_status);
}

// A route command's reply: 409 when there is no route in a state for it.
http::Reply step_reply(const nimbret::RouteStep& step) {
  return outcome_reply(step.outcome, step.conflict ? 409 : 500);
}

// The handler's reply; for an exception, a bare 500 (its text may hold paths or a
// peer's words: it goes to our log only).
http::Reply guarded(const Route& route, const http::Request& req) {
  std::string what = "unknown error";
  try {
    return route.handler(req);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "qorl: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
               what.c_str());
  return json_reply(json{{"detail", "Internal Server Error"}}, 500);
}

http::Reply busy() { return json_reply(json{{"detail", "Service Unavailable"}}, 503); }

// Status readings run the device tool and probe the tunnel. While one is in flight,
// requests that arrive wait for it and share its reply: a page polling from several
// windows costs one reading at a time, and waiting takes no thread.
class StatusReadings {
 public:
  explicit StatusReadings(http::Pool& pool) : pool_(pool) {}

  void get(const http::Request& req, http::Respond respond) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.push_back(std::move(respond));
    if (in_flight_) return;
    in_flight_ = true;
    if (!pool_.post([this, req] { read(req); })) {
      in_flight_ = false;
      for (auto& r : std::exchange(waiting_, {})) r(busy());
    }
  }

 private:
  void read(const http::Request& req) {
    static const Route route{"/api/status", "GET, HEAD", Lane::device, [](const http::Request&) {
                               return json_reply(nimbret::status());
                             }};
    const http::Reply reply = guarded(route, req);
    std::vector<http::Respond> answered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answered.swap(waiting_);
      in_flight_ = false;
    }
    for (auto& respond : answered) respond(reply);
  }

  http::Pool& pool_;
  std::mutex mutex_;
  bool in_flight_ = false;
  std::vector<http::Respond> waiting_;
};

bool takes(const std::string& methods, const std::string& method) {
  const std::string wanted = method == "HEAD" ? "GET" : method;
  size_t start = 0;
  while (start < methods.size()) {
    size_t end = methods.find(", ", start);
    if (end == std::string::npos) end = methods.size();
    if (methods.compare(start, end - start, wanted) == 0) return true;
    start = end + 2;
  }
  return false;
}

// Every route of the service, where each runs, and the static tree.
class Service {
 public:
  explicit Service(std::string root) : root_(std::move(root)) {
    routes_ = {
        {"/api/device", "GET, HEAD", Lane::device,
         [](const http::Request&) { return json_reply(nimbret::device_info()); }},
        {"/api/ready", "POST", Lane::engine,
         [](const http::Request&) { return outcome_reply(nimbret::ready(), 503); }},
        {"/api/set", "POST", Lane::engine,
         [](const http::Request& req) {
           http::Reply refusal;
           const auto body =
               check_body(req.body, {{"lat", Kind::number}, {"lng", Kind::number}}, refusal);
           if (!body) return refusal;
           return outcome_reply(nimbret::set_location((*body)["lat"], (*body)["lng"]), 500);
         }},
        {"/api/clear", "POST", Lane::engine,
         [](const http::Request&) { return outcome_reply(nimbret::clear_location(), 500); }},
        // A lockdown call, outside the engine lock: it must not wait behind a warm-up.
        {"/api/developer-mode/reveal", "POST", Lane::device,
         [](const http::Request&) { return outcome_reply(nimbret::reveal_developer_mode(), 500); }},
        {"/api/location", "GET, HEAD", Lane::io,
         [](const http::Request&) {
           json where = qorl::answer_location(nimbret::held_location());
           where["walk"] = answer_walk(nimbret::walking());
           return json_reply(where);
         }},
        {"/api/route", "POST", Lane::engine,
         [](const http::Request& req) {
           http::Reply refusal;
           const auto body = check_body(req.body,
                                        {{"points", Kind::array},
                                         {"speed", Kind::text},
                                         {"loop", Kind::text, false},
                                         {"jitter_ms", Kind::number, false},
                                         {"times", Kind::array, false},
                                         {"track_starts", Kind::array, false}},
                                        refusal);
           if (!body) return refusal;
           std::string detail;
           auto plan = route_plan(*body, &detail);
           if (!plan) return json_reply(json{{"detail", detail}}, 422);
           return outcome_reply(nimbret::start_route(std::move(*plan)), 500);
         }},
        {"/api/route", "GET, HEAD", Lane::local,
         [](const http::Request&) { return json_reply(answer_route_points(nimbret::route_points())); }},
        {"/api/route/pause", "POST", Lane::engine,
         [](const http::Request&) { return step_reply(nimbret::pause_route()); }},
        {"/api/route/resume", "POST", Lane::engine,
         [](const http::Request&) { return step_reply(nimbret::resume_route()); }},
        {"/api/route/speed", "POST", Lane::engine,
         [](const http::Request& req) {
           http::Reply refusal;
           const auto body = check_body(req.body, {{"speed", Kind::text}}, refusal);
           if (!body) return refusal;
           double speed = 0;
           const nimbret::Outcome read =
               nimbret::parse_speed((*body)["speed"].get<std::string>(), &speed);
           if (!read.ok) return json_reply(json{{"detail", read.message}}, 422);
           return step_reply(nimbret::change_route_speed(speed));
         }},
        {"/api/route/stop", "POST", Lane::engine,
         [](const http::Request&) { return step_reply(nimbret::stop_route()); }},
        {"/api/config", "GET, HEAD", Lane::io,
         [config = answer_config(std::getenv("QORL_GEOCODER"))](const http::Request&) {
           return json_reply(config);
         }},
    };
    // The place index sits beside the served tree.
    for (auto more : {walk_routes(), account_routes(), ai_routes(),
                      places_routes(root_ + "/../places.tsv")}) {
      for (auto& route : more) routes_.push_back(std::move(route));
    }
  }

  void route(const http::Request& req, http::Respond respond) {
    if (req.path == "/" || static_file(req.path)) {
      if (!takes("GET, HEAD", req.method)) return respond(not_allowed("GET, HEAD"));
      const std::string rel = req.path == "/" ? "index.html" : req.path.substr(kStatic.size());
      return respond(tree_.reply(rel, req));
    }
    if (req.path == "/api/events") {
      if (!takes("GET, HEAD", req.method)) return respond(not_allowed("GET, HEAD"));
      // The page reconnects a second after the stream ends (the service restarting).
      http::Reply opening{
          200, "text/event-stream", "retry: 1000\n\n", {{"Cache-Control", "no-store"}}};
      opening.stream = true;
      return respond(std::move(opening));
    }
    if (req.path == "/api/status") {
      if (!takes("GET, HEAD", req.method)) return respond(not_allowed("GET, HEAD"));
      return status_.get(req, std::move(respond));
    }
    // A path may have a route per method (GET and POST of /api/route run apart).
    std::string allowed;
    for (const Route& route : routes_) {
      if (route.path != req.path) continue;
      if (!takes(route.methods, req.method)) {
        allowed += (allowed.empty() ? "" : ", ") + route.methods;
        continue;
      }
      http::Pool* pool = pool_for(route.lane);
      if (!pool) return respond(guarded(route, req));
      if (!pool->post([&route, req, respond] { respond(guarded(route, req)); })) {
        respond(busy());
      }
      return;
    }
    if (!allowed.empty()) return respond(not_allowed(allowed));
    respond(not_found());
  }

 private:
  static constexpr std::string_view kStatic = "/static/";

  // Files only: the folder itself is no route.
  static bool static_file(const std::string& path) {
    return path.size() > kStatic.size() && path.compare(0, kStatic.size(), kStatic) == 0;
  }

  static http::Reply not_allowed(const std::string& methods) {
    http::Reply reply = json_reply(json{{"detail", "Method Not Allowed"}}, 405);
    reply.headers.emplace_back("Allow", methods);
    return reply;
  }

  http::Pool* pool_for(Lane lane) {
    switch (lane) {
      case Lane::io: return nullptr;
      case Lane::engine: return &engine_;
      case Lane::device: return &device_;
      case Lane::peer: return &peer_;
      case Lane::local: return &local_;
    }
    return nullptr;
  }

  const std::string root_;
  StaticTree tree_{root_};
  std::vector<Route> routes_;
  // Declared after the routes: the pools finish their jobs before the routes go.
  http::Pool engine_{ENGINE_THREADS, MAX_QUEUED};
  http::Pool device_{DEVICE_THREADS, MAX_QUEUED};
  http::Pool peer_{PEER_THREADS, MAX_QUEUED};
  http::Pool local_{LOCAL_THREADS, MAX_QUEUED};
  StatusReadings status_{device_};
};

// ---- stopping ----

// One serve() in progress. Stop requests and signals arrive as a byte on `pipe`:
// 's' for stop_serving, 'i' for SIGINT, 't' for SIGTERM, 'q' when serve() is done.
struct Session {
  http::Server* server = nullptr;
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

// Both ends non-blocking: the signal handler must never wait on a full pipe.
bool make_pipe(int fds[2]) {
  if (nimbret::cloexec_pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    const int flags = ::fcntl(fds[i], F_GETFL);
    if (flags < 0 || ::fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) != 0) {
      const int saved = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = saved;
      return false;
    }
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

}  // namespace

std::string static_dir() { return platform::served_tree(platform::own_executable()); }

namespace {

// A server that sudo started for a user gets that user's PATH, whose directories
// (Homebrew, pipx in the home folder, the checkout's .venv) the user's programs can
// rewrite: as root it runs the device tool only from where they cannot, unless the
// user owns this very program too. Root's own starts keep root's PATH.
void guard_root_toolkit() {
  const char* sudo_uid = std::getenv("SUDO_UID");
  if (::geteuid() != 0 || sudo_uid == nullptr || std::string(sudo_uid) == "0") return;
  struct stat st {};
  unsigned owner = 0;
  try {
    if (::stat(platform::own_executable().c_str(), &st) == 0) owner = st.st_uid;
  } catch (const std::exception&) {
  }
  const std::string why = nimbret::keep_root_safe_path(owner);
  if (!why.empty()) nimbret::warn(why);
}

}  // namespace

int serve(const std::string& host, int port, bool handle_signals,
          const std::function<void(int)>& on_listening) {
  // Only a server in the foreground of its own process changes the environment:
  // nothing else runs yet.
  if (handle_signals) guard_root_toolkit();
  ::signal(SIGPIPE, SIG_IGN);
  // A hold this service starts outlives it; the next service finds it again.
  nimbret::keep_hold_records(true);
  peer::start_before_threads();
  if (const char* ca = std::getenv("QORL_TEST_CA_FILE")) peer::trust_only(ca);
  start_gate();
  // A route's file that a killed service left holds the whole route: it goes now.
  nimbret::remove_left_private_files();
  char resolved[PATH_MAX];
  const std::string dir = static_dir();
  const std::string root = ::realpath(dir.c_str(), resolved) ? resolved : dir;
  use_location_session(dir);

  // Registered before binding, so that a stop request made meanwhile is kept.
  Session session;
  if (!make_pipe(session.pipe)) {
    nimbret::bad(nimbret::os_error("pipe", errno));
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(sessions_mutex);
    sessions.insert(&session);
  }
  int status = 0;
  bool listening = false;
  {
    // Before the pools start, so that their threads inherit the blocked signals.
    SignalScope signals(handle_signals, session.pipe[1]);
    Service service(root);
    http::Server server([&service](const http::Request& req, http::Respond respond) {
      service.route(req, std::move(respond));
    });
    session.server = &server;
    const int bound = server.listen(host, port);
    listening = bound > 0;
    if (listening) {
      // Once the port is ours: a server that could not take it must not replace the
      // pid file of the one that did.
      RootPidFile pid_file(platform::root_run_dir(), bound);
      std::thread watcher(watch, std::ref(session), handle_signals);
      // Ends before the server goes: nothing publishes to a server that is gone.
      ServiceEvents events([&server](const std::string& event, const std::string& data) {
        server.publish(event, data);
      });
      if (on_listening) on_listening(bound);
      server.run();
      session.listen_over = true;
      poke(session.pipe[1], 'q');
      watcher.join();
      status = session.status;
    }
  }
  unregister(session);
  if (!listening) {
    nimbret::bad("Cannot listen on " + host + ":" + std::to_string(port) + " \u2014 port " +
                 std::to_string(port) + " is already in use (is another copy running?)");
    return 1;
  }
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
  // program that holds the port. The page opens in the browser of the user who ran
  // sudo, not as root. No browser is no reason not to serve (the address is on the
  // terminal), and the service waits for no opener: the watcher's reaping collects it.
  return serve(host, port, true,
               [&url](int) { platform::open_link(url, 0, std::getenv("SUDO_USER")); });
}

}  // namespace qorl
