// The simulator's state directory: the scenario it plays (read afresh at every call)
// and everything it records (the call log, the mount flag, the simulated location,
// the tunnel daemon's pid). Tests set up a scenario there and assert what was run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

// The scenario file is not valid JSON, or one of its keys has the wrong type.
class BadScenario : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One simulated phone; a phone without a name is listed without "DeviceName".
struct Phone {
  std::string udid = "00008110-001A2B3C4D5E6F70";
  std::optional<std::string> name = "Demo iPhone";
  std::string ios = "17.4.1";
  bool trusted = true;
  std::string product_type = "iPhone15,2";
  std::string serial = "F2LDEMO0N1";
  // Developer Mode's switch (phones on iOS 16 and later have one): off, the phone
  // refuses the developer disk image and developer services.
  bool developer_mode = true;
  // Changes to the values its lockdown service answers, merged as a JSON merge patch:
  // {"" or a domain: {key: value, or null to leave the value out}}.
  nlohmann::json lockdown = nlohmann::json::object();
};

// What the simulated toolkit does; every default is the demo's phone behaving well.
struct Scenario {
  std::vector<Phone> phones{Phone{}};
  struct {
    int exit = 0;
    std::optional<std::string> out;  // replaces the JSON listing verbatim
    double delay = 0;                // seconds of sleep before printing
  } list;
  double tunnel_delay = 2.0;  // seconds after the daemon's start until tunnels are up
  struct {
    std::optional<int> exit;  // absent: the real behaviour (mount once, then "already")
    std::optional<std::string> out, err;
  } mount;
  struct {
    bool hold = true;  // "hold" until a signal, or "exit" at once
    int exit = 0;
    std::string output;
    std::uint64_t output_bytes = 0;  // filler after `output`, to overflow a pipe
    double delay = 0;                // seconds before a holding set sets the point
    bool prompt = true;              // a holding set prints the toolkit's prompt line
  } set;
  struct {
    int exit = 0;
    std::string output;
  } clear;
  struct {
    double speedup = 1;       // the file's waits are divided by this
    std::optional<int> exit;  // absent: play; a number: print `output` and exit at once
    std::string output;
  } play;
  // The toolkit's release as `version` prints it. From 10.0.0 developer commands reach
  // a phone on iOS 17.4 or later without the tunnel daemon.
  std::string version = "10.1.0";
  // CPU seconds every run spends busy before its command (the real toolkit's
  // interpreter start-up costs about 0.7 s), to measure what polling costs.
  double run_cpu_seconds = 0;
};

// The state directory: $QORL_DEVSIM_DIR, else a private default. Throws runtime_error.
std::filesystem::path state_dir();

// Appends one line, `args` as a JSON array, to calls.log in one write(). Throws runtime_error.
void log_call(const std::filesystem::path& dir, const std::vector<std::string>& args);

// Reads scenario.json in `dir` (defaults when absent). Throws BadScenario.
Scenario load_scenario(const std::filesystem::path& dir);

// Replaces `path` with `text` so that readers see the old or the new file, never a
// part. Throws runtime_error.
void write_file(const std::filesystem::path& path, std::string_view text);

// Removes `path`; a file that is already gone is fine. Throws runtime_error.
void remove_file(const std::filesystem::path& path);

// Writes all of `data` to `fd`. Throws runtime_error.
void write_all(int fd, std::string_view data);

// One line on standard error as the toolkit's logging writes it: local date and
// time, host name, the logger's name with our pid, the level, the message.
void log_line(std::string_view logger, std::string_view level, std::string_view message);

// Whether the phone's system has a Developer Mode at all (iOS 16 and later).
bool has_developer_mode(const Phone& phone);

// Whether the scenario's toolkit release takes play's jitter as a second argument
// ("play FILE MS", from 11.27.0) rather than the option "--timing-randomness-range MS".
bool play_jitter_is_argument(const Scenario& s);

// The toolkit's usage error (exit status 2): its usage line for `command` (the words
// after "pymobiledevice3") and `error` in its error box.
int usage_error(std::string_view command, std::string_view usage_args, std::string_view error);

}  // namespace devsim
