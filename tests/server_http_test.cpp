// The service over real loopback HTTP: a service process (the test fixture, or
// `nimbret app`) with the device simulator first on PATH, driven by an HTTP client
// and by raw sockets where a well-behaved client cannot send the request.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/platform.h"
#include "engine/fd.h"
#include "engine/process.h"
#include "engine/test_support.h"
#include "tests/http_peer.h"

// POSIX leaves this declaration to the program; environment() copies the list for the child
// processes.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using nimbret::Child;

// The setpriv arguments in Service spell the same number out as text, so the two must change
// together: one sets the owner of the state directory, the other the user that writes to it.
constexpr int NOBODY = 65534;

// ---- small helpers ----

using nimbret::testing::read_file;
using nimbret::testing::write_file;

// Polls `done` every 20 ms for up to `seconds`; true once it holds.
template <class F>
bool eventually(F done, double seconds = 20) {
  // The steady clock does not jump when the system time is set, so the limit holds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: the condition may have come true during the final sleep, and
  // with seconds at 0 this is the one check made.
  return done();
}

using TempDir = nimbret::testing::PrivateTempDir;

// Our environment with variables set (the last setting of a name wins) and removed.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set,
                                     const std::vector<std::string>& erase = {}) {
  // The map leaves one entry per name. Names to erase go last, so they are removed even when they
  // were also set.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    // The first equals sign splits the entry, so a value may contain more of them. An entry
    // without one is dropped.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : set) vars[key] = value;  // later entries win
  for (const auto& name : erase) vars.erase(name);
  std::vector<std::string> env;
  for (const auto& [key, value] : vars) env.push_back(key + "=" + value);
  return env;
}

// ---- the simulated phone and a service process ----

json demo_scenario() {
  // Under mode "exit" a set answers without "(holding)"; the tests that expect a held point choose
  // mode "hold". The short tunnel delay makes the engine wait for the daemon without slowing the
  // tests much.
  return json{{"tunnel_delay", 0.2}, {"set", {{"mode", "exit"}}}};
}

struct ServiceOptions {
  json scenario = demo_scenario();
  bool as_nobody = false;
  // With 0 no port is passed, and the number comes from the first line the service prints. It is
  // used for the default program only; a test that names its own program puts the arguments there.
  int port = 0;
  std::vector<std::string> program;  // default: the fixture
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unset_env;
  // Off for a process that is expected to exit, or whose first line is not a bare number. port()
  // then stays 0 and client() cannot reach the service.
  bool wait_for_port = true;
};

// A state directory for the simulator, and the service process using it.
class Service {
 public:
  using Options = ServiceOptions;
  Service() : Service(Options{}) {}
  explicit Service(Options options) : options_(std::move(options)) {
    ::write_file(state_.path() / "scenario.json", options_.scenario.dump());
    // No usbmuxd: the device library fails at once instead of finding a real phone.
    std::vector<std::pair<std::string, std::string>> env = {
        {"PATH", path_with(DEVSIM_BIN_DIR)},
        {"QORL_DEVSIM_DIR", state_.path().string()},
        // Its hold record too: services side by side never see each other's holds.
        {"QORL_RUNTIME_DIR", state_.path().string()},
        {"USBMUXD_SOCKET_ADDRESS", "UNIX:" + (state_.path() / "no-usbmuxd").string()},
        // The tunnel daemon of this service alone: services run side by side.
        {"QORL_TEST_TUNNEL_PORT", std::to_string(nimbret::testing::free_port())},
    };
    // Appended after the defaults, and environment() lets the later entry win, so a test can
    // redirect PATH or the simulator's directory.
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    std::vector<std::string> argv;
    if (options_.as_nobody) {
      // This process created the directory, so it is handed over for the service to write its
      // records there. setpriv replaces itself with the program, which keeps the child's pid and
      // the signals sent to it those of the service.
      if (::chown(state_.path().c_str(), NOBODY, NOBODY) != 0) throw std::runtime_error("chown");
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    std::vector<std::string> program = options_.program;
    if (program.empty()) {
      program = {SERVICE_FIXTURE};
      if (options_.port) program.push_back(std::to_string(options_.port));
    }
    argv.insert(argv.end(), program.begin(), program.end());
    nimbret::SpawnOptions spawn;
    // Both outputs are captured because they are read later: the port comes from the one, and the
    // destructor searches the other for sanitizer reports.
    spawn.in = nimbret::Stream::discard;
    spawn.out = nimbret::Stream::capture;
    spawn.err = nimbret::Stream::capture;
    spawn.env = environment(env, options_.unset_env);
    child_ = Child::start(argv, spawn);
    if (options_.wait_for_port) port_ = read_port();
  }

  ~Service() {
    // The service goes first: its error output is then complete, and it can launch no further
    // tunnel daemon after the pid file is read.
    stop(SIGTERM);
    // The sanitizer builds run the service too: a report from it fails the test.
    const std::string& err = child_.err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
    // The engine never stops the tunnel daemon it launched; the test does.
    const std::string pid = read_file(state_.path() / "tunneld.pid");
    if (!pid.empty()) {
      const pid_t daemon = std::stoi(pid);
      // The guard matters because kill gives small numbers another meaning: 0 signals the test's
      // own process group, -1 whatever it may signal, and 1 is init.
      if (daemon > 1) ::kill(daemon, SIGTERM);
      // The daemon removes its pid file as it ends. Waiting for that keeps it from using the state
      // directory while the directory is being deleted.
      eventually([&] { return !fs::exists(state_.path() / "tunneld.pid"); }, 10);
    }
  }

  // Sends sig and waits for the end; the exit status.
  int stop(int sig) {
    // Once the exit status is known no signal is sent, so a test may stop the service itself and
    // the destructor's own call then has nothing to do. After stop(SIGINT) gave 130, a second stop
    // returns 130 again.
    if (!child_.returncode()) {
      child_.signal(sig);
      // A service that ignores the signal for 20 s is killed, so the test fails on the exit status
      // instead of hanging.
      if (!child_.wait_for(20)) {
        child_.signal(SIGKILL);
        child_.wait();
      }
    }
    return *child_.returncode();
  }

  Child& child() { return child_; }
  int port() const { return port_; }
  const fs::path& state() const { return state_.path(); }
  std::string calls() const { return read_file(state_.path() / "calls.log"); }

  qorl::test_http::Client client() const {
    qorl::test_http::Client c("127.0.0.1", port_);
    // The limits add up to 305 s for a whole request, because a set or a warm-up may wait for the
    // tunnel, while a refused connection is known within 5 s.
    c.set_read_timeout(300);
    c.set_connection_timeout(5);
    return c;
  }

 private:
  static std::string path_with(const std::string& first) {
    // The given directory comes first, so the simulator is found before a real device tool. The
    // fallback serves when PATH is not set at all.
    const char* path = std::getenv("PATH");
    return first + ":" + (path ? path : "/usr/bin:/bin");
  }

  int read_port() {
    // wait_for reads the captured output while it waits.
    eventually([&] { return child_.wait_for(0.02) || child_.out().find('\n') != std::string::npos; },
               30);
    const std::string& out = child_.out();
    // The loop also ends when the process exits or 30 s pass. Without a full line there is no
    // port, and both outputs go into the exception to show why.
    if (out.find('\n') == std::string::npos) {
      throw std::runtime_error("the service did not start: " + out + child_.err());
    }
    // Reading stops at the first character that is no digit, so later output does no harm.
    return std::stoi(out);
  }

  Options options_;
  // Declared before child_, so it is destroyed after it: the directory outlasts the Child object
  // that uses it.
  TempDir state_;
  Child child_;
  int port_ = 0;
};

// The result must hold a response, and text that is not JSON throws, which fails the test.
json body_of(const qorl::test_http::Result& r) { return json::parse(r->body); }

// ordered_json keeps the order of the text, so comparing this list checks the order of the keys as
// well as their names.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> keys;
  for (const auto& item : obj.items()) keys.push_back(item.key());
  return keys;
}

// Whether a reply holds its head and the whole body its Content-Length announces.
bool complete(const std::string& reply) {
  // Without a length in the head this stays false, and the caller reads until the server closes.
  // The same happens for a reply to HEAD, which announces a body that does not come.
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  const size_t at = reply.find("Content-Length: ");
  if (at == std::string::npos || at > head_end) return false;
  // The label is 16 characters long, so the number starts right behind it. With head_end at 90 and
  // a length of 25, the reply is complete from 119 bytes on: 90, 4 for the blank line, and 25.
  return reply.size() - head_end - 4 >= std::stoul(reply.substr(at + 16));
}

// One raw request on a fresh connection; the reply (up to its announced end, or
// the server's close).
std::string raw_request(int port, const std::string& request) {
  const int fd = nimbret::cloexec_socket(AF_INET, false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // An empty reply makes status_of give 0, so a refused connection shows up as a wrong status in
    // the caller's check.
    return "";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, nimbret::kSendNoSignal);
    if (n <= 0) break;  // the server may refuse before reading everything
    sent += static_cast<size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  // Stopping at the announced length matters on a kept-alive connection, where waiting for the
  // close would cost the server's idle limit in each call.
  while (!complete(reply)) {
    pollfd p{fd, POLLIN, 0};
    // Ten silent seconds end the wait, and whatever has come so far is returned for the caller to
    // judge.
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// The code starts at offset 9 and ends at 12, and atoi stops at the space behind it. Shorter text,
// such as the empty reply of a failed connection, gives 0.
int status_of(const std::string& raw_reply) {
  // "HTTP/1.1 403 Forbidden"
  return raw_reply.size() > 12 ? std::atoi(raw_reply.c_str() + 9) : 0;
}

// The effective user decides, since that is what the service inherits and what setpriv needs for
// changing to another user.
bool running_as_root() { return ::geteuid() == 0; }

// ---- routes without the tunnel ----

class ServiceHttp : public ::testing::Test {
 protected:
  // One service answers a whole suite. The parameterized suites derived from this class inherit
  // these functions and start their own, one after another through the same pointer. Tests that
  // share it must not set a location: others check that none is held and that the call log has no
  // simulate-location.
  static void SetUpTestSuite() { service_ = new Service(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static Service* service_;
};
Service* ServiceHttp::service_ = nullptr;

// Both addresses must give the bytes of the file on disk, so a page altered on the way or served
// from another tree fails.
TEST_F(ServiceHttp, PageIsServedAtRootAndUnderStatic) {
  auto cli = service_->client();
  const auto root = cli.Get("/");
  const auto same = cli.Get("/static/index.html");
  ASSERT_TRUE(root && same);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(root->body, same->body);
  EXPECT_EQ(root->body, read_file(fs::path(STATIC_TREE) / "index.html"));
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const auto leaflet = cli.Get("/static/leaflet/leaflet.js");
  ASSERT_TRUE(leaflet);
  EXPECT_EQ(leaflet->status, 200);
  EXPECT_EQ(leaflet->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A size that an error text or a placeholder would not reach; the script itself is not compared.
  EXPECT_GT(leaflet->body.size(), 10000u);
}

TEST_F(ServiceHttp, LocationIsNoneBeforeAnySet) {
  auto cli = service_->client();
  const auto r = cli.Get("/api/location");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Compared as text, so the order of the keys counts, and values that are not known must appear
  // as null instead of being left out.
  EXPECT_EQ(r->body, R"({"state":"none","lat":null,"lng":null,"since":null,"route":null,"why":null,"walk":null})");
  // The path exists for GET, so another method is answered with 405 and not with 404.
  const auto post = cli.Post("/api/location", "", "application/json");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(ServiceHttp, StatusHasTheEngineKeysThenRoot) {
  auto cli = service_->client();
  const auto r = cli.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  const json s = body_of(r);
  // The order is part of the check; ServiceUser relies on "root" being the eighth key.
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"cli", "tunnel", "mounted", "devices", "primary",
                                                  "ready", "tunnel_error", "root", "access",
                                                  "needs_root", "toolkit", "cli_refused", "holder",
                                                  "developer_mode"}));
  EXPECT_EQ(s["cli"], true);
  EXPECT_EQ(s["mounted"], false);
  EXPECT_EQ(s["devices"].dump(), R"([{"name":"Demo iPhone","ios":"17.4.1","major":17}])");
  EXPECT_EQ(s["primary"].dump(), R"({"name":"Demo iPhone","ios":"17.4.1"})");
  // The service inherits the user of the test run, so the expected value is worked out and not
  // fixed.
  EXPECT_EQ(s["root"], running_as_root());
  // The demo phone (iOS 17.4.1) under the simulator's toolkit (10.1.0) needs no root.
  EXPECT_EQ(s["access"], running_as_root() ? "tunnel-daemon" : "in-process");
  EXPECT_EQ(s["needs_root"], false);
  EXPECT_EQ(s["toolkit"], "10.1.0");
  EXPECT_EQ(s["holder"], "command");  // the simulator is only a command: no session
  EXPECT_EQ(s["developer_mode"], nullptr);  // not read before a warm-up
}

// The simulator does list a phone, but this route asks the device library, whose socket address
// points at a path where nothing listens. Having no phone is an ordinary answer, hence 200 with
// the reason inside and not an error status.
TEST_F(ServiceHttp, DeviceWithoutPhoneAnswers200NotConnected) {
  auto cli = service_->client();
  const auto r = cli.Get("/api/device");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const json d = body_of(r);
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"connected", "error"}));
  EXPECT_EQ(d["connected"], false);
  EXPECT_TRUE(d["error"].is_string());
}

