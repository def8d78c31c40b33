// Every command line the engine gives the device toolkit, in one place: the engine
// builds them here and the contract tests hand the same ones to the real toolkit's
// parser, so that what we run and what we check cannot drift apart.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/toolkit.h"

namespace nimbret {

// The release whose `play` takes its jitter as a second argument ("play FILE MS");
// older releases take the option "--timing-randomness-range MS".
inline constexpr Version PLAY_JITTER_ARGUMENT_FROM = {11, 27, 0};

std::vector<std::string> version_argv();        // `version`
std::vector<std::string> list_argv();           // `usbmux list --usb`
std::vector<std::string> mount_argv();          // `mounter auto-mount`
std::vector<std::string> tunneld_argv();        // `remote tunneld`
std::vector<std::string> clear_argv();          // `developer dvt simulate-location clear`
std::vector<std::string> developer_mode_status_argv();  // `amfi developer-mode-status`
std::vector<std::string> reveal_developer_mode_argv();  // `amfi reveal-developer-mode`

// `developer dvt simulate-location set -- LAT LNG`, each coordinate in the shortest
// text that reads back as the same number ("--" keeps a negative one from reading
// as an option).
std::vector<std::string> set_argv(double lat, double lng);

// `developer dvt simulate-location play FILE`, with the jitter (when above 0) in the
// form the given toolkit release takes; a release that is not known counts as the
// newest.
std::vector<std::string> play_argv(const std::string& file, long jitter_ms,
                                   const std::optional<Version>& toolkit);

// The same, for the toolkit on PATH (its version, read once).
std::vector<std::string> play_argv(const std::string& file, long jitter_ms);

}  // namespace nimbret
