/*
 * Checks the sphere geometry against tables of known answers and against itself: distances, points
 * part of the way, destinations, headings, and the two tests that guard input. Each table row
 * carries a name or its values into the failure message. The cases lean on places where the
 * formulas could break, such as the poles, the antimeridian, equal points and very short steps.
 */
#include "engine/geo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace nimbret {
namespace {

// One degree of a great circle, about 111,195 m on this radius.
constexpr double kDegree = kEarthRadiusMetres * std::numbers::pi / 180;

// Each distance is measured both ways round, since swapping the ends must not change it.
TEST(GeoTest, DistancesMatchTheSphere) {
  struct Case {
    const char* what;
    Point a, b;
    double metres;
  };
  // References from the haversine formula on the same sphere (computed apart).
  const Case cases[] = {
      {"one degree along a meridian", {0, 0}, {1, 0}, kDegree},
      {"one degree along the equator", {0, 10}, {0, 11}, kDegree},
      {"a quarter of the equator", {0, 0}, {0, 90}, 90 * kDegree},
      {"across the antimeridian", {0, 179.5}, {0, -179.5}, kDegree},
      {"pole to pole", {90, 0}, {-90, 45}, 180 * kDegree},
      {"Paris to London", {48.8566, 2.3522}, {51.5074, -0.1278}, 343556.53488},
      {"New York to London", {40.7128, -74.0060}, {51.5074, -0.1278}, 5570229.87366},
      {"Sydney to Auckland", {-33.8688, 151.2093}, {-36.8485, 174.7633}, 2155901.30383},
      {"the same point", {48.8566, 2.3522}, {48.8566, 2.3522}, 0},
      {"a centimetre", {0, 0}, {0, 0.01 / kDegree}, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A micrometre plus a billionth of the length: for New York to London that allows about 5.6
    // mm.
    EXPECT_NEAR(distance_metres(c.a, c.b), c.metres, 1e-6 + c.metres * 1e-9);
    EXPECT_NEAR(distance_metres(c.b, c.a), c.metres, 1e-6 + c.metres * 1e-9);
  }
}

// The distances to both ends are checked for each share. Together they show that the point lies on
// the shorter arc and divides it in the right proportion.
TEST(GeoTest, BetweenMovesEvenlyAlongTheGreatCircle) {
  struct Case {
    const char* what;
    Point a, b;
  };
  const Case cases[] = {
      {"along the equator", {0, 0}, {0, 90}},
      {"across the antimeridian", {10, 170}, {-5, -175}},
      {"over the pole", {80, 0}, {80, 180}},
      {"Paris to London", {48.8566, 2.3522}, {51.5074, -0.1278}},
      {"a few metres", {48.8566, 2.3522}, {48.85662, 2.35223}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double whole = distance_metres(c.a, c.b);
    for (double f : {0.0, 0.1, 0.25, 0.5, 0.9, 1.0}) {
      SCOPED_TRACE(f);
      const Point p = between(c.a, c.b, f);
      EXPECT_TRUE(in_range(p));
      EXPECT_NEAR(distance_metres(c.a, p), f * whole, 1e-6 * whole + 1e-6);
      EXPECT_NEAR(distance_metres(p, c.b), (1 - f) * whole, 1e-6 * whole + 1e-6);
    }
  }
  // The midpoint lies on the 180th meridian, which may be written as 180 or -180, hence the
  // absolute value.
  const Point mid = between({0, 170}, {0, -170}, 0.5);
  EXPECT_NEAR(std::abs(mid.lng), 180, 1e-9);
  // At the pole any longitude names the same place, so the latitude alone is compared.
  const Point top = between({80, 0}, {80, 180}, 0.5);
  EXPECT_NEAR(top.lat, 90, 1e-9);
}

TEST(GeoTest, DestinationGoesTheDistanceOnTheHeading) {
  struct Case {
    const char* what;
    Point from;
    double bearing, metres;
    Point to;  // the expected point (from the reverse formulas, computed apart)
  };
  // Over the pole, the degree is spent as half a degree up to 90 and half down the far side, which
  // ends at 89.5 on longitude 180. The heading -90 must act as 270.
  const Case cases[] = {
      {"a degree north", {0, 0}, 0, kDegree, {1, 0}},
      {"a degree east on the equator", {0, 10}, 90, kDegree, {0, 11}},
      {"a degree south", {10, 5}, 180, kDegree, {9, 5}},
      {"a degree west, any heading written", {0, 10}, -90, kDegree, {0, 9}},
      {"over the north pole", {89.5, 0}, 0, kDegree, {89.5, 180}},
      {"across the antimeridian", {0, 179.5}, 90, kDegree, {0, -179.5}},
      {"nowhere", {48.8566, 2.3522}, 37, 0, {48.8566, 2.3522}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Point to = destination(c.from, c.bearing, c.metres);
    EXPECT_NEAR(to.lat, c.to.lat, 1e-9);
    EXPECT_NEAR(to.lng, c.to.lng, 1e-9);
    EXPECT_NEAR(distance_metres(c.from, to), c.metres, 1e-6);
  }
  // Short steps on any heading: the distance and the heading come back.
  for (double bearing = 0; bearing < 360; bearing += 22.5) {
    // A step of 1.4 m is so short that rounding in the points turns its heading noticeably, so the
    // heading has a looser bound than the distance.
    const Point from{51.5, -0.12};
    const Point to = destination(from, bearing, 1.4);
    EXPECT_NEAR(distance_metres(from, to), 1.4, 1e-6) << bearing;
    EXPECT_NEAR(bearing_degrees(from, to), bearing, 1e-3) << bearing;
  }
  EXPECT_EQ(bearing_degrees({1, 2}, {1, 2}), 0);
}

TEST(GeoTest, AntipodesAndRanges) {
  // The opposite point has the latitude's sign turned and the longitude moved by 180: 20 becomes
  // -160.
  EXPECT_TRUE(antipodal({10, 20}, {-10, -160}));
  EXPECT_TRUE(antipodal({90, 0}, {-90, 0}));
  EXPECT_FALSE(antipodal({10, 20}, {-10, -159.99}));  // about a kilometre short
  EXPECT_FALSE(antipodal({0, 0}, {0, 0}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Point p;
    bool ok;
  };
  // The limits themselves are in range; the first step past them, NaN and infinity are not.
  const Case cases[] = {{{0, 0}, true},        {{90, 180}, true},    {{-90, -180}, true},
                        {{90.0001, 0}, false}, {{0, -180.5}, false}, {{nan, 0}, false},
                        {{0, inf}, false}};
  for (const Case& c : cases) EXPECT_EQ(in_range(c.p), c.ok) << c.p.lat << ", " << c.p.lng;
}

}  // namespace
}  // namespace nimbret