struct Refusal {
  const char* name;
  const char* method;
  const char* path;
  std::string body;
  // The table uses 422 for a body that does not fit, 404 for an unknown path and 405 for a known
  // path with the wrong method.
  int status;
  // Null where only the beginning of the message is checked, as in the two rows with a speed out
  // of range.
  const char* detail;
};

class ServiceRefusals : public ServiceHttp, public ::testing::WithParamInterface<Refusal> {};

TEST_P(ServiceRefusals, AnswersWithStatusAndJsonDetail) {
  const Refusal& c = GetParam();
  auto cli = service_->client();
  qorl::test_http::Request req;
  req.method = c.method;
  req.path = c.path;
  req.body = c.body;
  // The rows without a body send no type either, so their answer cannot come from a header the
  // client made up.
  if (!c.body.empty()) req.set_header("Content-Type", "application/json");
  const auto r = cli.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  if (c.detail) {
    EXPECT_EQ(body_of(r), (json{{"detail", c.detail}}));
  } else {  // a speed refused in the engine's words
    EXPECT_TRUE(body_of(r)["detail"].get<std::string>().starts_with("Speed")) << r->body;
  }
  // HTTP asks for an Allow header with this status, naming the methods that would work.
  if (c.status == 405) {
    EXPECT_FALSE(r->get_header_value("Allow").empty());
  }
  EXPECT_FALSE(r->has_header("EXCEPTION_WHAT"));
  // A refused body never reaches the engine.
  EXPECT_EQ(service_->calls().find("simulate-location"), std::string::npos);
  EXPECT_EQ(service_->calls().find("amfi"), std::string::npos);
}

