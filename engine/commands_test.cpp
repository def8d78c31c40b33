/*
 * Checks the argument lists of play and set as plain values. The release is passed in, so no row
 * depends on an installed toolkit.
 */
#include "engine/commands.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

using Argv = std::vector<std::string>;

TEST(Commands, PlayGivesItsJitterInTheFormOfTheToolkitsRelease) {
  const Argv play = {"pymobiledevice3", "developer", "dvt", "simulate-location", "play", "r.gpx"};
  const auto with = [&](Argv tail) {
    Argv argv = play;
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  // The rows stand on both sides of the boundary: 11.26.1 still gets the option and 11.27.0 itself
  // takes the bare number. Zero and -5 must add nothing, whatever the release.
  const struct {
    std::optional<Version> toolkit;
    long jitter_ms;
    Argv argv;
  } cases[] = {
      {Version{10, 10, 4}, 250, with({"--timing-randomness-range", "250"})},
      {Version{11, 26, 1}, 250, with({"--timing-randomness-range", "250"})},
      {Version{11, 27, 0}, 250, with({"250"})},
      {Version{11, 45, 0}, 1, with({"1"})},
      {std::nullopt, 250, with({"250"})},
      {Version{10, 0, 0}, 0, play},
      {Version{11, 45, 0}, 0, play},
      {Version{11, 45, 0}, -5, play},
  };
  for (const auto& c : cases)
    EXPECT_EQ(play_argv("r.gpx", c.jitter_ms, c.toolkit), c.argv)
        << (c.toolkit ? (*c.toolkit)[1] : -1) << " " << c.jitter_ms;
}

// A whole number keeps its ".0" and a small one takes exponent form.
TEST(Commands, SetWritesEachCoordinateInItsShortestText) {
  EXPECT_EQ(set_argv(-90, 1e-05),
            (Argv{"pymobiledevice3", "developer", "dvt", "simulate-location", "set", "--", "-90.0",
                  "1e-05"}));
}

}  // namespace
}  // namespace nimbret
