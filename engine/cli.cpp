/*
 * Runs the command line: run_cli picks a command by its first word, and each command prints its
 * progress and returns the exit status. The route and play commands both read their options with
 * route_options, build a RoutePlan and hand it to play_plan, which starts it and follows it until
 * it ends or the user interrupts. Ctrl+C passes through two shared flags: outside an
 * InterruptScope it ends the process at once, inside one it is only recorded for the waiting loop
 * to find. Bad usage gives status 2, other failures 1.
 */
#include "engine/cli.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include "engine/gpx.h"
#include "engine/route.h"

#include "engine/console.h"
#include "engine/device.h"
#include "engine/location.h"
#include "engine/session.h"
#include "engine/outcome.h"
#include "engine/pair_records.h"
#include "engine/text.h"
#include "engine/toolkit.h"

namespace nimbret {
namespace {

// True while an InterruptScope lives; it tells the handler to record the signal instead of
// exiting.
std::atomic<bool> interrupt_taken{false};
std::atomic<bool> interrupt_seen{false};
// A signal handler may touch only lock-free atomics: one built on a lock could deadlock if the
// signal arrived while the lock was held.
static_assert(std::atomic<bool>::is_always_lock_free);

void on_interrupt(int) {
  if (interrupt_taken) {
    interrupt_seen = true;
  } else {
    // 130 is 128 plus SIGINT's number, 2, the status shells use for an interrupted command. _exit
    // may be called from a signal handler; exit may not, since it runs destructors and flushes
    // stdio.
    _exit(130);  // every console line is flushed as it is written
  }
}

}  // namespace

std::string usage_text() {
  std::string u;
  u.append(BOLD).append("Nimbret").append(RESET).append("\n\n");
  u += "  ./nimbret app             launch the map GUI \u2014 click to teleport (no sudo)\n";
  u += "  ./nimbret doctor          check device\n";
  u += "  ./nimbret set <lat> <lng> teleport from the CLI\n";
  u += "  ./nimbret clear           reset to real location\n";
  u += "  ./nimbret route LAT,LNG LAT,LNG ... [--speed walk|run|cycle|drive|5km/h|1.4m/s]\n";
  u += "                  [--loop [back|round]]   travel along waypoints\n";
  u += "  ./nimbret play FILE.gpx [--speed ...]   replay a GPX track (its own times\n";
  u += "                                          unless a speed is given)\n";
  u += "                  [--join] [--waypoints]  join far-apart tracks; play waypoints\n";
  return u;
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait returns early and looks at the flag
  sigaction(SIGINT, &sa, nullptr);
}

// The old record is cleared before the handler is told to record. In the other order, a Ctrl+C
// between the two lines would be wiped out. Scopes must not be nested: the inner one's end would
// switch recording off for the outer one too.
InterruptScope::InterruptScope() {
  interrupt_seen = false;
  interrupt_taken = true;
}
InterruptScope::~InterruptScope() { interrupt_taken = false; }
bool InterruptScope::interrupted() const { return interrupt_seen; }

namespace {

// After the doctor's own lines: how points will be held.
void holder_line() {
  if (session_usable()) {
    ok("Location session: points are held by one connection per phone");
  } else {
    warn("No location session \u2014 each point starts " + std::string(PMD) + " afresh");
  }
}

// What doctor knows beyond the checked steps, printed after them: the toolkit's
// release, whether this phone needs root, and whether root would see the user's pairing.
void doctor_additions(const std::optional<Device>& device) {
  const auto version = toolkit_version();
  // The version is dereferenced in this branch without a check, so toolkit_builds_tunnels() must
  // be true only when toolkit_version() has a value.
  if (toolkit_builds_tunnels()) {
    ok(std::string(PMD) + " " + *version);
  } else {
    warn(std::string(PMD) + " " + version.value_or("version unknown") +
         " \u2014 10.0 or later teleports iOS 17.4+ phones without root");
    hint(std::string("Upgrade: ") + TOOLKIT_UPGRADE);
  }
  // device is empty when doctor found no phone; the lines that do not depend on one are still
  // printed.
  if (device && !root_needed_for(*device)) ok("Root not needed for this phone (iOS 17.4 or later)");
  if (const auto note = pair_record_note()) {
    warn(note->warning);
    hint(note->hint);
  }
  holder_line();
}

}  // namespace

// Stops at once with 1 when the tool is missing. Without a phone it also returns 1, but only after
// doctor_additions has reported on the toolkit and the pairing.
int cmd_doctor() {
  line(std::string(BOLD) + "Nimbret \u2014 doctor" + std::string(RESET));
  line("");
  if (!has_cli()) {
    bad(std::string(PMD) + " missing");
    return 1;
  }
  ok(std::string(PMD) + " available");
  const auto device = primary_device();
  if (!device) {
    bad("No trusted iPhone over USB");
    hint("Plug in, unlock, tap 'Trust This Computer'.");
    doctor_additions(device);
    return 1;
  }
  ok(device->name + " \u2014 iOS " + device->ios_version);
  line("");
  line("Start the app:  " + std::string(BOLD) + "sudo ./nimbret app" + std::string(RESET));
  doctor_additions(device);
  return 0;
}

int cmd_set(const std::string& lat_text, const std::string& lng_text) {
  // What the user typed is echoed; bytes that are not UTF-8 show as U+FFFD.
  line(std::string(BOLD) + "Teleport \u2192 " + utf8_repair(lat_text) + ", " +
       utf8_repair(lng_text) + std::string(RESET) +
       "  (bringing tunnel up\u2026)");
  double lat = 0, lng = 0;
  // Comparing addresses, not text, tells which of the two numbers is being read, so equal inputs
  // such as "10" and "10" still land in lat and lng. The first one that fails to parse ends the
  // command before the phone is touched.
  for (const auto* text : {&lat_text, &lng_text}) {
    if (!parse_decimal(*text, text == &lat_text ? &lat : &lng)) {
      std::fprintf(stderr, "nimbret: not a number: '%s'\n", utf8_repair(*text).c_str());
      return 1;
    }
  }
  const Outcome outcome = set_location(lat, lng);
  (outcome.ok ? ok : bad)(outcome.message);
  if (!outcome.ok) return 1;
  hint("Open Apple Maps to verify. Location holds until you clear or unplug.");
  // With no holder there is nothing to wait for, and the command returns straight away.
  if (holding()) {
    hint("Press Ctrl+C to stop holding.");
    // The terminal's interrupt reaches the holder too (same process group); here
    // it only ends the wait.
    InterruptScope scope;
    // Waits in steps of a tenth of a second and leaves on Ctrl+C or when the holder ends by
    // itself. Either way the status is 0, since the point was set.
    while (!scope.interrupted() && !wait_holder_end(0.1)) {
    }
  }
  return 0;
}

namespace {

// What `route` and `play` were given besides their points or file.
struct RouteOptions {
  std::vector<std::string> words;  // the points, or the file
  // Left empty when not given: route then goes at walking pace, while play keeps the file's own
  // times.
  std::optional<double> speed;     // metres per second
  Loop loop = Loop::none;
  bool join = false;               // play: join tracks however far apart
  bool waypoints = false;          // play: the file's waypoints, in order
};

bool is_speed_unit(const std::string& word) {
  std::string lower;
  // The cast matters because tolower is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "m/s" || lower == "km/h" || lower == "kmh" || lower == "kph";
}

// Reads the arguments after the command's name; says what is wrong on failure.
Outcome route_options(const std::vector<std::string>& args, bool loops, RouteOptions* o) {
  // One parser serves both commands: loops is true for route, which accepts --loop, and false for
  // play, which accepts --join and --waypoints.
  const bool plays = !loops;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string word = args[i];
    std::optional<std::string> value;
    // Splits "--speed=5km/h" into "--speed" and "5km/h". Only words that start with two dashes are
    // split, so a file named "a=b.gpx" stays whole.
    if (const size_t eq = word.find('='); word.starts_with("--") && eq != std::string::npos) {
      value = word.substr(eq + 1);
      word.resize(eq);
    }
    if (word == "--speed") {
      if (!value) {
        if (i + 1 >= args.size()) return {false, "--speed needs a speed, e.g. --speed 5km/h"};
        value = args[++i];
        // "--speed 1.4 m/s" typed without quotes
        if (i + 1 < args.size() && is_speed_unit(args[i + 1])) *value += " " + args[++i];
      }
      double mps = 0;
      const Outcome speed = parse_speed(*value, &mps);
      if (!speed.ok) return speed;
      // When --speed is repeated, the last one wins.
      o->speed = mps;
    } else if (word == "--loop" && loops) {
      // The value of --loop is optional, so the next word is taken only if it is neither an option
      // nor a point, which has a comma. "--loop round" takes "round"; "--loop 45,6" leaves the
      // point alone and means back and forth. Any other word is taken and refused below.
      if (!value && i + 1 < args.size() && !args[i + 1].starts_with("-") &&
          args[i + 1].find(',') == std::string::npos)
        value = args[++i];
      if (!value || *value == "back" || *value == "back-and-forth") {
        o->loop = Loop::back_and_forth;
      } else if (*value == "round") {
        o->loop = Loop::round;
      } else {
        return {false, "--loop takes back or round, not '" + utf8_repair(*value) + "'"};
      }
    } else if (plays && !value && (word == "--join" || word == "--waypoints")) {
      (word == "--join" ? o->join : o->waypoints) = true;
    } else if (word.starts_with("--")) {
      // Options of the other command end here too, as does "--join=yes", since --join takes no
      // value.
      return {false, "Unknown option: " + utf8_repair(word)};
    } else {
      // A single dash does not make an option, so a southern point such as "-33.8,151.2" is kept
      // as a word.
      o->words.push_back(args[i]);
    }
  }
  return {true, ""};
}

int refuse(const std::string& message) {
  std::fprintf(stderr, "nimbret: %s\n", message.c_str());
  return 1;
}

// done is a fraction: 0.42 prints as " 42%", padded to three places so that the text does not
// shift as it grows. lap counts from zero, so the first lap shows as 1.
std::string progress_text(const HeldLocation::Route& r) {
  char share[16];
  std::snprintf(share, sizeof share, "%3.0f%%", r.at.done * 100);
  std::string text = std::string(share) + " of " + distance_text(r.metres) + ", " +
         duration_text(r.at.seconds_left) + " left";
  if (r.loop != Loop::none) text = "lap " + std::to_string(r.at.lap + 1) + ": " + text;
  return text;
}

// Follows the route until an interrupt, or until its holder ends by itself. One line
// updated in place on a terminal; elsewhere a plain line now and then.
int follow_route() {
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  InterruptScope scope;
  bool arrived = false;
  // Set an hour back so that the first round prints its line without waiting ten seconds.
  auto last_line = std::chrono::steady_clock::now() - std::chrono::hours(1);
  for (;;) {
    // State is read afresh each round, and the checks below use this one copy.
    const HeldLocation held = held_location();
    if (!held.route) return 0;
    const HeldLocation::Route& r = *held.route;
    // Checked before any progress is drawn; a route whose holder has died gives status 1.
    if (r.state == HeldLocation::Route::State::ended) {
      if (terminal) std::fputs("\n", stdout);
      bad("The route ended at " + fixed5(held.lat) + ", " + fixed5(held.lng) +
          ": the device tool stopped (phone unplugged?)");
      return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (terminal) {
      // \r goes back to the start of the line and \x1b[K clears what a longer earlier text left
      // behind. The flush is needed because no newline is written.
      std::printf("\r  %s\x1b[K", progress_text(r).c_str());
      std::fflush(stdout);
    } else if (now - last_line >= std::chrono::seconds(10)) {
      line("  " + progress_text(r));
      last_line = now;
    }
    if (r.state == HeldLocation::Route::State::finished && !arrived) {
      arrived = true;
      if (terminal) std::fputs("\n", stdout);
      ok("Arrived at " + fixed5(held.lat) + ", " + fixed5(held.lng) + " (holding)");
    }
    if (arrived) {
      // After arrival nothing is redrawn. If the holder ends without a Ctrl+C, the next round
      // reads the new state and returns from one of the checks at the top.
      while (!scope.interrupted() && !wait_holder_end(0.1)) {
      }
      if (!scope.interrupted()) continue;  // ended by itself: said above
    } else {
      // The result is not needed, because the next round reads the state anyway. A terminal is
      // refreshed four times a second; elsewhere a look each second is enough for a line every
      // ten.
      wait_holder_end(terminal ? 0.25 : 1);
    }
    if (scope.interrupted()) {
      // Leaves the line being updated in place; on arrival a newline was already written.
      if (terminal && !arrived) std::fputs("\n", stdout);
      release_holder();
      line("  Stopped.");
      return 0;
    }
  }
}

// The plan can be large, so it is moved along rather than copied. Following starts only once
// start_route has succeeded.
int play_plan(RoutePlan plan) {
  const Outcome outcome = start_route(std::move(plan));
  (outcome.ok ? ok : bad)(outcome.message);
  if (!outcome.ok) return 1;
  hint("Open Apple Maps to follow it. Press Ctrl+C to stop.");
  return follow_route();
}

}  // namespace

int cmd_route(const std::vector<std::string>& args) {
  RouteOptions o;
  const Outcome read = route_options(args, true, &o);
  if (!read.ok) return refuse(read.message);
  if (o.words.empty()) {
    bad("Usage: nimbret route LAT,LNG LAT,LNG ... [--speed 5km/h] [--loop [back|round]]");
    return 2;
  }
  RoutePlan plan;
  for (const auto& word : o.words) {
    Point p;
    const Outcome point = parse_point(word, &p);
    if (!point.ok) return refuse(utf8_repair(point.message));
    plan.waypoints.push_back(p);
  }
  // Speeds are held in metres per second; dividing km/h by 3.6 turns 18 into 5.
  plan.speed = o.speed.value_or(kWalkKmh / 3.6);
  plan.loop = o.loop;
  // Planning fills plan.lap and may refuse the route, all before the phone is involved. A single
  // point is also left for plan_track to judge.
  const Outcome planned = plan_track(plan.waypoints, plan.speed, plan.loop, &plan.lap);
  if (!planned.ok) return refuse(planned.message);
  line(std::string(BOLD) + "Route \u2192 " + std::to_string(plan.waypoints.size()) +
       " points, " + distance_text(track_metres(plan.lap)) + std::string(RESET) +
       "  (bringing tunnel up\u2026)");
  return play_plan(std::move(plan));
}

int cmd_play(const std::vector<std::string>& args) {
  RouteOptions o;
  const Outcome read = route_options(args, false, &o);
  if (!read.ok) return refuse(read.message);
  // Exactly one file is accepted; neither none nor two will do.
  if (o.words.size() != 1) {
    bad("Usage: nimbret play FILE.gpx [--speed 5km/h] [--join] [--waypoints]");
    return 2;
  }
  GpxFile file;
  const Outcome loaded = read_gpx_file(o.words[0], &file);
  if (!loaded.ok) return refuse(utf8_repair(o.words[0]) + ": " + utf8_repair(loaded.message));
  GpxPlan chosen;
  const Outcome planned = plan_gpx(file, {o.speed, o.join, o.waypoints}, &chosen);
  if (!planned.ok) return refuse(utf8_repair(o.words[0]) + ": " + planned.message);
  RoutePlan plan;
  // points and track are moved out of chosen, so the line below reads them from plan. notes is not
  // moved and can still be printed afterwards.
  plan.waypoints = std::move(chosen.points);
  plan.lap = std::move(chosen.track);
  // 0 when no speed was given; plan_gpx has already received the same option for the track it
  // made.
  plan.speed = o.speed.value_or(0);
  line(std::string(BOLD) + "Play \u2192 " + utf8_repair(o.words[0]) + ", " +
       std::to_string(plan.waypoints.size()) + " points, " + distance_text(track_metres(plan.lap)) +
       std::string(RESET) + "  (bringing tunnel up\u2026)");
  for (const std::string& note : chosen.notes) hint(note);
  return play_plan(std::move(plan));
}

int cmd_clear() {
  const Outcome outcome = clear_location();
  (outcome.ok ? ok : bad)(outcome.message);
  return outcome.ok ? 0 : 1;
}

int run_cli(const std::vector<std::string>& argv, const std::function<int()>& cmd_app) {
  if (argv.empty() || argv[0] == "-h" || argv[0] == "--help" || argv[0] == "help") {
    line(usage_text());
    return 0;
  }
  // Installed before any command runs, so that Ctrl+C follows the two-flag rule in all of them;
  // help returns earlier and does not need it.
  install_interrupt_handler();
  const std::string& word = argv[0];
  if (word == "app") return cmd_app();
  if (word == "doctor") return cmd_doctor();
  if (word == "set") {
    // The command's own name counts as one of the three.
    if (argv.size() != 3) {
      bad("Usage: nimbret set <lat> <lng>");
      return 2;
    }
    return cmd_set(argv[1], argv[2]);
  }
  if (word == "clear") return cmd_clear();
  if (word == "route" || word == "play") {
    // Drops the command's name, so route_options sees only its arguments; the list may be empty.
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    return word == "route" ? cmd_route(rest) : cmd_play(rest);
  }
  bad("Unknown command: " + utf8_repair(word));
  line(usage_text());
  return 2;
}

}  // namespace nimbret
