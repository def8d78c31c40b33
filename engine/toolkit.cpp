/*
 * Asks the toolkit's command line for its version, reads that text as three numbers and weighs
 * them, with a phone's iOS version, to choose between the root daemon and a tunnel built by the
 * command itself. Whatever cannot be read counts as old, so doubt leads to the daemon. The
 * environment for developer commands follows from root alone, not from the phone or the version.
 */
#include "engine/toolkit.h"

#include <mutex>

#include "engine/commands.h"
#include "engine/process.h"
#include "engine/spawner.h"
#include "engine/text.h"

extern char** environ;

namespace nimbret {
namespace {

// Versions compare part by part from the left, as std::array does: {9, 30, 0} is below {10, 0, 0},
// and {10, 0, 0} itself passes.
constexpr Version kTunnelsFrom = {10, 0, 0};
constexpr Version kNoRootFrom = {17, 4, 0};

// Folds a missing command line, a failed start, a non-zero exit and blank output into one absent
// result.
std::optional<std::string> read_toolkit_version(Spawner& spawner) {
  if (!has_cli()) return std::nullopt;
  SpawnOptions options;
  options.in = Stream::discard;
  options.out = Stream::capture;
  options.err = Stream::discard;
  options.capture_limit = 4096;
  try {
    Child tool = spawner.start(version_argv(), options);
    if (tool.wait() != 0) return std::nullopt;
    const std::string text = trim(utf8_repair(tool.out()));
    if (text.empty()) return std::nullopt;
    return first_chars(text, 40);
  } catch (const SpawnError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '"' || text.front() == '\''))
    text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  Version v = {0, 0, 0};
  for (size_t part = 0; part < v.size(); ++part) {
    long value = 0;
    size_t digits = 0;
    // Nine digits at most keep a part within 999999999, which fits an int; a tenth digit is no
    // dot, so parsing ends there.
    while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 9) {
      value = value * 10 + (text.front() - '0');
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0) break;
    v[part] = static_cast<int>(value);
    // A dot is taken only when a digit follows: "17." stays {17, 0, 0}, and "10.0.0rc1" stops at
    // the r.
    if (text.size() < 2 || text.front() != '.' || text[1] < '0' || text[1] > '9') break;
    text.remove_prefix(1);
  }
  return v;
}

std::optional<std::string> ToolkitVersion::get() {
  // An absent version is kept too, so a toolkit that failed to answer is not run again by this
  // object.
  std::call_once(once_, [this] { version_ = read_toolkit_version(spawner_); });
  return version_;
}

bool toolkit_builds_tunnels() {
  const auto text = toolkit_version();
  const auto version = text ? parse_version(*text) : std::nullopt;
  return version && *version >= kTunnelsFrom;
}

bool root_needed_for(const Device& phone) {
  const auto ios = parse_version(phone.ios_version);
  // The phone is checked first: for iOS 17.3 or an unreadable version the toolkit is not asked at
  // all.
  return !(ios && *ios >= kNoRootFrom && toolkit_builds_tunnels());
}

Access access_for(const Device& phone) {
  // Root goes through the daemon even for a phone that could do without it.
  return !is_root() && !root_needed_for(phone) ? Access::in_process : Access::tunnel_daemon;
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra,
                                          const std::vector<std::string>& without) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    // The name keeps its "=", so an extra "AB=1" does not replace our own "A=".
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || std::string_view(x).starts_with(name);
    for (const auto& x : without) replaced = replaced || name == x + "=";
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> developer_environment() {
  if (is_root()) {
    return environment_with({"PYTHONUNBUFFERED=1", "PYMOBILEDEVICE3_PREFER_TUNNELD=1",
                             "PYMOBILEDEVICE3_DEFAULT_FALLBACK=tunneld"},
                            {"PYMOBILEDEVICE3_USERSPACE", "PYMOBILEDEVICE3_NATIVE"});
  }
  return environment_with({"PYTHONUNBUFFERED=1", "PYMOBILEDEVICE3_DEFAULT_FALLBACK=userspace"},
                          {"PYMOBILEDEVICE3_PREFER_TUNNELD", "PYMOBILEDEVICE3_TUNNEL"});
}

std::string failure_words(const std::string& out, const std::string& err) {
  // Trimmed before the cut, so trailing newlines do not use up the 200 characters.
  return last_chars(trim(err.empty() ? out : err), 200);
}

}  // namespace nimbret