// Each row becomes a test of its own, named by its first field, so names must be unique and made
// of letters, digits and underscores. The rows for one route go from a body that cannot be parsed,
// through missing and wrongly typed fields, to values out of range.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceRefusals,
    ::testing::Values(
        Refusal{"lat_alone", "POST", "/api/set", R"({"lat": 48})", 422, "field 'lng' is required"},
        Refusal{"string_number", "POST", "/api/set", R"({"lat": "48", "lng": 2})", 422,
                "field 'lat' must be a number"},
        Refusal{"not_json", "POST", "/api/set", "lat=48&lng=2", 422, "body is not valid JSON"},
        Refusal{"no_body", "POST", "/api/set", "", 422, "body is not valid JSON"},
        Refusal{"array_body", "POST", "/api/set", "[48, 2]", 422, "body must be a JSON object"},
        Refusal{"unknown_path", "GET", "/api/nothing", "", 404, "Not Found"},
        Refusal{"unknown_post", "POST", "/api/nothing", "{}", 404, "Not Found"},
        Refusal{"missing_file", "GET", "/static/nothing.js", "", 404, "Not Found"},
        Refusal{"static_folder", "GET", "/static/", "", 404, "Not Found"},
        Refusal{"get_on_set", "GET", "/api/set", "", 405, "Method Not Allowed"},
        Refusal{"put_on_set", "PUT", "/api/set", R"({"lat": 1, "lng": 2})", 405,
                "Method Not Allowed"},
        Refusal{"post_on_status", "POST", "/api/status", "{}", 405, "Method Not Allowed"},
        Refusal{"delete_on_device", "DELETE", "/api/device", "", 405, "Method Not Allowed"},
        Refusal{"post_on_page", "POST", "/", "{}", 405, "Method Not Allowed"},
        Refusal{"options_on_clear", "OPTIONS", "/api/clear", "", 405, "Method Not Allowed"},
        Refusal{"route_without_points", "POST", "/api/route", R"({"speed": "walk"})", 422,
                "field 'points' is required"},
        Refusal{"route_points_object", "POST", "/api/route",
                R"({"points": {"lat": 1}, "speed": "walk"})", 422, "field 'points' must be an array"},
        Refusal{"route_point_triple", "POST", "/api/route",
                R"({"points": [[1, 2, 3], [1, 3]], "speed": "walk"})", 422,
                "field 'points' must be an array of [lat, lng] pairs"},
        Refusal{"route_one_point", "POST", "/api/route", R"({"points": [[1, 2]], "speed": "walk"})",
                422, "A route needs at least two different points"},
        Refusal{"route_out_of_range", "POST", "/api/route",
                R"({"points": [[1, 2], [1, 200]], "speed": "walk"})", 422,
                "Point 2 is out of range: 1.00000, 200.00000"},
        Refusal{"route_speed_number", "POST", "/api/route", R"({"points": [[1, 2], [1, 3]], "speed": 5})",
                422, "field 'speed' must be a string"},
        Refusal{"route_zero_speed", "POST", "/api/route",
                R"({"points": [[1, 2], [1, 3]], "speed": "0 km/h"})", 422, nullptr},
        Refusal{"route_absurd_speed", "POST", "/api/route",
                R"({"points": [[1, 2], [1, 3]], "speed": "5000 km/h"})", 422, nullptr},
        Refusal{"route_bad_loop", "POST", "/api/route",
                R"({"points": [[1, 2], [1, 3]], "speed": "walk", "loop": true})", 422,
                "field 'loop' must be a string"},
        Refusal{"route_bad_jitter", "POST", "/api/route",
                R"({"points": [[1, 2], [1, 3]], "speed": "walk", "jitter_ms": -5})", 422,
                "field 'jitter_ms' must be a whole number of milliseconds from 0 to 60000"},
        Refusal{"route_too_many_points", "POST", "/api/route",
                [] {
                  // One point is written first and the loop adds 10,000, which makes 10,001, one
                  // more than allowed. They lie 0.0001 degrees apart and end at longitude 1, so
                  // they differ and are in range, and the count is the one thing left to refuse.
                  std::string points = "[0, 0]";
                  for (int i = 1; i < 10001; ++i) points += ", [0, " + std::to_string(i * 1e-4) + "]";
                  return R"({"points": [)" + points + R"(], "speed": "walk"})";
                }(),
                422,
                "A route takes at most 10,000 points; this one has 10,001. Keep every 2nd point "
                "(a GPX editor's simplify does the same) and try again."},
        Refusal{"put_on_route", "PUT", "/api/route", "{}", 405, "Method Not Allowed"},
        Refusal{"get_on_pause", "GET", "/api/route/pause", "", 405, "Method Not Allowed"},
        Refusal{"speed_missing", "POST", "/api/route/speed", "{}", 422, "field 'speed' is required"},
        Refusal{"speed_not_a_speed", "POST", "/api/route/speed", R"({"speed": "fast"})", 422,
                "Not a speed: 'fast' (use e.g. 5km/h, 1.4m/s, walk, run, cycle or drive)"},
        Refusal{"speed_absurd", "POST", "/api/route/speed", R"({"speed": "5000 km/h"})", 422,
                "Speed above 1000 km/h: '5000 km/h'"},
        Refusal{"get_on_speed", "GET", "/api/route/speed", "", 405, "Method Not Allowed"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the guards ----

struct Guard {
  const char* name;
  // Holds the raw bytes, because several rows need a head that an HTTP library would correct, such
  // as two Host lines or none.
  std::string request;  // {PORT} stands for the serving port
  int status;
};

class ServiceGuards : public ServiceHttp, public ::testing::WithParamInterface<Guard> {};

TEST_P(ServiceGuards, RefuseOrPass) {
  std::string request = GetParam().request;
  const std::string port = std::to_string(service_->port());
  // The placeholder is six characters long and may occur twice, in Host and in Origin, so the
  // search repeats until none is left.
  for (size_t at; (at = request.find("{PORT}")) != std::string::npos;) request.replace(at, 6, port);
  const std::string reply = raw_request(service_->port(), request);
  EXPECT_EQ(status_of(reply), GetParam().status) << reply;
  // Checked for passed and refused requests alike: a header of this family could let a page from
  // another origin read the reply.
  EXPECT_EQ(reply.find("Access-Control-"), std::string::npos);
  // Even the rows that pass the guards carry a body that validation refuses, so no location may be
  // set here.
  EXPECT_EQ(service_->calls().find("simulate-location"), std::string::npos);
}

// The status tells which layer answered: 403 means that a guard stopped the request, 422 that it
// got as far as the check of the fields.
const std::string SET_BODY = R"({"lat": "x"})";  // passes the guards, then 422
// The length is counted before {PORT} is replaced in the request, so the body must not contain the
// placeholder. The extra headers are whole lines with their line ends.
std::string post_set(const std::string& extra_headers, const std::string& body = SET_BODY) {
  return "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n" +
         extra_headers + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
// Takes complete lines, which lets a row pass two Host fields, or an Origin after the Host.
std::string get(const std::string& host_line) {
  return "GET /api/device HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n";
}

// A host passes when both name and port are the service's own, and an Origin must repeat the Host
// that was used: localhost is refused on a request to 127.0.0.1. In the encoded row %61 is the
// letter a, so the rule has to look at the decoded path. The cap is 1 << 20, or 1,048,576 bytes:
// that many spaces are read and fail as JSON with 422, one more gives 413.
INSTANTIATE_TEST_SUITE_P(
    Table, ServiceGuards,
    ::testing::Values(
        Guard{"ip_host", get("Host: 127.0.0.1:{PORT}\r\n"), 200},
        Guard{"localhost_host", get("Host: localhost:{PORT}\r\n"), 200},
        Guard{"rebound_host", get("Host: evil.example:{PORT}\r\n"), 403},
        Guard{"other_port", get("Host: 127.0.0.1:1\r\n"), 403},
        Guard{"portless_host", get("Host: localhost\r\n"), 403},
        Guard{"empty_host", get("Host: \r\n"), 403},
        Guard{"no_host", "GET /api/device HTTP/1.0\r\n\r\n", 403},
        Guard{"two_hosts", get("Host: 127.0.0.1:{PORT}\r\nHost: evil.example\r\n"), 403},
        Guard{"events_rebound_host",
              "GET /api/events HTTP/1.1\r\nHost: evil.example:{PORT}\r\nConnection: close\r\n\r\n",
              403},
        Guard{"same_origin", post_set("Origin: http://127.0.0.1:{PORT}\r\n"), 422},
        Guard{"origin_of_other_name", post_set("Origin: http://localhost:{PORT}\r\n"), 403},
        Guard{"cross_origin", post_set("Origin: https://evil.example\r\n"), 403},
        Guard{"reveal_cross_origin",
              "POST /api/developer-mode/reveal HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
              "Origin: https://evil.example\r\nConnection: close\r\n\r\n",
              403},
        Guard{"null_origin", post_set("Origin: null\r\n"), 403},
        Guard{"fetch_same_origin", post_set("Sec-Fetch-Site: same-origin\r\n"), 422},
        Guard{"fetch_none", post_set("Sec-Fetch-Site: none\r\n"), 422},
        Guard{"fetch_cross_site", post_set("Sec-Fetch-Site: cross-site\r\n"), 403},
        Guard{"fetch_same_site", post_set("Sec-Fetch-Site: same-site\r\n"), 403},
        // Reads of the API too: a page elsewhere may not queue reads before ours.
        Guard{"get_with_foreign_origin",
              get("Host: 127.0.0.1:{PORT}\r\nOrigin: https://evil.example\r\n"), 403},
        Guard{"get_cross_site", get("Host: 127.0.0.1:{PORT}\r\nSec-Fetch-Site: cross-site\r\n"), 403},
        Guard{"get_same_site", get("Host: 127.0.0.1:{PORT}\r\nSec-Fetch-Site: same-site\r\n"), 403},
        Guard{"get_same_origin", get("Host: 127.0.0.1:{PORT}\r\nSec-Fetch-Site: same-origin\r\n"), 200},
        Guard{"get_own_origin",
              get("Host: 127.0.0.1:{PORT}\r\nOrigin: http://127.0.0.1:{PORT}\r\n"), 200},
        Guard{"route_read_cross_site",
              "GET /api/route HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nSec-Fetch-Site: cross-site\r\n"
              "Connection: close\r\n\r\n",
              403},
        Guard{"encoded_api_read_cross_site",
              "GET /%61pi/config?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
              "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n",
              403},
        Guard{"head_cross_site",
              "HEAD /api/location HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
              "Sec-Fetch-Site: cross-site\r\nConnection: close\r\n\r\n",
              403},
        // The page itself opens from a link anywhere.
        Guard{"page_cross_site",
              "GET / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nSec-Fetch-Site: cross-site\r\n"
              "Connection: close\r\n\r\n",
              200},
        Guard{"body_at_cap", post_set("", std::string(1 << 20, ' ')), 422},
        Guard{"body_over_cap", post_set("", std::string((1 << 20) + 1, ' ')), 413},
        Guard{"chunked",
              "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n"
              "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n",
              411},
        Guard{"gzip_body", post_set("Content-Encoding: gzip\r\n"), 415},
        Guard{"bad_length",
              "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n"
              "Content-Length: -5\r\n\r\n",
              400}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceHttp, RefusalBeforeTheBodyClosesTheConnection) {
  // The unread body must not be taken for the next request on the connection.
  const std::string port = std::to_string(service_->port());
  // The length of 9 counts the eight characters of the object and the newline. The request does
  // not ask for the connection to close, so the header found below is the server's own decision.
  const std::string reply = raw_request(
      service_->port(), "POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                            "\r\nOrigin: https://evil.example\r\nContent-Length: 9\r\n\r\n{\"a\": 1}\n");
  EXPECT_EQ(status_of(reply), 403);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
}

// ---- the HTTP layer under bad input and faults ----

// A connected socket to the service, or -1.
int connect_to(int port) {
  // Like the connection in raw_request, but left open for the caller, who decides what to send and
  // when to close.
  const int fd = nimbret::cloexec_socket(AF_INET, false);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, nimbret::kSendNoSignal);
    // A failure is not reported: several tests write to connections that the server may have ended
    // already, and they check the outcome by other means.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Whether the server closes fd within `seconds` (reading and dropping what it sends).
bool closed_by_server(int fd, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in steps of 200 ms brings the loop back to its deadline even when nothing arrives.
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly close and a reset both count. Data is dropped and the wait goes on, so a reply
    // sent before the close does not end it.
    if (n <= 0) return true;
  }
  return false;
}

std::string with_port(std::string text, int port) {
  // Runs until no placeholder is left, so a text may hold it more than once. A length announced in
  // the text must have been worked out without it.
  for (size_t at; (at = text.find("{PORT}")) != std::string::npos;)
    text.replace(at, 6, std::to_string(port));
  return text;
}

// Scripts and curl send POSTs without a body and without Content-Length: an empty
// body, answered at once; the sign-out happens.
TEST(ServiceBodies, BodilessPostsAreEmptyBodies) {
  TempDir home;
  fs::create_directories(home.path() / ".qorl");
  write_file(home.path() / ".qorl/session.json", R"({"email": "a@b.c"})");
  // The temporary copy is named after session.json with eight random-looking bytes in hex; the
  // check further down expects the start to remove this file and leave the real one.
  write_file(home.path() / ".qorl/.session.json.0123abcd0123abcd", R"({"access_token": "t"})");
  Service::Options options;
  // HOME points into the temporary directory, so signing out deletes the files made here and not
  // the session of whoever runs the tests.
  options.env = {{"HOME", home.path().string()}};
  Service service(options);
  // A service killed while signing in left a copy of the tokens: gone at the start.
  EXPECT_FALSE(fs::exists(home.path() / ".qorl/.session.json.0123abcd0123abcd"));
  EXPECT_TRUE(fs::exists(home.path() / ".qorl/session.json"));
  // Sent raw because the curl client would add a Content-Length of 0, and its absence is the case
  // under test.
  for (const char* path : {"/api/clear", "/api/ready", "/api/developer-mode/reveal", "/api/auth/logout"}) {
    const std::string reply = raw_request(
        service.port(), with_port(std::string("POST ") + path +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nUser-Agent: curl/7.88.1\r\n"
                                      "Accept: */*\r\n\r\n",
                                  service.port()));
    const int status = status_of(reply);
    // The other statuses depend on the user and on what the phone allows, so these two alone are
    // ruled out: 400, which would mean the missing length was refused, and 0 for no reply.
    EXPECT_NE(status, 400) << path << "\n" << reply;
    EXPECT_NE(status, 0) << path;
    // With exceptions switched off, text that is not JSON gives a discarded value, and the
    // comparisons below fail with the path in their message.
    const json body = json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
    if (std::string(path) == "/api/auth/logout") {
      EXPECT_EQ(status, 200);
      EXPECT_EQ(body, (json{{"authenticated", false}}));
    } else {
      EXPECT_EQ(keys_of(body), (std::vector<std::string>{"ok", "message"})) << path << reply;
    }
  }
  // Signing out must remove the session file itself, not just answer that nobody is signed in.
  EXPECT_FALSE(fs::exists(home.path() / ".qorl/session.json"));
}

// Heads beyond the cap, and bodies that never complete.
TEST_F(ServiceHttp, OversizedHeadsAre414Or431) {
  const std::string host = with_port("Host: 127.0.0.1:{PORT}\r\n", service_->port());
  std::string many;
  // Many short fields instead of one long one: 9 to 12 bytes each, 118,890 in all, so the limit
  // has to count the whole head.
  for (int i = 0; i < 10000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  // The answer depends on which part is too long: 414 for the request line, 431 for the fields. A
  // value of 15,000 bytes passes and one of 20,000 does not; the longer ones arrive in more pieces
  // and must get the same answer.
  const std::pair<std::string, int> cases[] = {
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"GET /api/device HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n",
       431},
      {"GET /api/device HTTP/1.1\r\n" + host + many + "\r\n", 431},
      // A field so long that the parser has taken the request line before the cap.
      {"GET /api/device HTTP/1.1\r\n" + host + "X-Big: " + std::string(30000, 'b') + "\r\n\r\n",
       431},
      {"GET /api/device HTTP/1.1\r\n" + host + "X-Big: " + std::string(100000, 'b') + "\r\n\r\n",
       431},
      // Just under the cap is fine.
      {"GET /api/device HTTP/1.1\r\n" + host + "X-Big: " + std::string(15000, 'b') +
           "\r\nConnection: close\r\n\r\n",
       200},
  };
  for (const auto& [request, status] : cases) {
    const std::string reply = raw_request(service_->port(), request);
    EXPECT_EQ(status_of(reply), status) << reply.substr(0, 200);
    // Refusals made while the head is still being read must carry the same JSON body as the later
    // ones.
    if (status != 200) {
      EXPECT_NE(reply.find("\"detail\""), std::string::npos) << reply;
    }
  }
}

// Connections that send nothing, or a byte now and then, cost the others nothing,
// and the server ends them: 10 s for a whole request, 5 s idle between requests.
TEST(ServiceConnections, SlowAndSilentClientsDoNotStarveStatus) {
  // A service of its own, since hundreds of open connections would disturb the tests that share
  // one.
  Service service;
  const int port = service.port();
  std::vector<int> silent, slow;
  // More connections than a server with one thread for each would like to keep. They stay open
  // while the requests further down are timed by their client's limit.
  for (int i = 0; i < 320; ++i) silent.push_back(connect_to(port));
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connect_to(port));
    // The first letter of GET. The dribbler sends the rest, so these requests have begun and count
    // against the limit for a whole request.
    send_text(slow.back(), "G");
  }
  std::atomic<bool> dribbling{true};
  // A byte per second goes to each slow connection, about 48 s for this head with a five-digit
  // port, and the blank line that would complete it is not in the text. The server's limit must
  // run from the start of the request, as a limit on silence would not end these.
  std::thread dribbler([&] {
    const std::string head = with_port("ET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n", port);
    for (size_t i = 0; dribbling && i < head.size(); ++i) {
      for (int fd : slow) send_text(fd, head.substr(i, 1));
      // The second is slept in ten pieces, so clearing the flag ends the thread within about a
      // tenth of a second.
      for (int k = 0; dribbling && k < 10; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (const char* path : {"/api/status", "/api/device", "/"}) {
    const auto r = service.client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  // The whole-request limit ends the dribblers and the silent ones.
  EXPECT_TRUE(closed_by_server(slow.front(), 60));
  // Looked at after the slow one, so its own limit has been running in the meantime; one
  // connection of each kind stands for its group.
  EXPECT_TRUE(closed_by_server(silent.front(), 60));
  // The thread is joined before the descriptors are closed. Otherwise it could write to a number
  // that a newer connection had received.
  dribbling = false;
  dribbler.join();
  // An idle keep-alive connection is closed too.
  const int idle = connect_to(port);
  // A complete request that does not ask to close. closed_by_server drops the reply and then waits
  // for the idle limit.
  send_text(idle, with_port("GET /api/device HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n", port));
  EXPECT_TRUE(closed_by_server(idle, 60));
  for (int fd : silent) ::close(fd);
  for (int fd : slow) ::close(fd);
  ::close(idle);
  const auto after = service.client().Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Clients that leave in the middle: of the head, of the body, of a large reply, of a
// request a handler is still working on. The service goes on serving.
TEST(ServiceConnections, ClientsThatVanishLeaveNothingBehind) {
  Service service;
  const int port = service.port();
  const std::string host = with_port("Host: 127.0.0.1:{PORT}\r\n", port);
  // Cut at four points: within the request line, within a body of which 7 of 100 bytes were sent,
  // and after two complete requests whose replies nobody reads, one of them to the chat route.
  const std::string partial[] = {
      "GET /api/sta",
      "POST /api/set HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n{\"lat\":",
      "POST /api/ai/chat HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
      "GET /api/status HTTP/1.1\r\n" + host + "\r\n",
  };
  // Repeated because a lost descriptor or a stuck worker might not show after a single round.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& request : partial) {
      const int fd = connect_to(port);
      send_text(fd, request);
      ::close(fd);
    }
  }
  // Mid-reply: a large file asked for many times on connections that read nothing.
  std::vector<int> readers;
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_to(port);
    // A small receive buffer fills quickly, so the server is still sending the file when the
    // client goes.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_text(fd, "GET /static/leaflet/leaflet.js HTTP/1.1\r\n" + host + "\r\n");
    readers.push_back(fd);
  }
  // Closing a socket with unread data makes TCP answer with a reset, so the server meets an error
  // in the middle of its reply.
  for (int fd : readers) ::close(fd);
  // The last path is the file that was cut off above; it must still be served as before.
  for (const char* path : {"/api/status", "/api/device", "/static/leaflet/leaflet.js"}) {
    const auto r = service.client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
}

// Pages reload cheaply: a file's ETag answers If-None-Match with 304 and no body;
// HEAD gives GET's length without the body.
TEST_F(ServiceHttp, StaticFilesHaveETagsAndHeadHasNoBody) {
  auto cli = service_->client();
  const auto first = cli.Get("/static/index.html");
  ASSERT_TRUE(first);
  const std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  // The root and the static path are the same file, so a browser may use its cached copy for
  // either.
  EXPECT_EQ(cli.Get("/")->get_header_value("ETag"), etag);
  // HTTP compares If-None-Match weakly, so the W/ form matches, as does the tag within a list, and
  // a star matches whatever exists. The empty string stands for a request without the header.
  const std::pair<std::string, int> cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304},
      {"\"other\"", 200}, {"", 200},
  };
  for (const auto& [match, status] : cases) {
    qorl::test_http::Headers headers;
    if (!match.empty()) headers.emplace("If-None-Match", match);
    const auto r = cli.Get("/static/index.html", headers);
    ASSERT_TRUE(r) << match;
    EXPECT_EQ(r->status, status) << match;
    // On a match the body must be empty; otherwise it is the full page again.
    EXPECT_EQ(r->body, status == 304 ? "" : first->body) << match;
  }
  // Read raw because libcurl does not look for a body after HEAD, so one sent by mistake would go
  // unnoticed. The request asks for a close, which ends the read.
  const std::string head = raw_request(
      service_->port(),
      with_port("HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n",
                service_->port()));
  EXPECT_EQ(status_of(head), 200) << head;
  // The length is that of the GET reply received above, body included, although no body follows
  // here.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(first->body.size())), std::string::npos)
      << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

// A client that asks before sending its body gets the go-ahead.
TEST_F(ServiceHttp, ExpectContinueIsAnswered) {
  // Done by hand because the curl client removes the Expect header from its requests.
  const int fd = connect_to(service_->port());
  const std::string body = R"({"lat": "x"})";
  send_text(fd, with_port("POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n"
                          "Expect: 100-continue\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n",
                          service_->port()));
  char buffer[256] = {};
  pollfd p{fd, POLLIN, 0};
  // The body is held back until this answer, so a server that first waits for the body fails here
  // after 20 s.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  ASSERT_GT(n, 0);
  // Compared in full: nothing else may come before the body is sent.
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  // The body passes on to validation, and the connection ends because the request asked for it.
  // The final status is not looked at.
  send_text(fd, body);
  EXPECT_TRUE(closed_by_server(fd, 20));
  ::close(fd);
}

// A chat body nested far deeper than any real one, with the assistant configured so
// that the body would reach the peer: refused before anything recurses into it.
TEST(ServiceBodies, DeepBodiesAreRefusedAndTheServiceLivesOn) {
  Service::Options options;
  // Nothing is expected to listen on port 1, so a request passed on to the assistant's address
  // would fail there and not answer 422.
  options.env = {{"ANTHROPIC_API_KEY", "test-key"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"}};
  Service service(options);
  auto cli = service.client();
  // 200,000 characters in all, well under the cap of 1,048,576, so the depth is what gets refused
  // and not the size.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"/api/ai/chat", R"({"messages": [{"role": "user", "content": )" + deep + "}]}"},
      {"/api/ai/breach", R"({"email": "a@b.c", "findings": )" + deep + "}"},
      {"/api/set", R"({"lat": 1, "lng": 2, "zoom": )" + deep + "}"},
      {"/api/auth/login", R"({"email": )" + deep + "}"},
  };
  for (const auto& [path, body] : cases) {
    const auto r = cli.Post(path, body, "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 422) << path;
    // Four routes with different fields give the same words, which shows that the depth is checked
    // before a route looks at its own fields.
    EXPECT_EQ(body_of(r), (json{{"detail", "body nests deeper than 64 levels"}})) << path;
  }
  // A parser that recursed would have used up the stack and ended the process, so a further answer
  // is part of the test.
  const auto after = cli.Get("/api/ai/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(body_of(after)["configured"], true);
}

// Static paths that lead out of the tree, served by a copy of the fixture whose
// static directory the test owns.
TEST(ServiceStatic, NoPathLeavesTheStaticDirectory) {
  TempDir prefix;
  fs::create_directories(prefix.path() / "bin");
  fs::create_directories(prefix.path() / "share/qorl/static/sub");
  // The copied program serves the share/qorl/static directory next to its own bin, which lets the
  // test fill that tree.
  fs::copy_file(SERVICE_FIXTURE, prefix.path() / "bin/service_fixture");
  write_file(prefix.path() / "share/qorl/static/index.html", "<p>page</p>");
  write_file(prefix.path() / "share/qorl/static/sub/inner.txt", "inner");
  // One level above the static directory, the nearest place that a path with .. or a link could
  // reach.
  write_file(prefix.path() / "share/qorl/secret.txt", "secret");
  // A symbolic link resolves from the directory it is in, so this one leads to the file above. The
  // next leads to an absolute path, and alias.txt stays inside.
  fs::create_symlink("../secret.txt", prefix.path() / "share/qorl/static/leak.txt");
  fs::create_symlink("/etc", prefix.path() / "share/qorl/static/etc");
  fs::create_symlink("sub/inner.txt", prefix.path() / "share/qorl/static/alias.txt");
  // Nobody writes to the FIFO: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo((prefix.path() / "share/qorl/static/fifo.js").c_str(), 0600), 0);
  Service::Options options;
  options.program = {(prefix.path() / "bin/service_fixture").string()};
  Service service(options);
  const std::string port = std::to_string(service.port());
  // Sent raw because libcurl resolves dot segments itself before sending, and the server would not
  // see them.
  auto fetch = [&](const std::string& target) {
    return raw_request(service.port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                           "\r\nConnection: close\r\n\r\n");
  };
  // The same way out is tried plainly, with encoded dots and with encoded slashes, so a check made
  // before decoding would miss some. An encoded zero byte must not cut the name short to
  // index.html, and a folder or a FIFO is not a file to serve.
  const std::pair<const char*, int> cases[] = {
      {"/static/sub/inner.txt", 200},
      {"/static/alias.txt", 200},  // a link that stays inside is fine
      {"/static/../secret.txt", 404},
      {"/static/%2e%2e/secret.txt", 404},
      {"/static/sub/..%2f..%2fsecret.txt", 404},
      {"/static/sub/%2E%2E/%2E%2E/secret.txt", 404},
      {"/static/leak.txt", 404},
      {"/static/etc/passwd", 404},
      {"/static/index.html%00.js", 404},
      {"/static//etc/passwd", 404},
      {"/static/sub", 404},
      {"/static/./index.html", 404},
      {"/static/fifo.js", 404},
      {"/static/index.html", 200},
  };
  for (const auto& [target, status] : cases) {
    const std::string reply = fetch(target);
    EXPECT_EQ(status_of(reply), status) << target << "\n" << reply;
    // Holds for the refused paths too, several of which contain this word, so an error reply must
    // not repeat the path it was given.
    EXPECT_EQ(reply.find("secret"), std::string::npos) << target;
    // The usual start of the account file that the link into /etc would expose.
    EXPECT_EQ(reply.find("root:"), std::string::npos) << target;
  }
}

TEST(ServicePort, SecondServerOnTheSamePortFails) {
  Service first;
  Service::Options options;
  options.port = first.port();
  // The second process exits without announcing a port, so waiting for one would throw in the
  // constructor.
  options.wait_for_port = false;
  Service second(options);
  ASSERT_TRUE(second.child().wait_for(20));
  EXPECT_EQ(second.child().returncode(), 1);
  // The reason is expected on standard output, with the number, where the port would otherwise
  // have been printed.
  EXPECT_NE(second.child().out().find("port " + std::to_string(first.port()) + " is already in use"),
            std::string::npos)
      << second.child().out();
  // The failed start must not have taken connections away from the first service, as a shared port
  // would.
  auto cli = first.client();
  const auto r = cli.Get("/api/device");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServiceSignals, TermEndsWithZeroAndIntWith130AndNothingIsLogged) {
  // 130 is the shell's convention for an interrupt, 128 plus signal number 2, while a requested
  // termination counts as success.
  for (const auto& [sig, status] : {std::pair{SIGTERM, 0}, std::pair{SIGINT, 130}}) {
    Service service;
    auto cli = service.client();
    // A call to the API, a file and an unknown path: the kinds of request that an access log would
    // show.
    ASSERT_TRUE(cli.Get("/api/device"));
    ASSERT_TRUE(cli.Get("/"));
    ASSERT_TRUE(cli.Get("/api/nothing"));
    EXPECT_EQ(service.stop(sig), status) << "signal " << sig;
    // Log level "warning": no access lines, on either stream.
    EXPECT_EQ(service.child().out(), std::to_string(service.port()) + "\n");
    EXPECT_EQ(service.child().err(), "");
  }
}

TEST(ServiceUser, StatusFromAnOrdinaryUserHasRootFalseThenTheAccess) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to become another user";
  Service::Options options;
  options.as_nobody = true;
  Service service(options);
  auto cli = service.client();
  const auto r = cli.Get("/api/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const json s = body_of(r);
  // at() throws when there are fewer keys, so the test fails instead of reading past the end.
  EXPECT_EQ(keys_of(s).at(7), "root");
  EXPECT_EQ(s["root"], false);
  EXPECT_EQ(s["cli"], true);
  EXPECT_EQ(s["primary"]["name"], "Demo iPhone");
  // The demo phone is new enough to be reached from within the process, so being an ordinary user
  // takes nothing away: needs_root stays false.
  EXPECT_EQ(s["access"], "in-process");
  EXPECT_EQ(s["needs_root"], false);
}

// iOS 17.4+ under a 10+ toolkit: an ordinary user's service teleports without the daemon.
TEST(ServiceUser, AnOrdinaryUserTeleportsANewPhoneWithoutTheDaemon) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to become another user";
  Service::Options options;
  options.as_nobody = true;
  // Sets no tunnel delay, as no daemon is expected in this test.
  options.scenario = json{{"set", {{"mode", "hold"}}}};
  Service service(options);
  auto cli = service.client();
  const auto set = cli.Post("/api/set", R"({"lat": 51.5, "lng": -0.12})", "application/json");
  ASSERT_TRUE(set);
  // The raw string needs the J delimiter because the message itself contains a parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(set->body, R"J({"ok":true,"message":"Set to 51.50000, -0.12000 (holding)"})J");
  // The call log would hold this entry if the daemon had been launched.
  EXPECT_EQ(service.calls().find(R"(["remote","tunneld"])"), std::string::npos) << service.calls();
  const auto clear = cli.Post("/api/clear", "", "application/json");
  ASSERT_TRUE(clear);
  EXPECT_EQ(body_of(clear)["message"], "Cleared \u2014 back to real location");
  // The simulator's file stands for the phone's simulated point, so its absence means that the
  // real location is back.
  EXPECT_FALSE(fs::exists(service.state() / "location.json"));
}

// ---- the resident location session, with the stand-in of the toolkit's library ----

Service::Options session_options() {
  Service::Options options;
  options.env = {{"QORL_SESSION_PYTHON", "python3"},
                 {"QORL_SESSION_PYTHONPATH", STANDIN_LIBRARY},
                 {"QORL_SESSION_RENEW_SECONDS", "0.2"}};
  return options;
}

// The service's child running the session program (not its check); 0 for none.
pid_t session_of(pid_t service) {
  // The service also starts the program with --check, which ends by itself and must not be taken
  // for the session that holds a point.
  return nimbret::testing::child_of(service, [](const std::string& cmdline) {
    return cmdline.find("qorl_location_session.py") != std::string::npos &&
           cmdline.find("--check") == std::string::npos;
  });
}

TEST(ServiceSession, TeleportRenewClearAndAKilledSession) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service service(session_options());
  auto cli = service.client();
  const auto status = cli.Get("/api/status");
  ASSERT_TRUE(status);
  const json s = body_of(status);
  // The status names the session before any set, so the choice of holder is already made.
  EXPECT_EQ(s["holder"], "session");

  const auto set = cli.Post("/api/set", R"({"lat": 48, "lng": 2})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->body, R"J({"ok":true,"message":"Set to 48.00000, 2.00000 (holding)"})J");
  // What the page and status read, byte for byte as with the command line's holder.
  EXPECT_EQ(read_file(service.state() / "location.json"), "{\"lat\":48.0,\"lng\":2.0}\n");
  // The point must have gone through the session, not through a command started for it.
  EXPECT_EQ(service.calls().find(R"(["developer","dvt","simulate-location","set")"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] {
    const std::string calls = service.calls();
    size_t n = 0;
    for (size_t at = 0; (at = calls.find(R"(["library", "set", "48.0", "2.0"])", at)) != std::string::npos; ++at) ++n;
    // The first is the set itself, so three mean at least two renewals.
    return n >= 3;  // renewed
  }));
  const auto held = cli.Get("/api/location");
  ASSERT_TRUE(held);
  EXPECT_EQ(body_of(held)["state"], "holding");

  const auto cleared = cli.Post("/api/clear", "", "application/json");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(body_of(cleared)["message"], "Cleared \u2014 back to real location");
  EXPECT_FALSE(fs::exists(service.state() / "location.json"));

  // Held again, then the session dies: the hold ends, with its words.
  ASSERT_TRUE(cli.Post("/api/set", R"({"lat": 1.5, "lng": 2.5})", "application/json"));
  const pid_t session = session_of(service.child().pid());
  // This has to hold before the kill: a pid of 0 would send SIGKILL to the test's own process
  // group.
  ASSERT_GT(session, 0);
  ASSERT_EQ(::kill(session, SIGKILL), 0);
  json location;
  EXPECT_TRUE(eventually([&] {
    const auto r = cli.Get("/api/location");
    if (r) location = body_of(r);
    return location.value("state", "") == "ended";
  }));
  EXPECT_EQ(location["lat"], 1.5);
  // The status -9 says that signal 9, SIGKILL, ended it. The point stays in the reply, so the page
  // can offer it again.
  EXPECT_EQ(location["why"], "The location session ended (exit status -9)");

  // The page's re-apply is a set: a new session holds it.
  const auto again = cli.Post("/api/set", R"({"lat": 1.5, "lng": 2.5})", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(body_of(again)["ok"], true);
  // The old process is dead, so a match here is a newly started one.
  EXPECT_GT(session_of(service.child().pid()), 0);
}

TEST(ServiceSession, ARouteStepsThroughTheSessionAndPausesAtThePhonesPoint) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service service(session_options());
  auto cli = service.client();
  const auto no_route = cli.Post("/api/route/speed", R"({"speed": "walk"})", "application/json");
  ASSERT_TRUE(no_route);
  // The body is well formed, so it is the state of the service that refuses it: 409 and not 422.
  EXPECT_EQ(no_route->status, 409);
  EXPECT_EQ(no_route->body, R"({"ok":false,"message":"No route is playing."})");

  // About 2.2 km north at 36 km/h: a point every 3 s for minutes.
  const auto start = cli.Post(
      "/api/route", R"({"points": [[51.5, -0.12], [51.52, -0.12]], "speed": "36 km/h"})",
      "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  // 0.02 degrees of latitude are about 2,224 m. At 36 km/h, which is 10 m/s, that takes 222 s, or
  // 3 min 42 s.
  EXPECT_EQ(body_of(start)["message"], "Route started: 2.22 km, 3 min 42 s");
  // A failed request gives a JSON null, on which the comparisons fail without ending the test
  // program.
  auto where = [&cli] {
    const auto r = cli.Get("/api/location");
    return r ? body_of(r) : json();
  };
  EXPECT_EQ(where()["route"]["state"], "playing");
  // Reads what the simulated phone has, independently of what the service reports.
  const auto phone = [&] { return json::parse(read_file(service.state() / "location.json")); };
  // The route starts at exactly 51.5 and goes north, so a larger latitude shows that a step has
  // reached the phone.
  EXPECT_TRUE(eventually([&] { return phone()["lat"].get<double>() > 51.5; }));

  const auto paused = cli.Post("/api/route/pause", "", "application/json");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 200) << paused->body;
  // Kept as one snapshot: the phone's point and the state after the speed change are both compared
  // with it.
  const json held = where();
  EXPECT_EQ(held["route"]["state"], "paused");
  // What the page shows is what the phone has, to the last digit.
  EXPECT_EQ(held["lat"], phone()["lat"]);
  EXPECT_EQ(held["lng"], phone()["lng"]);

  const auto faster = cli.Post("/api/route/speed", R"({"speed": "drive"})", "application/json");
  ASSERT_TRUE(faster);
  EXPECT_EQ(faster->body, R"({"ok":true,"message":"Speed changed to 50.0 km/h"})");
  const json changed = where();
  EXPECT_EQ(changed["route"]["state"], "paused");
  // The reply speaks in km/h but the field is in m/s: 50 / 3.6 is about 13.89.
  EXPECT_NEAR(changed["route"]["speed"].get<double>(), 50 / 3.6, 1e-12);
  // A change of speed during a pause must neither move the point nor start the route again.
  EXPECT_EQ(changed["lat"], held["lat"]);

  const auto resumed = cli.Post("/api/route/resume", "", "application/json");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 200) << resumed->body;
  EXPECT_EQ(where()["route"]["state"], "playing");
  const auto stopped = cli.Post("/api/route/stop", "", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  EXPECT_EQ(where()["route"], nullptr);
  // Stopping ends the movement, not the hold: the phone stays where it is until a clear.
  EXPECT_EQ(where()["state"], "holding");
  // The session did it all: no toolkit command set or played a point.
  EXPECT_EQ(service.calls().find(R"("simulate-location")"), std::string::npos) << service.calls();
}

TEST(ServiceSession, AStoppedServiceEndsItsSession) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service service(session_options());
  auto cli = service.client();
  ASSERT_TRUE(cli.Post("/api/set", R"({"lat": 48, "lng": 2})", "application/json"));
  // Looked up before the stop, because the search goes by the service's children and finds none
  // once the service has ended.
  const pid_t session = session_of(service.child().pid());
  ASSERT_GT(session, 0);
  service.stop(SIGTERM);
  // It was our grandchild: once it has ended, init reaps it.
  EXPECT_TRUE(eventually([&] { return ::kill(session, 0) != 0; }));
  // The session took its leave of the library in an orderly way, which a killed process could not
  // have done.
  EXPECT_NE(service.calls().find(R"(["library", "disconnect"])"), std::string::npos);
}

// ---- walking ----

struct WalkRefusal {
  const char* name;
  std::string request;  // {PORT} stands for the serving port
  // 422 is for a bad body, 403 for the guards and 409 for a good request that the current state
  // does not allow.
  int status;
  // For 409 it need only be the start of the message; for the others the text must match in full.
  const char* detail;  // the reply's "detail", or its "message" for 409
};

class WalkRefusals : public ServiceHttp, public ::testing::WithParamInterface<WalkRefusal> {};

// The length is counted before the port is filled in, as in post_set, so the body must not hold
// the placeholder.
std::string post_walk(const std::string& body, const std::string& extra_headers = "",
                      const std::string& path = "/api/walk") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n" +
         extra_headers + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_P(WalkRefusals, AnswerWithStatusAndWords) {
  std::string request = GetParam().request;
  const std::string port = std::to_string(service_->port());
  for (size_t at; (at = request.find("{PORT}")) != std::string::npos;) request.replace(at, 6, port);
  const std::string reply = raw_request(service_->port(), request);
  // Ends the test on a wrong status, since the two branches below expect different shapes of body.
  ASSERT_EQ(status_of(reply), GetParam().status) << reply;
  const json body = json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
  if (GetParam().status == 409) {
    // A refusal by state carries the walk as well, null when there is none, so the page can show
    // the present state from the refusal.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"ok", "message", "walk"}));
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["message"].get<std::string>().starts_with(GetParam().detail)) << body;
    EXPECT_EQ(body["walk"], nullptr);
  } else {
    EXPECT_EQ(body["detail"], GetParam().detail) << body;
  }
  // Nothing reached the phone.
  EXPECT_EQ(service_->calls().find("simulate-location"), std::string::npos);
}

// Shared by the four rows that leave the range on either side. 1000 km/h is 277.78 m/s, so 300 is
// too fast, and 0.1 km/h is just under 0.03 m/s.
const char* const SPEED_RANGE = "The speed must be from 0.03 to 277.78 m/s (0.1 to 1000 km/h).";

// The rows follow the request inwards: parsing, types, range, guards, method, and last the holder.
// The last two are valid requests that fail on the state, so they show that a correct walk and a
// stop without a body pass the earlier checks.
INSTANTIATE_TEST_SUITE_P(
    Table, WalkRefusals,
    ::testing::Values(
        WalkRefusal{"no_body", post_walk(""), 422, "body is not valid JSON"},
        WalkRefusal{"heading_alone", post_walk(R"({"heading": 90})"), 422, "field 'speed' is required"},
        WalkRefusal{"speed_text", post_walk(R"({"heading": 90, "speed": "fast"})"), 422,
                    "field 'speed' must be a number"},
        WalkRefusal{"heading_bool", post_walk(R"({"heading": true, "speed": 1})"), 422,
                    "field 'heading' must be a number"},
        // Beyond a double's range: the JSON reader refuses it before any check.
        WalkRefusal{"heading_infinite", post_walk(R"({"heading": 1e999, "speed": 1})"), 422,
                    "body is not valid JSON"},
        WalkRefusal{"speed_infinite", post_walk(R"({"heading": 0, "speed": -1e999})"), 422,
                    "body is not valid JSON"},
        WalkRefusal{"speed_tiny", post_walk(R"({"heading": 0, "speed": 1e-300})"), 422, SPEED_RANGE},
        WalkRefusal{"speed_zero", post_walk(R"({"heading": 0, "speed": 0})"), 422, SPEED_RANGE},
        WalkRefusal{"speed_negative", post_walk(R"({"heading": 0, "speed": -1.4})"), 422, SPEED_RANGE},
        WalkRefusal{"speed_absurd", post_walk(R"({"heading": 0, "speed": 300})"), 422, SPEED_RANGE},
        WalkRefusal{"cross_origin", post_walk(R"({"heading": 0, "speed": 1})", "Origin: https://evil.example\r\n"),
                    403, "cross-origin request refused"},
        WalkRefusal{"cross_site", post_walk(R"({"heading": 0, "speed": 1})", "Sec-Fetch-Site: cross-site\r\n"),
                    403, "cross-site request refused"},
        WalkRefusal{"rebound_host",
                    "POST /api/walk HTTP/1.1\r\nHost: evil.example:{PORT}\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                    403, "host not allowed"},
        WalkRefusal{"get_on_walk", "GET /api/walk HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n",
                    405, "Method Not Allowed"},
        // The shared service holds through the command line (the simulator is only a command).
        WalkRefusal{"command_holder", post_walk(R"({"heading": 0, "speed": 1.4})"), 409,
                    "Walking needs the resident location session"},
        WalkRefusal{"stop_without_walk", post_walk("", "", "/api/walk/stop"), 409, "No walk is under way."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceSession, WalkMovesTheHeldPointThenStops) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service::Options options = session_options();
  // Four points a second, so the reply must give an interval of 0.25 s and four steps take about a
  // second.
  options.env.push_back({"QORL_WALK_POINTS_PER_SECOND", "4"});
  Service service(options);
  auto cli = service.client();
  ASSERT_TRUE(cli.Post("/api/set", R"({"lat": 48, "lng": 2})", "application/json"));
  const auto started = cli.Post("/api/walk", R"({"heading": 90, "speed": 1.4})", "application/json");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(body_of(started)["message"], "Walking at 1.4 m/s, heading 90\u00b0");
  EXPECT_EQ(body_of(started)["walk"]["interval"], 0.25);

  // The page renews while the key is down; the held point follows the steps east.
  json location;
  EXPECT_TRUE(eventually([&] {
    // Each round of the poll sends the same walk again, as a page does while its key is held down;
    // the reply is not looked at, the location is.
    cli.Post("/api/walk", R"({"heading": 90, "speed": 1.4})", "application/json");
    const auto r = cli.Get("/api/location");
    if (r) location = body_of(r);
    // The type is checked first because walk is null when none is under way. Four steps mean that
    // the walk went on through the renewals instead of starting afresh with each.
    return location["walk"].is_object() && location["walk"]["steps"].get<long>() >= 4;
  }));
  EXPECT_EQ(location["state"], "holding");
  EXPECT_NEAR(location["lat"].get<double>(), 48.0, 1e-9);  // a great circle east of 48° N
  // Heading 90 is east, so the longitude grows while the latitude hardly changes over a few
  // metres.
  EXPECT_GT(location["lng"].get<double>(), 2.0);
  EXPECT_EQ(location["walk"]["heading"], 90.0);

  const auto stopped = cli.Post("/api/walk/stop", "", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  const auto after = cli.Get("/api/location");
  ASSERT_TRUE(after);
  const json held = body_of(after);
  EXPECT_EQ(held["walk"], nullptr);
  char where[80];
  // The message rounds to five decimals, so the expected text is made from the held point in the
  // same form. This ties the words of the reply to the point that is still held.
  std::snprintf(where, sizeof where, "Stopped at %.5f, %.5f", held["lat"].get<double>(),
                held["lng"].get<double>());
  EXPECT_EQ(body_of(stopped)["message"], where);
  EXPECT_EQ(body_of(stopped)["walk"], nullptr);
  // Every step went through the one session: no toolkit command set anything.
  EXPECT_EQ(service.calls().find(R"(["developer","dvt","simulate-location","set")"),
            std::string::npos);
}

// ---- routes that reach the tunnel (the simulator's daemon on its fixed port) ----

TEST(ServiceEngine, SetWithIntegersCallsTheToolWithFloatsThenClear) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service service;
  auto cli = service.client();
  // Whole numbers must reach the tool as 48.0 and 2.0, and the unknown field zoom must be ignored
  // and not refused.
  const auto set = cli.Post("/api/set", R"({"lat": 48, "lng": 2, "zoom": 7})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  // No "(holding)" here, because under the default scenario the command exits once the point is
  // set.
  EXPECT_EQ(set->body, R"({"ok":true,"message":"Set to 48.00000, 2.00000"})");
  // The double dash ends the options, so a negative coordinate is not taken for one.
  EXPECT_NE(service.calls().find(R"(["developer","dvt","simulate-location","set","--","48.0","2.0"])"),
            std::string::npos)
      << service.calls();
  EXPECT_EQ(read_file(service.state() / "location.json"), "{\"lat\":48.0,\"lng\":2.0}\n");

  const auto status = cli.Get("/api/status");
  ASSERT_TRUE(status);
  const json s = body_of(status);
  // The set brought these up on its way; before it, mounted was false.
  EXPECT_EQ(s["tunnel"], true);
  EXPECT_EQ(s["mounted"], true);
  EXPECT_EQ(s["ready"], true);

  const auto clear = cli.Post("/api/clear", "", "application/json");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->status, 200);
  EXPECT_EQ(keys_of(body_of(clear)), (std::vector<std::string>{"ok", "message"}));
  EXPECT_EQ(body_of(clear)["ok"], true);
  // A clear must undo the point although no process was holding it.
  EXPECT_FALSE(fs::exists(service.state() / "location.json"));
}

TEST(ServiceEngine, ReadyWarmsUpOnceThenSaysSo) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service service;
  auto cli = service.client();
  // Plain text that is no JSON: this route does not read its body, so that must not lead to 422.
  const auto first = cli.Post("/api/ready", "ignored body", "text/plain");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"ok":true,"message":"ready"})");
  const auto second = cli.Post("/api/ready", "", "application/json");
  ASSERT_TRUE(second);
  // The phone is already prepared by now; only the status is fixed here, not the words.
  EXPECT_EQ(second->status, 200);
}

TEST(ServiceEngine, HeldLocationSaysHolding) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service::Options options;
  // In mode "hold" the simulator's set command keeps running, and the point lasts as long as it
  // does.
  options.scenario = json{{"tunnel_delay", 0.2}, {"set", {{"mode", "hold"}}}};
  Service service(options);
  auto cli = service.client();
  const auto set = cli.Post("/api/set", R"({"lat": 51.5, "lng": -0.12})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(set->body, R"J({"ok":true,"message":"Set to 51.50000, -0.12000 (holding)"})J");
  const auto held = cli.Get("/api/location");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 200);
  const json where = body_of(held);
  EXPECT_EQ(keys_of(where), (std::vector<std::string>{"state", "lat", "lng", "since", "route", "why", "walk"}));
  EXPECT_EQ(where["state"], "holding");
  EXPECT_EQ(where["lat"], 51.5);
  EXPECT_EQ(where["lng"], -0.12);
  // The trailing Z marks the time as UTC, so a browser converts it correctly in its own time zone.
  EXPECT_TRUE(where["since"].get<std::string>().ends_with("Z")) << where;

  const auto clear = cli.Post("/api/clear", "", "application/json");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->status, 200);
  EXPECT_FALSE(fs::exists(service.state() / "location.json"));
  const auto cleared = cli.Get("/api/location");
  ASSERT_TRUE(cleared);
  // The same text as before any set, so a clear leaves nothing of the old hold behind.
  EXPECT_EQ(cleared->body, R"({"state":"none","lat":null,"lng":null,"since":null,"route":null,"why":null,"walk":null})");
}

TEST(ServiceEngine, AHolderThatDiesIsReportedAsEnded) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service::Options options;
  options.scenario = json{{"tunnel_delay", 0.2}, {"set", {{"mode", "hold"}}}};
  Service service(options);
  auto cli = service.client();
  const auto set = cli.Post("/api/set", R"({"lat": 1.5, "lng": 2.5})", "application/json");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  // The holder is the service's only simulate-location child: end it from outside.
  ASSERT_EQ(std::system(("pkill -KILL -P " + std::to_string(service.child().pid()) +
                         " -f 'simulate-location set'").c_str()),
            0);
  json where;
  EXPECT_TRUE(eventually([&] {
    const auto r = cli.Get("/api/location");
    if (r) where = body_of(r);
    // The service notices the death by itself, with no request to prompt it, so the state is
    // polled.
    return r && where["state"] == "ended";
  })) << where;
  EXPECT_EQ(where["lat"], 1.5);
  EXPECT_EQ(where["lng"], 2.5);
}

