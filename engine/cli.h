// The `nimbret` command line: dispatch, usage text and the doctor command.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nimbret {

// The usage text, ending in a line break (printing it adds one more).
std::string usage_text();

// Runs the command line on the arguments after the program's name and returns the
// exit status. `cmd_app` serves the map page (it lives above the engine).
int run_cli(const std::vector<std::string>& argv, const std::function<int()>& cmd_app);

int cmd_doctor();

// `set <lat> <lng>` (holds until the holder ends or an interrupt) and `clear`.
int cmd_set(const std::string& lat, const std::string& lng);
int cmd_clear();

// `route LAT,LNG LAT,LNG ... [--speed S] [--loop [back|round]]` and
// `play FILE.gpx [--speed S]` (the arguments after the command's name): hold the moving
// point until an interrupt, with a progress line.
int cmd_route(const std::vector<std::string>& args);
int cmd_play(const std::vector<std::string>& args);

// Installs the interrupt handling: SIGINT ends the program with 130 at once, unless
// a command has taken the interrupt over (see InterruptScope).
void install_interrupt_handler();

// While alive, SIGINT only raises a flag instead of ending the program.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  bool interrupted() const;
};

}  // namespace nimbret
