// Points on the Earth and the great circles between them, on a sphere of the
// Earth's mean radius: close enough for walking and driving routes (within about
// 0.5 % of the ellipsoid), and the same model the page draws with.
#pragma once

namespace nimbret {

// Latitude and longitude in decimal degrees.
struct Point {
  double lat = 0;
  double lng = 0;
};

// The Earth's mean radius in metres.
inline constexpr double kEarthRadiusMetres = 6371008.8;

// Great-circle distance in metres.
double distance_metres(Point a, Point b);

// The point a share `f` (0..1) of the way from `a` to `b` along their great circle;
// longitude in [-180, 180]. Meaningless for antipodal points (see antipodal()).
Point between(Point a, Point b, double f);

// The great circle from one point to another, for many points along it.
class GreatCircle {
 public:
  GreatCircle(Point a, Point b);
  // As between(a, b, f).
  Point at(double f) const;
  // The distance from a to b in metres.
  double metres() const;

 private:
  Point a_, b_;
  double u_[3], v_[3];  // the end points as unit vectors
  double angle_, sin_angle_;
};

// The point `metres` from `from` along the great circle that leaves it heading
// `bearing` degrees (clockwise from north); longitude in [-180, 180].
Point destination(Point from, double bearing, double metres);

// The heading in degrees [0, 360) at `a` of the great circle to `b` (0 for one point).
double bearing_degrees(Point a, Point b);

// True when no single great circle joins the two points (they lie opposite each other,
// within a metre).
bool antipodal(Point a, Point b);

// True for a finite latitude in [-90, 90] and a finite longitude in [-180, 180].
bool in_range(Point p);

}  // namespace nimbret
