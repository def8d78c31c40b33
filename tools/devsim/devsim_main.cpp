// pymobiledevice3 as the engine sees it, simulated: the few command lines the engine
// runs, played from the scenario in the state directory (see state.h). Every call is
// logged first, so tests can assert exactly what was run.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/os_error.h"
#include "engine/text.h"
#include "tools/devsim/play.h"
#include "tools/devsim/state.h"
#include "tools/devsim/tunneld.h"

namespace {

namespace fs = std::filesystem;
using devsim::Scenario;
using devsim::write_all;
using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "usage (device simulator):\n"
    "  pymobiledevice3 version\n"
    "  pymobiledevice3 usbmux list --usb\n"
    "  pymobiledevice3 remote tunneld\n"
    "  pymobiledevice3 mounter auto-mount\n"
    "  pymobiledevice3 amfi developer-mode-status\n"
    "  pymobiledevice3 amfi reveal-developer-mode\n"
    "  pymobiledevice3 developer dvt simulate-location set -- LAT LNG\n"
    "  pymobiledevice3 developer dvt simulate-location clear\n"
    "  pymobiledevice3 developer dvt simulate-location play FILE [--timing-randomness-range MS]"
    " [--disable-sleep]\n";

constexpr const char* kPrompt =
    "Press Ctrl+C to send a SIGINT or use 'kill' command to send a SIGTERM\n";

void say(std::string_view text) { write_all(STDOUT_FILENO, text); }
void complain(std::string_view text) { write_all(STDERR_FILENO, text); }

void sleep_seconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int list(const Scenario& s) {
  sleep_seconds(s.list.delay);
  if (s.list.out) {
    say(*s.list.out);
    return s.list.exit;
  }
  // The toolkit's listing of each phone: a few of its lockdown values, keys sorted.
  nlohmann::ordered_json phones = nlohmann::ordered_json::array();
  for (const devsim::Phone& phone : s.phones) {
    nlohmann::ordered_json entry = {{"BuildVersion", "21E236"}, {"ConnectionType", "USB"},
                                    {"DeviceClass", "iPhone"}};
    if (phone.name) entry["DeviceName"] = *phone.name;
    entry["Identifier"] = phone.udid;
    entry["ProductType"] = phone.product_type;
    // An untrusting phone does not tell its version: that is how the engine spots it.
    if (phone.trusted) entry["ProductVersion"] = phone.ios;
    entry["UniqueDeviceID"] = phone.udid;
    phones.push_back(std::move(entry));
  }
  say(phones.dump(4) + "\n");
  return s.list.exit;
}

// The phone a command reaches: the first that trusts us.
const devsim::Phone* first_trusted(const Scenario& s) {
  for (const auto& p : s.phones)
    if (p.trusted) return &p;
  return nullptr;
}

// The toolkit's last words for a failure it does not trace back.
void fail_line(std::string_view message) {
  devsim::log_line("pymobiledevice3.__main__", "ERROR", message);
  devsim::log_line("pymobiledevice3.__main__", "INFO",
                   "Run again with -v for the full traceback (include it when reporting an issue)");
}

// True (after the toolkit's error lines) when the trusted phone has Developer Mode
// and it is off.
bool developer_mode_off(const Scenario& s) {
  const devsim::Phone* phone = first_trusted(s);
  if (!phone || !devsim::has_developer_mode(*phone) || phone->developer_mode) return false;
  fail_line("Developer Mode is disabled. You can try to enable it using: python3 -m pymobiledevice3 amfi "
            "enable-developer-mode");
  return true;
}

int mount(const Scenario& s, const fs::path& dir) {
  const fs::path flag = dir / "mounted";
  if (s.mount.exit) {
    if (s.mount.out) say(*s.mount.out);
    if (s.mount.err) complain(*s.mount.err);
    if (*s.mount.exit == 0) devsim::write_file(flag, "");
    return *s.mount.exit;
  }
  // The mounter asks whether an image is mounted before it asks for Developer Mode.
  if (!fs::exists(flag) && developer_mode_off(s)) return 1;
  // O_EXCL decides "first" even between concurrent mounts.
  int fd = open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    say("Mounted personalized developer disk image\n");
    return 0;
  }
  if (errno != EEXIST)
    throw std::runtime_error("open " + flag.string() + ": " + nimbret::error_text(errno));
  say("DeveloperDiskImage already mounted\n");
  return 0;
}

