// `developer dvt simulate-location play FILE [--timing-randomness-range MS]
// [--disable-sleep]`, simulated: replays the track points of a GPX file as the
// toolkit does, then holds the last one until signalled.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/devsim/state.h"

namespace devsim {

// Waits up to `seconds` (none: just looks) for one of `stop`, which the caller has
// blocked, and takes it; true when one came.
bool stopped_within(const sigset_t& stop, double seconds);

// Plays with the arguments after "play"; returns the exit status.
// The toolkit's parser on play's arguments: 0 when it takes them, else 2 after its
// usage error (checked before the phone is reached, as the toolkit does).
int check_play_args(const Scenario& s, const std::vector<std::string>& args);

int play(const Scenario& s, const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace devsim
