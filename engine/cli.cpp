#include "engine/cli.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "engine/console.h"
#include "engine/device.h"
#include "engine/location.h"
#include "engine/outcome.h"
#include "engine/text.h"
#include "engine/toolkit.h"

namespace nimbret {
namespace {

std::atomic<bool> interrupt_taken{false};
std::atomic<bool> interrupt_seen{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_interrupt(int) {
  if (interrupt_taken) {
    interrupt_seen = true;
  } else {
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
  return u;
}

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait returns early and looks at the flag
  sigaction(SIGINT, &sa, nullptr);
}

InterruptScope::InterruptScope() {
  interrupt_seen = false;
  interrupt_taken = true;
}
InterruptScope::~InterruptScope() { interrupt_taken = false; }
bool InterruptScope::interrupted() const { return interrupt_seen; }

int cmd_doctor() {
  line(std::string(BOLD) + "Nimbret \u2014 doctor" + std::string(RESET));
  line("");
  if (!has_cli()) {
    bad(std::string(PMD) + " missing");
    return 1;
  }
  ok(std::string(PMD) + " available");
  const auto version = toolkit_version();
  if (toolkit_builds_tunnels()) {
    ok(std::string(PMD) + " " + *version);
  } else {
    warn(std::string(PMD) + " " + version.value_or("version unknown") +
         " \u2014 10.0 or later teleports iOS 17.4+ phones without root");
    hint(std::string("Upgrade: ") + TOOLKIT_UPGRADE);
  }
  const auto device = primary_device();
  if (!device) {
    bad("No trusted iPhone over USB");
    hint("Plug in, unlock, tap 'Trust This Computer'.");
    return 1;
  }
  ok(device->name + " \u2014 iOS " + device->ios_version);
  if (!root_needed_for(*device)) ok("Root not needed for this phone (iOS 17.4 or later)");
  line("");
  line("Start the app:  " + std::string(BOLD) + "sudo ./nimbret app" + std::string(RESET));
  return 0;
}

int cmd_set(const std::string& lat_text, const std::string& lng_text) {
  // What the user typed is echoed; bytes that are not UTF-8 show as U+FFFD.
  line(std::string(BOLD) + "Teleport \u2192 " + utf8_repair(lat_text) + ", " +
       utf8_repair(lng_text) + std::string(RESET) +
       "  (bringing tunnel up\u2026)");
  double lat = 0, lng = 0;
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
  if (holding()) {
    hint("Press Ctrl+C to stop holding.");
    // The terminal's interrupt reaches the holder too (same process group); here
    // it only ends the wait.
    InterruptScope scope;
    while (!scope.interrupted() && !wait_holder_end(0.1)) {
    }
  }
  return 0;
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
  install_interrupt_handler();
  const std::string& word = argv[0];
  if (word == "app") return cmd_app();
  if (word == "doctor") return cmd_doctor();
  if (word == "set") {
    if (argv.size() != 3) {
      bad("Usage: nimbret set <lat> <lng>");
      return 2;
    }
    return cmd_set(argv[1], argv[2]);
  }
  if (word == "clear") return cmd_clear();
  bad("Unknown command: " + utf8_repair(word));
  line(usage_text());
  return 2;
}

}  // namespace nimbret