// Plain decimal or exponent notation only; no hexadecimal, infinity or NaN.
std::optional<double> coordinate(const std::string& text) {
  double value = 0;
  auto [end, ec] = nimbret::decimal_from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

void write_filler(std::uint64_t bytes) {
  std::string line(63, 'x');
  line += '\n';
  for (; bytes >= line.size(); bytes -= line.size()) say(line);
  say(line.substr(0, bytes));
}

int set(const Scenario& s, const fs::path& dir, const std::string& lat_text,
        const std::string& lng_text) {
  // The parser has refused anything else before we get here.
  const double lat = *coordinate(lat_text), lng = *coordinate(lng_text);
  const fs::path location = dir / "location.json";
  const std::string point = nlohmann::ordered_json{{"lat", lat}, {"lng", lng}}.dump() + "\n";
  if (!s.set.hold) {
    say(s.set.output);
    write_filler(s.set.output_bytes);
    if (s.set.exit == 0) devsim::write_file(location, point);
    return s.set.exit;
  }
  // Blocked before the location appears, so the signal that ends the hold always
  // finds us ready to take it back.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  if (s.set.delay > 0 && devsim::stopped_within(stop_signals, s.set.delay)) return 0;
  devsim::write_file(location, point);
  say(s.set.output);
  // Through the buffered stream, as the toolkit prints it: a reader on a pipe sees it
  // at once only when PYTHONUNBUFFERED asks for it (else when we end).
  if (s.set.prompt) {
    std::fputs(kPrompt, stdout);
    if (const char* unbuffered = std::getenv("PYTHONUNBUFFERED"); unbuffered && *unbuffered)
      std::fflush(stdout);
  }
  int signo = 0;
  sigwait(&stop_signals, &signo);
  devsim::remove_file(location);
  return 0;
}

// `amfi developer-mode-status`: the phone's lockdown value, printed as JSON. A system
// without Developer Mode has no such value.
int developer_mode_status(const Scenario& s) {
  const devsim::Phone* phone = first_trusted(s);
  if (!devsim::has_developer_mode(*phone)) {
    fail_line("No such value.");
    return 1;
  }
  say(phone->developer_mode ? "true\n" : "false\n");
  return 0;
}

// `amfi reveal-developer-mode`: the switch shows in the phone's Settings from now on;
// `revealed` records that it was asked for. Turning the switch on is the person's.
int reveal_developer_mode(const fs::path& dir) {
  devsim::write_file(dir / "revealed", "");
  return 0;
}

int clear(const Scenario& s, const fs::path& dir) {
  devsim::remove_file(dir / "location.json");
  say(s.clear.output);
  return s.clear.exit;
}

// Spins until this process has used `seconds` of CPU time.
void burn_cpu(double seconds) {
  if (seconds <= 0) return;
  volatile std::uint64_t spin = 0;
  for (;;) {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    if (static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9 >= seconds)
      return;
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
  }
}

// "17.4.1" -> {17, 4}; leading digits of each part, missing parts 0.
std::pair<int, int> major_minor(const std::string& text) {
  int major = 0, minor = 0;
  std::sscanf(text.c_str(), "%d.%d", &major, &minor);
  return {major, minor};
}

// Whether the user's environment sends developer commands to the daemon even where
// the toolkit could build its own tunnel: PYMOBILEDEVICE3_PREFER_TUNNELD (not empty)
// for releases 10.x, PYMOBILEDEVICE3_DEFAULT_FALLBACK=tunneld from 11.0; the
// PYMOBILEDEVICE3_TUNNEL option in both.
bool prefers_daemon(const Scenario& s) {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  if (set("PYMOBILEDEVICE3_TUNNEL")) return true;
  if (major_minor(s.version) < std::pair(11, 0)) return set("PYMOBILEDEVICE3_PREFER_TUNNELD");
  std::string fallback = set("PYMOBILEDEVICE3_DEFAULT_FALLBACK") ? std::getenv("PYMOBILEDEVICE3_DEFAULT_FALLBACK") : "";
  fallback = nimbret::trim(fallback);
  for (char& c : fallback) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fallback == "tunneld";
}

// The toolkit's words when no tunnel daemon answers: they changed with release 11.
std::string tunneld_error(const Scenario& s) {
  if (major_minor(s.version) >= std::pair(11, 0))
    return "Unable to connect to tunneld. Start one with `sudo python3 -m pymobiledevice3 remote tunneld`.";
  return "Unable to connect to Tunneld. You can start one using:\n"
         "sudo python3 -m pymobiledevice3 remote tunneld";
}

bool daemon_running(const fs::path& dir) {
  std::ifstream in(dir / "tunneld.pid");
  pid_t pid = 0;
  return in >> pid && pid > 0 && kill(pid, 0) == 0;
}

// A developer command reaches the first trusted phone as the toolkit would: iOS 17
// and later through the tunnel daemon, except that a 10+ toolkit builds its own
// tunnel for 17.4 and later unless PYMOBILEDEVICE3_PREFER_TUNNELD is set. False
// (after the toolkit's error lines) when it needs the daemon and none runs.
bool reaches_phone(const Scenario& s, const fs::path& dir) {
  const devsim::Phone* phone = nullptr;
  for (const auto& p : s.phones)
    if (p.trusted && !phone) phone = &p;
  // No phone, or only one that has not trusted us: the toolkit's lockdown fails first.
  if (!phone) {
    const bool eleven = major_minor(s.version) >= std::pair(11, 0);
    fail_line(s.phones.empty() ? (eleven ? "Device is not connected." : "Device is not connected")
              : eleven         ? "Waiting for the user to answer the Trust dialog on the device."
                               : "Waiting for user dialog approval");
    return false;
  }
  if (developer_mode_off(s)) return false;
  const auto ios = major_minor(phone->ios);
  if (ios.first < 17) return true;
  if (major_minor(s.version) >= std::pair(10, 0) && ios >= std::pair(17, 4) && !prefers_daemon(s))
    return true;
  if (daemon_running(dir)) return true;
  devsim::log_line("pymobiledevice3.__main__", "ERROR", tunneld_error(s));
  return false;
}

// The image mounter needs only lockdown: the same first failures as above.
bool reaches_lockdown(const Scenario& s) {
  for (const auto& p : s.phones)
    if (p.trusted) return true;
  return reaches_phone(s, {});  // fails with the toolkit's words: no trusted phone
}

bool starts_with(const Args& args, const Args& prefix) {
  return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

// Runs the command named by `args`; 2 and usage for anything the engine never runs.
int dispatch(const Args& args, const fs::path& dir) {
  enum { kVersion, kList, kTunneld, kMount, kStatus, kReveal, kSet, kClear, kPlay, kNone } command = kNone;
  const Args location = {"developer", "dvt", "simulate-location"};
  if (args == Args{"version"}) command = kVersion;
  if (args == Args{"usbmux", "list", "--usb"}) command = kList;
  if (args == Args{"remote", "tunneld"}) command = kTunneld;
  if (args == Args{"mounter", "auto-mount"}) command = kMount;
  if (args == Args{"amfi", "developer-mode-status"}) command = kStatus;
  if (args == Args{"amfi", "reveal-developer-mode"}) command = kReveal;
  if (args.size() == 7 && starts_with(args, location) && args[3] == "set" && args[4] == "--") {
    command = kSet;
  }
  if (args.size() == 4 && starts_with(args, location) && args[3] == "clear") command = kClear;
  if (args.size() >= 4 && starts_with(args, location) && args[3] == "play") command = kPlay;
  if (command == kNone) {
    complain(kUsage);
    return 2;
  }
  Scenario s;
  try {
    s = devsim::load_scenario(dir);
  } catch (const devsim::BadScenario& e) {
    complain("pymobiledevice3 (devsim): bad scenario.json: " + std::string(e.what()) + "\n");
    return 3;
  }
  burn_cpu(s.run_cpu_seconds);
  // The toolkit's parser speaks before anything reaches for the phone.
  if (command == kSet && (!coordinate(args[5]) || !coordinate(args[6]))) {
    return devsim::usage_error("developer dvt simulate-location set", "{latitude} {longitude}",
                               std::string("Invalid value for '") +
                                   (coordinate(args[5]) ? "longitude" : "latitude") +
                                   "': Input should be a valid number, unable to parse string as a number");
  }
  if (command == kPlay) {
    if (const int status = devsim::check_play_args(s, Args(args.begin() + 4, args.end()))) return status;
  }
  if ((command == kSet || command == kClear || command == kPlay) && !reaches_phone(s, dir)) return 1;
  if (command == kMount && !s.mount.exit && !reaches_lockdown(s)) return 1;
  if ((command == kStatus || command == kReveal) && !reaches_lockdown(s)) return 1;
  switch (command) {
    case kVersion:
      say(s.version + "\n");
      return 0;
    case kList:
      return list(s);
    case kTunneld:
      return devsim::serve_tunneld(dir);
    case kMount:
      return mount(s, dir);
    case kStatus:
      return developer_mode_status(s);
    case kReveal:
      return reveal_developer_mode(dir);
    case kSet:
      return set(s, dir, args[5], args[6]);
    case kClear:
      return clear(s, dir);
    case kPlay:
      return devsim::play(s, dir, Args(args.begin() + 4, args.end()));
    case kNone:
      break;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argv + 1, argv + argc);
  try {
    const fs::path dir = devsim::state_dir();
    devsim::log_call(dir, args);
    return dispatch(args, dir);
  } catch (const std::exception& e) {
    std::cerr << "pymobiledevice3 (devsim): " << e.what() << "\n";
    return 1;
  }
}
