/*
 * Checks the JSON text of answer_location against whole literal bodies, so a renamed key, a
 * changed order or a different number format fails as surely as a wrong value. One test runs a
 * table of held locations without a route through the three states. The other fills in a route,
 * then releases the same object to see the route vanish with the point.
 */
#include "app/service/location_api.h"

#include <gtest/gtest.h>

namespace qorl {
namespace {

using State = nimbret::HeldLocation::State;

TEST(LocationAnswer, EachStateInItsKeyOrder) {
  // 2026-05-04T10:42:07Z and 250 ms: the fraction is dropped.
  const auto since = std::chrono::system_clock::from_time_t(1777891327) +
                     std::chrono::milliseconds(250);
  // Coordinates are doubles, so a latitude of 0 is expected as 0.0. The last case alone sets the
  // final member, why; the others leave it empty and expect null.
  const struct {
    nimbret::HeldLocation held;
    const char* body;
  } cases[] = {
      {{State::none, 0, 0, since, false, {}}, R"({"state":"none","lat":null,"lng":null,"since":null,"route":null,"why":null})"},
      {{State::none, 48.8584, 2.2945, since, false, {}},  // a forgotten point is not shown
       R"({"state":"none","lat":null,"lng":null,"since":null,"route":null,"why":null})"},
      {{State::holding, 48.8584, 2.2945, since, true, {}},
       R"({"state":"holding","lat":48.8584,"lng":2.2945,"since":"2026-05-04T10:42:07Z","route":null,"why":null})"},
      {{State::holding, -33.8688, 151.2093, since, false, {}},
       R"({"state":"holding","lat":-33.8688,"lng":151.2093,"since":"2026-05-04T10:42:07Z","route":null,"why":null})"},
      {{State::ended, 0, -0.5, since, false, {}},
       R"({"state":"ended","lat":0.0,"lng":-0.5,"since":"2026-05-04T10:42:07Z","route":null,"why":null})"},
      {{State::ended, 0, -0.5, since, false, {}, "Connection was terminated abruptly."},
       R"({"state":"ended","lat":0.0,"lng":-0.5,"since":"2026-05-04T10:42:07Z","route":null,)"
       R"("why":"Connection was terminated abruptly."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_location(c.held).dump(), c.body);
}

TEST(LocationAnswer, ARouteComesAfterThePointAndGoesWithIt) {
  // The initializer stops before why, which therefore stays empty and answers null.
  nimbret::HeldLocation held{State::holding, 1.5, 2.5, std::chrono::system_clock::from_time_t(0),
                             true, nimbret::HeldLocation::Route{}};
  held.route->state = nimbret::HeldLocation::Route::State::paused;
  // A quarter has an exact binary form, so it prints as 0.25 with no trailing digits.
  held.route->at.done = 0.25;
  held.route->at.seconds_left = 30;
  held.route->at.lap = 2;
  held.route->metres = 400;
  held.route->seconds = 40;
  held.route->speed = 10;
  held.route->loop = nimbret::Loop::back_and_forth;
  held.route->revision = 7;
  EXPECT_EQ(answer_location(held).dump(),
            R"({"state":"holding","lat":1.5,"lng":2.5,"since":"1970-01-01T00:00:00Z",)"
            R"("route":{"state":"paused","done":0.25,"seconds_left":30.0,"metres":400.0,)"
            R"("seconds":40.0,"speed":10.0,"loop":"back_and_forth","lap":2,"revision":7},"why":null})");
  // Only the state changes: the coordinates and the route are still in held, so the nulls expected
  // below must come from answer_location itself.
  held.state = State::none;  // released: no point, no route
  EXPECT_EQ(answer_location(held).dump(),
            R"({"state":"none","lat":null,"lng":null,"since":null,"route":null,"why":null})");
}

}  // namespace
}  // namespace qorl
