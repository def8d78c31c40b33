/*
 * Passes held locations in each state to answer_location and compares the dumped JSON as text, so
 * key order, nulls and the spelling of numbers count as well as the values.
 */
#include "app/location_api.h"

#include <gtest/gtest.h>

namespace qorl {
namespace {

using State = nimbret::HeldLocation::State;

TEST(LocationAnswer, EachStateInItsKeyOrder) {
  // 2026-05-04T10:42:07Z and 250 ms: the fraction is dropped.
  const auto since = std::chrono::system_clock::from_time_t(1777891327) +
                     std::chrono::milliseconds(250);
  // The two holding rows differ in the last field too, yet their bodies have the same keys: that
  // field does not show in the answer. The ended row pins that a zero latitude is written 0.0, not
  // 0.
  const struct {
    nimbret::HeldLocation held;
    const char* body;
  } cases[] = {
      {{State::none, 0, 0, since, false}, R"({"state":"none","lat":null,"lng":null,"since":null})"},
      {{State::none, 48.8584, 2.2945, since, false},  // a forgotten point is not shown
       R"({"state":"none","lat":null,"lng":null,"since":null})"},
      {{State::holding, 48.8584, 2.2945, since, true},
       R"({"state":"holding","lat":48.8584,"lng":2.2945,"since":"2026-05-04T10:42:07Z"})"},
      {{State::holding, -33.8688, 151.2093, since, false},
       R"({"state":"holding","lat":-33.8688,"lng":151.2093,"since":"2026-05-04T10:42:07Z"})"},
      {{State::ended, 0, -0.5, since, false},
       R"({"state":"ended","lat":0.0,"lng":-0.5,"since":"2026-05-04T10:42:07Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_location(c.held).dump(), c.body);
}

}  // namespace
}  // namespace qorl