TEST(ServiceEngine, ARoutePlaysPausesResumesAndStops) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service::Options options;
  options.scenario = json{{"tunnel_delay", 0.2}, {"set", {{"mode", "hold"}}}};
  Service service(options);
  auto cli = service.client();
  const auto none = cli.Get("/api/route");
  ASSERT_TRUE(none);
  // Revision 0 with no points is the state before any route.
  EXPECT_EQ(none->body, R"({"revision":0,"points":[]})");
  const auto no_route = cli.Post("/api/route/stop", "", "application/json");
  ASSERT_TRUE(no_route);
  EXPECT_EQ(no_route->status, 409);
  EXPECT_EQ(no_route->body, R"({"ok":false,"message":"No route is playing."})");

  // About 2.2 km north at 36 km/h: minutes of play.
  const auto start = cli.Post(
      "/api/route", R"({"points": [[51.5, -0.12], [51.52, -0.12]], "speed": "36 km/h", "loop": "back_and_forth", "jitter_ms": 100})",
      "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  EXPECT_EQ(keys_of(body_of(start)), (std::vector<std::string>{"ok", "message"}));
  // Going back and forth doubles the lap: twice 2,224 m is 4.45 km, and at 10 m/s that takes about
  // 445 s, or 7 min 25 s.
  EXPECT_EQ(body_of(start)["message"], "Route started: 4.45 km, 7 min 25 s a lap, looping");
  const std::string calls = service.calls();
  // Without the session a route is played by the tool's own command, and jitter_ms is handed on as
  // its timing option.
  EXPECT_NE(calls.find(R"(["developer","dvt","simulate-location","play",")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(,"--timing-randomness-range","100"])"), std::string::npos) << calls;

  const auto points = cli.Get("/api/route");
  ASSERT_TRUE(points);
  // The page can compare the revision in the location with this one and fetch the points again
  // only when it changed.
  EXPECT_EQ(points->body, R"({"revision":1,"points":[[51.5,-0.12],[51.52,-0.12]]})");

  auto where = [&cli] {
    const auto r = cli.Get("/api/location");
    return r ? body_of(r) : json();
  };
  json playing = where();
  EXPECT_EQ(keys_of(playing), (std::vector<std::string>{"state", "lat", "lng", "since", "route", "why", "walk"}));
  EXPECT_EQ(playing["state"], "holding");
  EXPECT_EQ(keys_of(playing["route"]),
            (std::vector<std::string>{"state", "done", "seconds_left", "metres", "seconds", "speed",
                                      "loop", "lap", "revision"}));
  EXPECT_EQ(playing["route"]["state"], "playing");
  EXPECT_EQ(playing["route"]["loop"], "back_and_forth");
  // 36 km/h in metres per second.
  EXPECT_EQ(playing["route"]["speed"], 10.0);
  EXPECT_EQ(playing["route"]["revision"], 1);
  EXPECT_EQ(playing["route"]["lap"], 0);
  EXPECT_NEAR(playing["route"]["metres"].get<double>(), 4447.8, 1);
  // Not a fixed value, as play has already gone on for a moment.
  EXPECT_GE(playing["lat"].get<double>(), 51.5);

  const auto paused = cli.Post("/api/route/pause", "", "application/json");
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->status, 200) << paused->body;
  const json held = where();
  EXPECT_EQ(held["route"]["state"], "paused");
  // The file is polled because the paused point may reach the phone a little after the reply.
  EXPECT_TRUE(eventually([&] { return fs::exists(service.state() / "location.json"); }));
  // A second pause is refused and changes nothing, so the resume below still finds the route
  // paused.
  EXPECT_EQ(body_of(cli.Post("/api/route/pause", "", "application/json"))["ok"], false);
  EXPECT_EQ(cli.Post("/api/route/pause", "", "application/json")->status, 409);

  const auto resumed = cli.Post("/api/route/resume", "", "application/json");
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 200) << resumed->body;
  EXPECT_EQ(where()["route"]["state"], "playing");
  // Likewise a route that is playing cannot be resumed.
  EXPECT_EQ(cli.Post("/api/route/resume", "", "application/json")->status, 409);

  const auto stopped = cli.Post("/api/route/stop", "", "application/json");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200) << stopped->body;
  const json after = where();
  EXPECT_EQ(after["state"], "holding");
  EXPECT_EQ(after["route"], nullptr);
  // The waypoints stay for the page to show what was played.
  EXPECT_EQ(cli.Get("/api/route")->body, points->body);

  const auto again = cli.Post("/api/route", R"({"points": [[51.5, -0.12], [51.5, -0.11]], "speed": "drive"})",
                              "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  // The count goes up with a new route, not with pause, resume or stop.
  EXPECT_EQ(where()["route"]["revision"], 2);
  const auto clear = cli.Post("/api/clear", "", "application/json");
  ASSERT_TRUE(clear);
  // A clear ends a route that is still playing as well as the hold, unlike a stop, which keeps the
  // point.
  EXPECT_EQ(where()["route"], nullptr);
  EXPECT_EQ(where()["state"], "none");
}

