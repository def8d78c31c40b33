/*
 * Turns latitudes and longitudes into unit vectors or spherical trigonometry and back, to measure
 * distances and headings and to place points along great circles. GreatCircle works out its
 * vectors, angle and sine once, so that at() can be called for many points cheaply; between()
 * builds one for a single point. Input is in degrees and is not checked here: in_range() and
 * antipodal() are for callers to ask first.
 */
#include "engine/geo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nimbret {
namespace {

constexpr double kRadians = std::numbers::pi / 180;

struct Vec {
  double x, y, z;
};

// The x axis passes through latitude 0, longitude 0, and the z axis through the north pole.
Vec unit(Point p) {
  const double lat = p.lat * kRadians, lng = p.lng * kRadians;
  return {std::cos(lat) * std::cos(lng), std::cos(lat) * std::sin(lng), std::sin(lat)};
}

// Both angles come from ratios of the components, so v need not have length 1.
Point point(Vec v) {
  const double lat = std::atan2(v.z, std::hypot(v.x, v.y)) / kRadians;
  const double lng = std::atan2(v.y, v.x) / kRadians;
  return {lat, lng};
}

// The angle between the two points seen from the Earth's centre; atan2 of the cross
// and dot products keeps full precision for near and for far points alike.
double angle(Vec a, Vec b) {
  const Vec c = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
  return std::atan2(std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z),
                    a.x * b.x + a.y * b.y + a.z * b.z);
}

}  // namespace

double distance_metres(Point a, Point b) { return angle(unit(a), unit(b)) * kEarthRadiusMetres; }

Point between(Point a, Point b, double f) { return GreatCircle(a, b).at(f); }

GreatCircle::GreatCircle(Point a, Point b) : a_(a), b_(b) {
  const Vec u = unit(a), v = unit(b);
  u_[0] = u.x, u_[1] = u.y, u_[2] = u.z;
  v_[0] = v.x, v_[1] = v.y, v_[2] = v.z;
  angle_ = angle(u, v);
  sin_angle_ = std::sin(angle_);
}

Point GreatCircle::at(double f) const {
  // Two equal points have a sine of 0, which the weights below would divide by.
  if (f <= 0 || angle_ == 0) return a_;
  if (f >= 1) return b_;
  // Spherical linear interpolation: constant speed along the great circle.
  const double wa = std::sin((1 - f) * angle_) / sin_angle_, wb = std::sin(f * angle_) / sin_angle_;
  return point({wa * u_[0] + wb * v_[0], wa * u_[1] + wb * v_[1], wa * u_[2] + wb * v_[2]});
}

double GreatCircle::metres() const { return angle_ * kEarthRadiusMetres; }

Point destination(Point from, double bearing, double metres) {
  const double lat = from.lat * kRadians, lng = from.lng * kRadians;
  const double heading = bearing * kRadians, d = metres / kEarthRadiusMetres;
  const double sin_lat = std::sin(lat) * std::cos(d) + std::cos(lat) * std::sin(d) * std::cos(heading);
  // Rounding can carry the sine a hair past 1 near a pole, where asin would give NaN.
  const double lat2 = std::asin(std::clamp(sin_lat, -1.0, 1.0));
  const double lng2 = lng + std::atan2(std::sin(heading) * std::sin(d) * std::cos(lat),
                                       std::cos(d) - std::sin(lat) * sin_lat);
  // Back into [-180, 180] after crossing the antimeridian.
  const double wrapped = std::remainder(lng2 / kRadians, 360.0);
  return {lat2 / kRadians, wrapped == -180 ? 180 : wrapped};
}

double bearing_degrees(Point a, Point b) {
  const double lat1 = a.lat * kRadians, lat2 = b.lat * kRadians;
  const double dlng = (b.lng - a.lng) * kRadians;
  const double y = std::sin(dlng) * std::cos(lat2);
  const double x = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dlng);
  // Equal points have no direction between them.
  if (x == 0 && y == 0) return 0;
  // atan2 answers from -180 to 180; west comes out as -90 and becomes 270.
  const double degrees = std::fmod(std::atan2(y, x) / kRadians + 360, 360.0);
  return degrees >= 360 ? 0 : degrees;
}

bool antipodal(Point a, Point b) {
  // Opposite points are half the circumference apart, the longest distance there is on the sphere.
  return std::numbers::pi * kEarthRadiusMetres - distance_metres(a, b) < 1.0;
}

bool in_range(Point p) {
  return std::isfinite(p.lat) && std::isfinite(p.lng) && p.lat >= -90 && p.lat <= 90 &&
         p.lng >= -180 && p.lng <= 180;
}

}  // namespace nimbret
