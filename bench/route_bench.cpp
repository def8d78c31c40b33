// Routes: planning a track and writing its GPX (what every route start costs), and
// reading a large GPX file (what `nimbret play` costs before anything moves).
#include <benchmark/benchmark.h>

#include <numbers>
#include <string>

#include "engine/gpx.h"
#include "engine/route.h"

namespace {

constexpr double kKmh = 1 / 3.6;

// 100 km due north at walking pace: the budget of points is used in full.
void BM_GpxFor100kmWalk(benchmark::State& state) {
  const double degrees = 100000 / (nimbret::kEarthRadiusMetres * std::numbers::pi / 180);
  const std::vector<nimbret::Point> waypoints = {{45.0, 6.0}, {45.0 + degrees, 6.0}};
  size_t bytes = 0, points = 0;
  for (auto _ : state) {
    nimbret::Track track;
    if (!nimbret::plan_track(waypoints, 5 * kKmh, nimbret::Loop::none, &track).ok) {
      state.SkipWithError("the route was refused");
      break;
    }
    const std::string gpx = nimbret::gpx_text(track, 1717243200);
    bytes = gpx.size();
    points = track.points.size();
    benchmark::DoNotOptimize(gpx.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_GpxFor100kmWalk)->Unit(benchmark::kMillisecond);

// A recorded 10,000-point track with times, parsed from text.
void BM_Parse10kPointGpx(benchmark::State& state) {
  nimbret::Track track;
  std::vector<nimbret::Point> waypoints;
  for (int i = 0; i < 10000; ++i) waypoints.push_back({48.0 + i * 1e-4, 2.0 + (i % 7) * 1e-5});
  nimbret::plan_track(waypoints, 1000 * kKmh, nimbret::Loop::none, &track);
  const std::string text = nimbret::gpx_text(track, 1717243200);
  for (auto _ : state) {
    std::vector<nimbret::GpxPoint> points;
    if (!nimbret::parse_gpx(text, &points).ok || points.size() != 10000) {
      state.SkipWithError("the file was refused");
      break;
    }
    benchmark::DoNotOptimize(points.data());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Parse10kPointGpx)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