TEST(ServiceEngine, APlayThatFailsAtItsStartIs500WithTheToolsWords) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service::Options options;
  // The play command prints this line and exits with 1 straight away, which must fail the request
  // instead of being reported as a route that ended.
  options.scenario = json{{"tunnel_delay", 0.2},
                          {"play", {{"exit", 1}, {"output", "Device is not connected\n"}}}};
  Service service(options);
  auto cli = service.client();
  const auto start = cli.Post("/api/route", R"({"points": [[51.5, -0.12], [51.52, -0.12]], "speed": "walk"})",
                              "application/json");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 500);
  // The tool's line without its newline.
  EXPECT_EQ(start->body, R"({"ok":false,"message":"Device is not connected"})");
  EXPECT_EQ(body_of(cli.Get("/api/location"))["route"], nullptr);
}

TEST(ServiceEngine, NoPhoneReady503AndSet500WithTheEnginesMessage) {
  Service::Options options;
  // An empty list of phones ends both requests before the tunnel is needed, so this test runs
  // without root.
  options.scenario = json{{"phones", json::array()}};
  Service service(options);
  auto cli = service.client();
  for (const char* path : {"/api/ready", "/api/set"}) {
    // Both routes get the same body: ready does not read it, and for set it has the right types,
    // so the latitude of 95 is left to the engine and gives 500 instead of 422.
    const auto r = cli.Post(path, R"({"lat": 95, "lng": 2})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, std::string(path) == "/api/ready" ? 503 : 500) << path;
    const json b = body_of(r);
    EXPECT_EQ(keys_of(b), (std::vector<std::string>{"ok", "message"}));
    EXPECT_EQ(b["ok"], false);
    EXPECT_FALSE(b["message"].get<std::string>().empty());
  }
  EXPECT_EQ(service.calls().find("simulate-location"), std::string::npos);
}

// A device tool that lists the phone and then cannot be started any more: the engine
// throws, and the service answers a bare 500 and goes on serving.
TEST(ServiceEngine, HandlerFailureIsAGeneric500) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  TempDir tools;
  const fs::path tool = tools.path() / "pymobiledevice3";
  // The script deletes itself and then becomes the simulator, so the first call works and later
  // ones find no tool.
  write_file(tool, std::string("#!/bin/sh\nrm -f \"$0\"\nexec ") + DEVSIM_BIN_DIR +
                       "/pymobiledevice3 \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  Service::Options options;
  // Replaces the default PATH, in which the simulator's directory would still offer the tool after
  // the script has gone.
  options.env = {{"PATH", tools.path().string() + ":" + std::getenv("PATH")}};
  Service service(options);
  auto cli = service.client();
  const auto r = cli.Post("/api/ready", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The client gets fixed words, and the cause goes to the service's error output, checked at the
  // end.
  EXPECT_EQ(r->body, R"({"detail":"Internal Server Error"})");
  EXPECT_FALSE(r->has_header("EXCEPTION_WHAT"));
  const auto after = cli.Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // The status looks for the tool again and reports it missing, instead of repeating an earlier
  // finding.
  EXPECT_EQ(body_of(after)["cli"], false);
  // Stopped before err() is read, so the captured output is complete.
  service.stop(SIGTERM);
  EXPECT_NE(service.child().err().find("POST /api/ready failed"), std::string::npos)
      << service.child().err();
}

// Blocked warm-ups and teleports (the tunnel takes minutes to come up) must not hold
// up status and device requests.
TEST(ServiceEngine, BlockedSetsDoNotStarveStatus) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  // Declared before the service, so that an early failure stops the service (which
  // ends these requests) before their futures wait for them.
  std::vector<std::future<qorl::test_http::Result>> blocked;
  std::vector<std::future<int>> readers;
  Service::Options options;
  // Ten minutes are longer than the client's 305 s and than the test, so the tunnel does not come
  // up while it runs.
  options.scenario = json{{"tunnel_delay", 600}};
  Service service(options);
  for (int i = 0; i < 6; ++i) {
    blocked.push_back(std::async(std::launch::async, [&service, i] {
      auto cli = service.client();
      // Of the six requests, numbers 2 and 5 are warm-ups and the other four are sets, so both
      // kinds wait at once.
      return i % 3 == 2 ? cli.Post("/api/ready", "", "application/json")
                        : cli.Post("/api/set", R"({"lat": 1, "lng": 2})", "application/json");
    }));
  }
  // The first of them is inside the engine once the daemon has been launched.
  ASSERT_TRUE(eventually([&] { return fs::exists(service.state() / "tunneld.pid"); }));
  // Twelve reads in parallel, half for each route, so a pool with few free workers would also
  // show.
  for (int i = 0; i < 12; ++i) {
    readers.push_back(std::async(std::launch::async, [&service, i] {
      auto cli = service.client();
      const auto r = cli.Get(i % 2 ? "/api/status" : "/api/device");
      return r ? r->status : -1;
    }));
  }
  for (auto& reader : readers) EXPECT_EQ(reader.get(), 200);
  for (auto& request : blocked) {
    // Still unfinished, which proves that the reads were answered while the engine was busy and
    // not after it had given up.
    EXPECT_EQ(request.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // The blocked requests end with the process, although the tunnel daemon it
  // launched lives on (and may hold copies of their connections).
  service.stop(SIGTERM);
  for (auto& request : blocked) {
    // 60 s is below the clients' own limit, so a result in that time comes from the service ending
    // and not from a time-out.
    EXPECT_EQ(request.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
}

// ---- `nimbret app` on its fixed port ----

class ServiceApp : public ::testing::Test {
 protected:
  // The temporary directory is private to its owner, so it is opened for reading and entering: one
  // test runs the service as another user, who must be able to find these scripts.
  void SetUp() override {
    fs::permissions(bin_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    // Stand-ins for the browser opener and sudo that record how they were called.
    for (const char* name : {qorl::platform::open_command(), "sudo"}) {
      const fs::path script = bin_.path() / name;
      // The shell puts the arguments in place of $* when it runs, so the log gets a line with the
      // name and arguments of each call. No browser opens and no user is changed.
      write_file(script, std::string("#!/bin/sh\necho \"") + name + " $*\" >> \"" +
                             (bin_.path() / "opened.log").string() + "\"\n");
      fs::permissions(script, fs::perms::owner_all | fs::perms::others_read |
                                  fs::perms::others_exec | fs::perms::group_read |
                                  fs::perms::group_exec);
    }
  }

  Service::Options app(std::vector<std::pair<std::string, std::string>> env,
                       std::vector<std::string> unset = {}) {
    Service::Options options;
    options.program = {NIMBRET_EXE, "app"};
    // The first line of the app is meant for people and is no number, so the tests poll the fixed
    // port instead.
    options.wait_for_port = false;
    env.push_back({"PATH", bin_.path().string() + ":" + DEVSIM_BIN_DIR + ":" + std::getenv("PATH")});
    options.env = std::move(env);
    options.unset_env = std::move(unset);
    return options;
  }

  std::string opened() const { return read_file(bin_.path() / "opened.log"); }

  static bool answers(int port) {
    // Made by hand because the service's port() is 0 here. The short connection limit suits a
    // check that is repeated.
    qorl::test_http::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    const auto r = c.Get("/api/device");
    return r && r->status == 200;
  }

  TempDir bin_;
};

TEST_F(ServiceApp, UnderSudoOpensThePageAsThatUserThenServes) {
  Service service(app({{"SUDO_USER", "alice"}}));
  ASSERT_TRUE(eventually([&] { return answers(8777); })) << service.child().out();
  // The opener runs as a process of its own, so its line may come after the first answer on the
  // port.
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  // An exact match, so opening the page twice, or without the change of user, fails.
  EXPECT_EQ(opened(), std::string("sudo -u alice ") + qorl::platform::open_command() +
                          " http://127.0.0.1:8777\n");
  // Waits briefly for the process only to collect what it has printed; it is not expected to end.
  service.child().wait_for(0.1);
  const std::string out = service.child().out();
  // A backward search limited to position 0 tests for a prefix, so this line must come first.
  EXPECT_EQ(out.rfind("\x1b[1mNimbret app\x1b[0m \u2192 http://127.0.0.1:8777\n", 0), 0u) << out;
  if (running_as_root()) {
    EXPECT_NE(out.find("Running as root \u2014 click a pin and teleport (first time: tap 'Allow' on the phone)."),
              std::string::npos);
  }
#if defined(__linux__)
  // The opener has ended; nobody waits for it, yet it must not stay a zombie (the
  // service's children are read from Linux's /proc).
  const std::string children = "/proc/" + std::to_string(service.child().pid()) + "/task";
  // Walks the lists of children kept for each thread of the service, since a child is listed under
  // the thread that started it.
  auto zombie_children = [&] {
    for (const auto& task : fs::directory_iterator(children)) {
      std::istringstream ids(read_file(task.path() / "children"));
      for (std::string pid; ids >> pid;) {
        const std::string stat = read_file("/proc/" + pid + "/stat");
        // The name in parentheses may itself contain a space or a parenthesis, so the last one is
        // taken. The state letter follows after one space, as in "12 (sh) Z".
        const size_t paren = stat.rfind(')');
        if (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually([&] { return !zombie_children(); }, 10));
#endif
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(ServiceApp, WithoutSudoUserOpensTheDefaultBrowser) {
  // Set but empty must count as not set, or the page would be opened through sudo for a user
  // without a name.
  Service service(app({{"SUDO_USER", ""}}));
  ASSERT_TRUE(eventually([&] { return answers(8777); }));
  ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::string(qorl::platform::open_command()) + " http://127.0.0.1:8777\n");
  EXPECT_EQ(service.stop(SIGINT), 130);
}

TEST_F(ServiceApp, AsAnOrdinaryUserWarns) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to become another user";
  // The variable is removed because the test itself may have been started through sudo.
  Service::Options options = app({}, {"SUDO_USER"});
  options.as_nobody = true;
  Service service(options);
  ASSERT_TRUE(eventually([&] { return answers(8777); }));
  service.child().wait_for(0.1);
  // The service goes on after the warning: it answered on its port above and ends with 0 below.
  EXPECT_NE(service.child().out().find(
                "Not running as root \u2014 teleport needs the tunnel. Relaunch: sudo ./nimbret app"),
            std::string::npos)
      << service.child().out();
  EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST_F(ServiceApp, PortTakenIsABadLineAndExit1) {
  Service::Options fixed;
  // The fixture takes the app's fixed port first. The tests of this class use that port as well,
  // so no two of them can run at once.
  fixed.port = 8777;
  Service holder(fixed);
  Service service(app({}, {"SUDO_USER"}));
  ASSERT_TRUE(service.child().wait_for(20));
  EXPECT_EQ(service.child().returncode(), 1);
  EXPECT_NE(service.child().out().find("port 8777 is already in use"), std::string::npos)
      << service.child().out();
  EXPECT_EQ(opened(), "");  // no browser sent to another program's port
}

}  // namespace

// ---- the event stream ----

namespace {

// One open GET /api/events, read as it comes.
class EventStream {
 public:
  explicit EventStream(int port) : fd_(connect_to(port)) {
    // The request leaves with the constructor. If the connection failed, fd_ is -1, which poll
    // ignores, so the failure shows as a wait that runs out.
    send_text(fd_, with_port("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                             "Accept: text/event-stream\r\n\r\n",
                             port));
  }
  ~EventStream() { close(); }
  // A copy would close the same descriptor a second time.
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Reads until what was received holds `text` (true) or `seconds` pass, or the
  // service ends the stream (false).
  bool wait_for(const std::string& text, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The search starts behind the last match, so waits follow the order of the stream, and two
    // waits for the same text need two events.
    while (received_.find(text, seen_) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // Tested after the search, so text that has already arrived is found even when the time is
      // up or the stream has ended.
      if (left.count() <= 0 || ended_) return false;
      pollfd p{fd_, POLLIN, 0};
      // Covers time-outs and interrupted waits; the loop then works out the time left anew.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      received_.append(buffer, static_cast<size_t>(n));
    }
    // For a text of 10 characters found at 40, the next search begins at 50.
    seen_ = received_.find(text, seen_) + text.size();  // the next wait looks further on
    return true;
  }
  // Whether the service ends the stream within `seconds`.
  bool ends_within(double seconds) { return !wait_for("\x01never\x01", seconds) && ended_; }
  void close() {
    // May be called again, as the destructor does after a test has closed the stream itself.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_;
  std::string received_;
  size_t seen_ = 0;
  // Tells a stream the service ended from one that was merely quiet. ends_within needs the
  // difference, because it waits for a marker that is not expected to come.
  bool ended_ = false;
};

// The simulator's usbmuxd stand-in on the service's state directory.
class Multiplexer {
 public:
  explicit Multiplexer(const fs::path& state) : state_(state) {
    nimbret::SpawnOptions spawn;
    spawn.in = spawn.out = nimbret::Stream::discard;
    // Uses the service's state directory, so both read the same scenario and the socket is where
    // address() says.
    spawn.env = environment({{"QORL_DEVSIM_DIR", state.string()}});
    child_ = Child::start({DEVSIM_USBMUXD}, spawn);
    // The socket appears once the process is ready. If it does not, the constructor still returns
    // after 10 s and the test's own waits fail.
    eventually([&] { return fs::exists(state / "usbmuxd.sock"); }, 10);
  }
  ~Multiplexer() {
    child_.signal(SIGTERM);
    // Waits for the end, so that a successor can be started on the same directory right away.
    child_.wait();
  }
  // Needs no instance, because a service is given the address before the multiplexer runs.
  static std::string address(const fs::path& state) {
    return "UNIX:" + (state / "usbmuxd.sock").string();
  }

 private:
  fs::path state_;
  Child child_;
};

// Replaces the scenario the way a running simulator wants it: a finished file renamed.
void scenario(const fs::path& state, const json& s) {
  ::write_file(state / "scenario.next", s.dump());
  // A rename within one directory replaces the file in one step, so a reader sees the old scenario
  // or the new one, not half of it.
  fs::rename(state / "scenario.next", state / "scenario.json");
}

// The identifier stays the same, so a change of trust is a change to one phone and not another
// phone coming.
json phone(bool trusted) { return json{{"udid", "00008110-EVENTS000001"}, {"trusted", trusted}}; }

}  // namespace

// The stream's head, then a phone plugged in, trusting this computer and unplugged,
// each told as it happens, and heartbeats in between.
TEST(ServiceEvents, PhonesComingTrustingAndGoingAreTold) {
  TempDir state;
  Service::Options options;
  options.scenario = json{{"phones", json::array()}};
  // The service's state directory is its own: point its library at a multiplexer
  // started on it once the service runs.
  options.env = {{"USBMUXD_SOCKET_ADDRESS", Multiplexer::address(state.path())},
                 {"QORL_DEVSIM_DIR", state.path().string()}};
  ::write_file(state.path() / "scenario.json", options.scenario.dump());
  Service service(options);
  EventStream events(service.port());
  ASSERT_TRUE(events.wait_for("\r\n\r\n")) << events.received();
  // A copy taken now, before later events are added to the received text.
  const std::string head = events.received();
  EXPECT_EQ(status_of(head), 200) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-store\r\n"), std::string::npos) << head;
  // The stream has no end known in advance, so a length would make the client stop reading.
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_TRUE(events.wait_for("retry: 1000\n\n"));
  // An optional, so that the test can end the process and start another on the same directory.
  std::optional<Multiplexer> mux(std::in_place, state.path());

  // The two pieces enclose the word for the change, so each expected event is compared in full:
  // kind, change and identifier.
  const std::string change = R"(data: {"change":")";
  const std::string udid = R"(","udid":"00008110-EVENTS000001"})";
  // The multiplexer started after the service: the service finds it and says so.
  EXPECT_TRUE(events.wait_for("event: device\n" + change + R"(relisted","udid":""})" + "\n\n"))
      << events.received();
  // An untrusted phone is told as added already; trusting it later gives "paired" and not a second
  // "added".
  scenario(state.path(), json{{"phones", {phone(false)}}});
  EXPECT_TRUE(events.wait_for("event: device\n" + change + "added" + udid + "\n\n"))
      << events.received();
  scenario(state.path(), json{{"phones", {phone(true)}}});
  EXPECT_TRUE(events.wait_for("event: device\n" + change + "paired" + udid + "\n\n"))
      << events.received();
  scenario(state.path(), json{{"phones", json::array()}});
  EXPECT_TRUE(events.wait_for("event: device\n" + change + "removed" + udid + "\n\n"))
      << events.received();
  // The multiplexer goes and comes back: told both times, and phones are told again.
  mux.reset();
  EXPECT_TRUE(events.wait_for("event: device\n" + change + R"(relisted","udid":""})" + "\n\n"))
      << events.received();
  mux.emplace(state.path());
  // The same text as the event before it. The wait looks behind that one, so a second event is
  // needed.
  EXPECT_TRUE(events.wait_for("event: device\n" + change + R"(relisted","udid":""})" + "\n\n"))
      << events.received();
  scenario(state.path(), json{{"phones", {phone(true)}}});
  EXPECT_TRUE(events.wait_for("event: device\n" + change + "added" + udid + "\n\n"))
      << events.received();
  // Beats come between the other events, so one that arrived after the last match is enough.
  EXPECT_TRUE(events.wait_for("event: beat\ndata: {}\n\n")) << events.received();
}

// A bounded number of streams: one more is refused with 503 until one ends; the
// other routes go on answering; a stop ends every stream and the service exits 0.
TEST(ServiceEvents, StreamsAreBoundedAndEndWithTheService) {
  Service service;
  // Held by pointer because an EventStream can be neither copied nor moved, which a growing vector
  // would need.
  std::vector<std::unique_ptr<EventStream>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<EventStream>(service.port()));
    // Waits until each stream is accepted before opening the next, so the eight places are surely
    // taken when the ninth asks.
    ASSERT_TRUE(open.back()->wait_for("retry: 1000\n\n")) << i;
  }
  EventStream refused(service.port());
  // The status line is matched first and then the reason in the body, in the order they arrive.
  EXPECT_TRUE(refused.wait_for("HTTP/1.1 503 ")) << refused.received();
  EXPECT_TRUE(refused.wait_for("too many event streams")) << refused.received();
  const auto status = service.client().Get("/api/location");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  open.front()->close();
  open.erase(open.begin());
  // The service may need a moment to notice that a client has left, so new streams are tried until
  // one is accepted. A refused attempt closes its own connection at the end of the round.
  EXPECT_TRUE(eventually([&] {
    EventStream again(service.port());
    return again.wait_for("retry: 1000\n\n", 2);
  }));

  EXPECT_EQ(service.stop(SIGTERM), 0);
  // The seven that remain must see their end from the service's side, within 5 s each.
  for (auto& stream : open) EXPECT_TRUE(stream->ends_within(5));
}

// A hold that begins and ends is told as it happens.
TEST(ServiceEvents, HoldsAreTold) {
  if (!running_as_root()) GTEST_SKIP() << "the engine launches the tunnel daemon only as root";
  Service::Options options;
  options.scenario = json{{"tunnel_delay", 0.2}, {"set", {{"mode", "hold"}}}};
  Service service(options);
  EventStream events(service.port());
  ASSERT_TRUE(events.wait_for("retry: 1000\n\n"));
  auto cli = service.client();
  const auto set = cli.Post("/api/set", R"({"lat": 1.5, "lng": 2.5})", "application/json");
  ASSERT_TRUE(set);
  ASSERT_EQ(set->status, 200) << set->body;
  // The event carries no data: it just says that the location changed, and a page then asks for
  // the new state.
  EXPECT_TRUE(events.wait_for("event: location\ndata: {}\n\n")) << events.received();
  const auto clear = cli.Post("/api/clear", "", "application/json");
  ASSERT_TRUE(clear);
  // Needs another event behind the one matched for the set.
  EXPECT_TRUE(events.wait_for("event: location\ndata: {}\n\n")) << events.received();
}
