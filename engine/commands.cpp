/*
 * Builds each command as a vector with one element per argument, the tool's name first. Commands
 * that touch the simulated location share one prefix through location_argv; the others are fixed
 * lists. Only play depends on the toolkit's release: its two-argument form looks the version up
 * and passes it to the three-argument form, which works from its parameters alone.
 */
#include "engine/commands.h"

#include "engine/device.h"
#include "engine/text.h"

namespace nimbret {
namespace {

std::vector<std::string> location_argv(std::vector<std::string> rest) {
  std::vector<std::string> argv{PMD, "developer", "dvt", "simulate-location"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

}  // namespace

std::vector<std::string> version_argv() { return {PMD, "version"}; }
std::vector<std::string> list_argv() { return {PMD, "usbmux", "list", "--usb"}; }
std::vector<std::string> mount_argv() { return {PMD, "mounter", "auto-mount"}; }
std::vector<std::string> tunneld_argv() { return {PMD, "remote", "tunneld"}; }
std::vector<std::string> clear_argv() { return location_argv({"clear"}); }
std::vector<std::string> developer_mode_status_argv() { return {PMD, "amfi", "developer-mode-status"}; }
std::vector<std::string> reveal_developer_mode_argv() { return {PMD, "amfi", "reveal-developer-mode"}; }

std::vector<std::string> set_argv(double lat, double lng) {
  return location_argv({"set", "--", shortest_float(lat), shortest_float(lng)});
}

std::vector<std::string> play_argv(const std::string& file, long jitter_ms,
                                   const std::optional<Version>& toolkit) {
  std::vector<std::string> argv = location_argv({"play", file});
  if (jitter_ms <= 0) return argv;
  // Both forms are errors of usage to the other releases' parsers.
  if (toolkit && *toolkit < PLAY_JITTER_ARGUMENT_FROM) argv.push_back("--timing-randomness-range");
  // For 250 ms, release 11.26.1 gets `--timing-randomness-range 250`, while 11.27.0 and an unknown
  // release get just `250`.
  argv.push_back(std::to_string(jitter_ms));
  return argv;
}

std::vector<std::string> play_argv(const std::string& file, long jitter_ms) {
  // The version is asked for only when a jitter will be written, so a plain play does not depend
  // on it.
  const auto text = jitter_ms > 0 ? toolkit_version() : std::nullopt;
  return play_argv(file, jitter_ms, text ? parse_version(*text) : std::nullopt);
}

}  // namespace nimbret
