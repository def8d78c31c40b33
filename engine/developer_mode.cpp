#include "engine/developer_mode.h"

#include <signal.h>

#include "engine/commands.h"
#include "engine/process.h"
#include "engine/spawner.h"
#include "engine/text.h"
#include "engine/toolkit.h"

namespace nimbret {
namespace {

// A lockdown question answers in a second or two; a tool that hangs must not hold
// up the warm-up behind it.
constexpr double AMFI_SECONDS = 60;

struct Run {
  int status = -1;
  std::string out, err;
};

// Lockdown over USB is all these commands need: a tunnel the user's shell may name
// (PYMOBILEDEVICE3_TUNNEL) would only take them the long way.
Run run_amfi(Spawner& spawner, const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.in = Stream::discard;
  options.out = Stream::capture;
  options.err = Stream::capture;
  options.env = environment_with({}, {"PYMOBILEDEVICE3_TUNNEL"});
  Child tool = spawner.start(argv, options);
  Run r;
  if (!tool.wait_for(AMFI_SECONDS)) {
    tool.signal(SIGKILL);
    tool.wait();
    r.err = "the device tool did not answer within " + std::to_string(int(AMFI_SECONDS)) + " s";
    return r;
  }
  r.status = tool.wait();
  r.out = utf8_repair(tool.out());
  r.err = utf8_repair(tool.err());
  return r;
}

}  // namespace

DeveloperModeReading parse_developer_mode(int status, const std::string& out, const std::string& err) {
  if (status == 0) {
    const std::string answer = trim(out);
    if (answer == "true") return {DeveloperMode::on, ""};
    if (answer == "false") return {DeveloperMode::off, ""};
  }
  return {DeveloperMode::unknown, failure_words(out, err)};
}

DeveloperModeReading read_developer_mode(Spawner& spawner) {
  const Run r = run_amfi(spawner, developer_mode_status_argv());
  return parse_developer_mode(r.status, r.out, r.err);
}

Outcome reveal_developer_mode(Spawner& spawner) {
  const Run r = run_amfi(spawner, reveal_developer_mode_argv());
  if (r.status == 0) return {true, DEVELOPER_MODE_REVEALED};
  return {false, failure_words(r.out, r.err)};
}

}  // namespace nimbret
