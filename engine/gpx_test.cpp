/*
 * Drives the GPX code from both ends: tracks are planned, written as text and parsed back, and
 * small hand-built documents are parsed and then planned for playing. Most tests loop over a table
 * of cases, with SCOPED_TRACE naming the case that failed. Refusals are checked by their message
 * as well as by the failed outcome, so rewording a message or moving the line it names breaks a
 * test here. Expected distances come from distance_metres, so these tests check its use in
 * planning rather than its own accuracy. Real files appear in a single test, inside a temporary
 * directory.
 */
#include "engine/gpx.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/test_support.h"

namespace nimbret {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Multiplying by this turns km/h into the metres per second the planner takes: 18 km/h becomes 5
// m/s.
constexpr double kKmh = 1 / 3.6;

// A GPX 1.1 document around `body` (the content of <gpx>).
std::string gpx(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"t\" "
         "xmlns=\"http://www.topografix.com/GPX/1/1\">\n" +
         body + "\n</gpx>\n";
}

std::string one_point_with_time(const std::string& time) {
  return gpx("<trk><trkseg><trkpt lat=\"1\" lon=\"2\"><time>" + time +
             "</time></trkpt></trkseg></trk>");
}

// Plans, writes and reads back a track, then compares it point by point with the planned one. The
// third case crosses from longitude 179.99 to -179.98, where a plain difference of longitudes
// would be almost a full turn instead of 0.03 degrees.
TEST(GpxTest, TheWrittenTrackReadsBackAtTheSpeed) {
  struct Case {
    const char* what;
    std::vector<Point> waypoints;
    double kmh;
  };
  const Case cases[] = {
      {"a walk", {{48.8584, 2.2945}, {48.8606, 2.3376}, {48.8530, 2.3499}}, 5},
      {"a drive", {{-33.8688, 151.2093}, {-33.7, 151.0}, {-34.0, 150.8}}, 50},
      {"a bike ride over the antimeridian", {{-16.5, 179.99}, {-16.6, -179.98}}, 18},
  };
  // A quarter second is exact in binary and needs the written milliseconds, so a writer that
  // dropped fractions would miss by 0.25 s.
  const double start = 1717243200.25;  // 2024-06-01T12:00:00.250Z
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Track track;
    ASSERT_TRUE(plan_track(c.waypoints, c.kmh * kKmh, Loop::none, &track).ok);
    const std::string text = gpx_text(track, start);
    std::vector<GpxPoint> read;
    const Outcome o = parse_gpx(text, &read);
    ASSERT_TRUE(o.ok) << o.message;
    ASSERT_EQ(read.size(), track.points.size());
    // Times are written to the millisecond, so rounding may move one by half of that, 0.0005 s.
    EXPECT_NEAR(*read.front().time, start, 5e-4);
    for (size_t i = 0; i < read.size(); ++i) {
      // Seven decimals round a coordinate by at most 0.00000005 degrees, about 0.56 cm. With both
      // axes off by that much at the equator the point moves about 0.79 cm, still under this
      // centimetre.
      ASSERT_NEAR(distance_metres(read[i].at, track.points[i].at), 0, 0.01) << i;
      ASSERT_NEAR(*read[i].time - start, track.points[i].seconds, 5e-4) << i;
    }
    // The file itself, step by step: the distance over the time is the speed.
    for (size_t i = 1; i < read.size(); ++i) {
      // Both values come from what was read back, so rounding in positions and times counts here
      // too; the 1% tolerance leaves room for it. Two equal times would divide by zero and fail
      // the check.
      const double dx = distance_metres(read[i - 1].at, read[i].at),
                   dt = *read[i].time - *read[i - 1].time;
      ASSERT_NEAR(dx / dt, c.kmh * kKmh, c.kmh * kKmh * 0.01) << "step " << i;
    }
  }
}

// The cases sit where date arithmetic tends to slip: a leap day in a century year, the last
// millisecond of a year, a track running into the next day, and a start before 1970, where -1 must
// give 23:59:59 of the previous day. An offset of 0.0004 s is under half a millisecond and is
// written as .000.
TEST(GpxTest, WritesTimesInUtcWithMilliseconds) {
  struct Case {
    double start, seconds;
    const char* time;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00.000Z"},
      {951782400, 0.5, "2000-02-29T00:00:00.500Z"},
      {4102444799, 0.999, "2099-12-31T23:59:59.999Z"},
      {1717243200.25, 86400, "2024-06-02T12:00:00.250Z"},
      {-1, 0, "1969-12-31T23:59:59.000Z"},
      {1700000000, 0.0004, "2023-11-14T22:13:20.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    Track track;
    // A one-point track made by hand bypasses the planner, so the offset under test reaches the
    // writer unchanged.
    track.points = {{{-33.8688, 151.2093}, c.seconds}};
    const std::string text = gpx_text(track, c.start);
    // Matching the whole element pins the zero padding to seven decimals and the order of lat, lon
    // and time.
    EXPECT_THAT(text, HasSubstr("<trkpt lat=\"-33.8688000\" lon=\"151.2093000\"><time>" +
                                std::string(c.time) + "</time></trkpt>"));
    EXPECT_THAT(text, HasSubstr("<gpx version=\"1.1\""));
    EXPECT_THAT(text, HasSubstr("xmlns=\"http://www.topografix.com/GPX/1/1\""));
  }
}

TEST(GpxTest, ReadsTimesInTheirZones) {
  struct Case {
    const char* text;
    // Zero counts as accepted, which the 1970 case needs. A valid time before 1970 can't be listed
    // in this table, since its negative value would mean a refusal.
    double epoch;  // < 0: refused
  };
  // An offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00, the same instant as 07:00 at
  // -05:00. A time without a zone is taken as UTC. The refused ones include a day that doesn't
  // exist (29 February 2023), hour 24, a point with no digits after it, and an offset without its
  // colon.
  const Case cases[] = {
      {"2024-03-01T12:00:00Z", 1709294400},
      {" 2024-03-01T12:00:00Z\n", 1709294400},
      {"2024-03-01T12:00:00.125Z", 1709294400.125},
      {"2024-03-01T12:00:00", 1709294400},
      {"2024-03-01T14:30:00+02:30", 1709294400},
      {"2024-03-01T07:00:00-05:00", 1709294400},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1970-01-01T00:00:00Z", 0},
      {"2023-02-29T00:00:00Z", -1},
      {"2024-13-01T00:00:00Z", -1},
      {"2024-03-01T24:00:00Z", -1},
      {"2024-03-01 12:00:00Z", -1},
      {"2024-03-01T12:00:00.Z", -1},
      {"2024-03-01T12:00:00+0200", -1},
      {"2024-03-01", -1},
      {"yesterday", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<GpxPoint> points;
    const Outcome o = parse_gpx(one_point_with_time(c.text), &points);
    if (c.epoch >= 0) {
      ASSERT_TRUE(o.ok) << o.message;
      ASSERT_EQ(points.size(), 1u);
      // Doubles near 1.7 billion are about 0.00000024 apart, so this tolerance allows a few
      // rounding steps and no more.
      EXPECT_NEAR(*points[0].time, c.epoch, 1e-6);
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_THAT(o.message, HasSubstr("GPX line 3: unreadable time"));
    }
  }
}

TEST(GpxTest, ReadsEveryTrackAndSegmentInOrder) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<double> lats;  // of the points read, in order
  };
  // Each latitude tells where a point came from. Tracks hold 1 to 4; the waypoint (50), the route
  // (51), the foreign element nested inside a track point (60) and the track in another namespace
  // (70) must not turn up. The last track point gives lon before lat, so attribute order must not
  // matter.
  const std::string body =
      "<wpt lat=\"50\" lon=\"0\"/>"
      "<rte><rtept lat=\"51\" lon=\"0\"/></rte>"
      "<trk><name>a</name><trkseg><trkpt lat=\"1\" lon=\"0\"/><trkpt lat=\"2\" lon=\"0\">"
      "<ele>3</ele><extensions><x:trkpt xmlns:x=\"urn:x\" lat=\"60\" lon=\"0\"/></extensions>"
      "</trkpt></trkseg><trkseg><trkpt lat=\"3\" lon=\"0\"/></trkseg></trk>"
      "<trk><trkseg><trkpt lon=\"0\" lat=\"4\"/></trkseg></trk>"
      "<extensions><trk xmlns=\"urn:other\"><trkseg><trkpt lat=\"70\" "
      "lon=\"0\"/></trkseg></trk></extensions>";
  // The same elements must be recognised under either GPX namespace, under none, and behind a
  // prefix. A bare doctype is accepted; it is entity declarations that get a document refused.
  const Case cases[] = {
      {"GPX 1.1", gpx(body), {1, 2, 3, 4}},
      {"GPX 1.0",
       "<gpx version=\"1.0\" xmlns=\"http://www.topografix.com/GPX/1/0\"><trk><trkseg>"
       "<trkpt lat=\"5\" lon=\"6\"><time>2024-01-01T00:00:00Z</time></trkpt></trkseg></trk></gpx>",
       {5}},
      {"no namespace", "<gpx><trk><trkseg><trkpt lat=\"7\" lon=\"8\"/></trkseg></trk></gpx>", {7}},
      {"a prefix",
       "<g:gpx xmlns:g=\"http://www.topografix.com/GPX/1/1\"><g:trk><g:trkseg>"
       "<g:trkpt lat=\"9\" lon=\"10\"/></g:trkseg></g:trk></g:gpx>",
       {9}},
      {"a byte order mark and a doctype",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE gpx><gpx><trk><trkseg>"
       "<trkpt lat=\"-1.5\" lon=\"-2.5\"/></trkseg></trk></gpx>",
       {-1.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<GpxPoint> points;
    const Outcome o = parse_gpx(c.text, &points);
    ASSERT_TRUE(o.ok) << o.message;
    std::vector<double> lats;
    for (const GpxPoint& p : points) lats.push_back(p.at.lat);
    // Exact comparison works because these latitudes, whole numbers and -1.5, have exact binary
    // forms.
    EXPECT_EQ(lats, c.lats);
  }
}

TEST(GpxTest, RefusesBadFiles) {
  struct Case {
    const char* what;
    std::string text;
    const char* message;
  };
  // Fully expanded, `b` would be just 40 characters, so the refusal has to come from the
  // declaration itself, not from a limit on size.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;\">]>"
      "<gpx><trk><name>&b;</name><trkseg><trkpt lat=\"1\" lon=\"2\"/></trkseg></trk></gpx>";
  // Refusal is expected at the declaration, so the result doesn't depend on whether the named path
  // exists or can be read.
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<gpx><trk><name>&x;</name><trkseg><trkpt lat=\"1\" lon=\"2\"/></trkseg></trk></gpx>";
  const Case cases[] = {
      {"empty", "", "Not valid XML (line 1): no element found"},
      {"not XML", "lat,lng\n1,2\n", "Not valid XML (line 1)"},
      {"cut short", gpx("<trk><trkseg><trkpt lat=\"1\" lon=\"2\">").substr(0, 120),
       "Not valid XML"},
      {"KML", "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document/></kml>",
       "GPX line 1: not a GPX document (its root element is <kml>)"},
      {"no tracks", gpx("<wpt lat=\"1\" lon=\"2\"/><rte><rtept lat=\"1\" lon=\"2\"/></rte>"),
       "GPX file has no tracks"},
      {"a track without points", gpx("<trk><name>x</name><trkseg/></trk>"),
       "GPX file has no track points"},
      {"no lat", gpx("<trk><trkseg><trkpt lon=\"2\"/></trkseg></trk>"),
       "GPX line 3: a track point without a valid lat and lon"},
      {"lat not a number", gpx("<trk><trkseg><trkpt lat=\"north\" lon=\"2\"/></trkseg></trk>"),
       "without a valid lat"},
      {"hexadecimal", gpx("<trk><trkseg><trkpt lat=\"0x1p3\" lon=\"2\"/></trkseg></trk>"),
       "without a valid lat"},
      {"lat out of range", gpx("<trk><trkseg><trkpt lat=\"90.5\" lon=\"2\"/></trkseg></trk>"),
       "GPX line 3: track point out of range: 90.50000, 2.00000"},
      {"lon out of range", gpx("<trk><trkseg>\n<trkpt lat=\"1\" lon=\"-181\"/></trkseg></trk>"),
       "GPX line 4: track point out of range"},
      {"a time that is no time", one_point_with_time("noon"), "unreadable time 'noon'"},
      {"a time too long", one_point_with_time(std::string(100, '1')), "time too long"},
      {"entity expansion", bomb, "entity declarations are not allowed"},
      {"an external entity", external, "entity declarations are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<GpxPoint> points;
    const Outcome o = parse_gpx(c.text, &points);
    EXPECT_FALSE(o.ok);
    EXPECT_THAT(o.message, HasSubstr(c.message));
  }
}

TEST(GpxTest, ReadsFilesUpToTheCap) {
  TempDir dir;
  const std::string good = dir / "walk.gpx";
  testing::write_file(good, gpx("<trk><trkseg><trkpt lat=\"1\" lon=\"2\"/><trkpt lat=\"1.001\" "
                                "lon=\"2\"/></trkseg></trk>"));
  std::vector<GpxPoint> points;
  Outcome o = read_gpx(good, &points);
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(points.size(), 2u);

  // Larger than the cap: refused from its size, before any of it is parsed (a sparse
  // file of 50 MB of zero bytes would otherwise be an XML error).
  const std::string big = dir / "big.gpx";
  // One byte over the cap pins the boundary. The casts give both list elements the same type,
  // which the deduced initializer list needs.
  for (const off_t size : {static_cast<off_t>(kMaxGpxBytes) + 1, static_cast<off_t>(50000000)}) {
    // Writing an empty file first creates it, or clears the previous size, before truncate extends
    // it.
    testing::write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), size), 0);
    o = read_gpx(big, &points);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.message, "GPX file is larger than 20 MB");
  }
  // The cap holds for text in memory too: blanks alone would otherwise be reported as invalid XML.
  EXPECT_EQ(parse_gpx(std::string(kMaxGpxBytes + 1, ' '), &points).message,
            "GPX file is larger than 20 MB");

  o = read_gpx(dir / "missing.gpx", &points);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, "Cannot open " + (dir / "missing.gpx") + ": No such file or directory");
  // POSIX lets a directory be opened for reading, so a failed open can't be relied on to catch
  // this; it has a message of its own.
  o = read_gpx(dir.path().string(), &points);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message, dir.path().string() + " is not a file");
}

TEST(GpxTest, RecordedTimesAreKeptUnlessASpeedIsGiven) {
  const auto point = [](double lat, std::optional<double> time) {
    return GpxPoint{{lat, 0}, time};
  };
  const std::vector<GpxPoint> timed = {point(1, 1000), point(1.001, 1060), point(1.002, 1090)};
  const std::vector<GpxPoint> partly = {point(1, 1000), point(1.001, std::nullopt),
                                        point(1.002, 1090)};
  // The last step back is exactly 1 s. Jitter is held only when shorter than kTimeJitterSeconds,
  // so this is the smallest reversal that is refused.
  const std::vector<GpxPoint> backwards = {point(1, 1000), point(1.001, 1060), point(1.002, 1059)};
  // The points lie on one meridian, so the distance between the ends equals the sum of the two
  // steps. It is about 222 m, which at 18 km/h takes about 44 s instead of the recorded 90.
  const double length = distance_metres({1, 0}, {1.002, 0});
  struct Case {
    const char* what;
    std::vector<GpxPoint> points;
    std::optional<double> kmh;
    double duration;  // < 0: refused
  };
  const Case cases[] = {
      {"times kept", timed, std::nullopt, 90},
      {"a speed replaces them", timed, 18, length / (18 * kKmh)},
      {"some points without a time: filled in at the pace around them", partly, std::nullopt, 90},
      {"times going backwards", backwards, std::nullopt, -1},
      {"times going backwards do not matter at a given speed", backwards, 10, length / (10 * kKmh)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Track track;
    const Outcome o =
        gpx_track(c.points, c.kmh ? std::optional<double>(*c.kmh * kKmh) : std::nullopt, &track);
    if (c.duration < 0) {
      EXPECT_FALSE(o.ok);
      // Messages count points from 1, so index 2 is "Point 3".
      EXPECT_THAT(o.message, HasSubstr("Point 3's time is earlier than the point before it"));
      continue;
    }
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_NEAR(track.duration(), c.duration, 1e-6);
    EXPECT_NEAR(track_metres(track), length, 1e-6);
  }
}

// Points a hundredth of a degree of latitude apart (about 1.1 km), each with its
// time in seconds when given ("-" for none).
std::string points_xml(const char* element, double from, std::vector<const char*> times) {
  std::string xml;
  for (size_t i = 0; i < times.size(); ++i) {
    // std::to_string prints six decimals, enough for these hundredths and for starts such as
    // 0.015.
    xml += "<" + std::string(element) + " lat=\"" + std::to_string(from + 0.01 * i) + "\" lon=\"0\">";
    // Converting to std::string compares the characters; comparing the pointers would not.
    if (std::string(times[i]) != "-")
      xml += "<time>2026-01-01T10:00:" + std::string(times[i]) + "Z</time>";
    xml += "</" + std::string(element) + ">";
  }
  return xml;
}

// One call makes one track with one segment, so joining the results of two calls gives a file with
// two tracks and a gap between them.
std::string track_xml(double from, std::vector<const char*> times) {
  return "<trk><trkseg>" + points_xml("trkpt", from, times) + "</trkseg></trk>";
}

TEST(GpxTest, PlaysWhatTheFileHoldsAndSaysHow) {
  // The equator step serves cases at other latitudes as well, which relies on a hundredth of a
  // degree of latitude measuring the same there within the tolerance below.
  const double step = distance_metres({0, 0}, {0.01, 0});
  const std::string three_untimed = track_xml(0, {"-", "-", "-"});
  // Five points make four steps, so the route lasts 4 * step at 5 km/h, twice as long as the
  // three-point track. The duration therefore shows which of the two was played.
  const std::string route5 = "<rte>" + points_xml("rtept", 1, {"-", "-", "-", "-", "-"}) + "</rte>";
  // Times are the seconds of one minute: "05" is 10:00:05.
  struct Case {
    const char* what;
    std::string body;
    GpxChoice choice;
    // A refusal must equal this text in full, while a note needs only to contain it.
    std::string says;       // in the notes, or in the refusal
    double duration = -1;   // < 0: not checked
    bool refused = false;
  };
  // With times at both ends missing, the timed step takes 10 s, and one more step at that pace on
  // either side gives 30 s. The 19.5 is held at 20, so 10 to 30 still lasts 20 s. In the last case
  // the gap is 49 steps, crossed at the first track's 10 s a step: 490 s plus 10 s for each track
  // makes 510 s, and the 30 s recorded between the tracks is not used.
  const Case cases[] = {
      {"a route only: converted to a track", route5, {}, "Playing the file's route (5 points)",
       4 * step / (5 * kKmh)},
      {"one track point with a route beside it", track_xml(0, {"-"}) + route5, {},
       "The file's track has only 1 point: playing its route (5 points) instead", 4 * step / (5 * kKmh)},
      {"a track and a route: the track, saying so", three_untimed + route5, {},
       "Playing the track; the file's route (5 points) is left out", 2 * step / (5 * kKmh)},
      {"waypoints only", points_xml("wpt", 0, {"-", "-", "-", "-"}), {},
       "The file holds 4 waypoints: nothing to play, a route needs two points or more; add "
       "--waypoints to play the waypoints in order", -1, true},
      {"waypoints only, asked for", points_xml("wpt", 0, {"-", "-", "-", "-"}), {std::nullopt, false, true},
       "Playing the 4 waypoints in the file's order", 3 * step / (5 * kKmh)},
      {"nothing", "<metadata/>", {},
       "The file holds no tracks, routes or waypoints: nothing to play, a route needs two points or more",
       -1, true},
      {"no times", three_untimed, {}, "The file has no times: played at walking pace (5 km/h)",
       2 * step / (5 * kKmh)},
      {"times missing inside", track_xml(0, {"00", "-", "-", "30"}), {},
       "Times filled in for 2 of 4 points, by distance at the pace of the timed points around them", 30},
      {"times missing at both ends", track_xml(0, {"-", "10", "20", "-"}), {},
       "Times filled in for 2 of 4 points", 30},
      {"a step back under a second", track_xml(0, {"10", "20", "19.5", "30"}), {},
       "1 time going back by under a second held at the time before", 20},
      {"tracks close together: joined", track_xml(0, {"-", "-"}) + track_xml(0.015, {"-", "-"}), {},
       "The file holds 2 tracks with gaps between them: 556 m between track 1 and track 2; played as "
       "one, crossing each gap in a straight line",
       (0.01 + 0.005 + 0.01) / 0.01 * step / (5 * kKmh)},
      {"tracks far apart: refused", track_xml(0, {"-", "-"}) + track_xml(0.5, {"-", "-"}), {},
       "The file holds 2 tracks with gaps between them: 54.49 km between track 1 and track 2; add "
       "--join to play them as one, crossing each gap in a straight line", -1, true},
      {"tracks far apart, joined when asked", track_xml(0, {"00", "10"}) + track_xml(0.5, {"40", "50"}),
       {std::nullopt, true, false}, "played as one, crossing each gap in a straight line",
       10 + 10 * distance_metres({0.01, 0}, {0.5, 0}) / step + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GpxFile file;
    // parse_gpx would refuse the cases without tracks. Here even an empty file has to parse, so
    // that the refusal comes from plan_gpx.
    ASSERT_TRUE(parse_gpx_file(gpx(c.body), &file).ok);
    GpxPlan plan;
    const Outcome o = plan_gpx(file, c.choice, &plan);
    if (c.refused) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.message, c.says);
      continue;
    }
    ASSERT_TRUE(o.ok) << o.message;
    std::string notes;
    // A plan may carry several notes; putting them together lets a case look for one without
    // fixing its position.
    for (const auto& n : plan.notes) notes += n + "\n";
    EXPECT_THAT(notes, HasSubstr(c.says));
    if (c.duration >= 0) {
      // The allowance grows with the duration and adds a millisecond: about 4 ms for the route of
      // roughly 3200 s.
      EXPECT_NEAR(plan.track.duration(), c.duration, 1e-6 * c.duration + 1e-3);
    }
  }
}

TEST(GpxTest, FilledTimesFollowTheDistance) {
  // Points at 0, 1 and 3 steps along: the untimed middle one is a third of the way.
  std::vector<GpxPoint> points = {{{0, 0}, 100}, {{0.01, 0}, std::nullopt}, {{0.03, 0}, 130}};
  Track track;
  ASSERT_TRUE(gpx_track(points, std::nullopt, &track).ok);
  ASSERT_EQ(track.points.size(), 3u);
  // Track seconds count from the first point, so 100 becomes 0. The 30 s spread over three steps
  // gives 10 s at the first; sharing them by point count would give 15.
  EXPECT_NEAR(track.points[1].seconds, 10, 1e-6);
  EXPECT_NEAR(track.points[2].seconds, 30, 1e-6);
}

TEST(GpxTest, RealReversalsAreRefusedNamingTheWayOut) {
  // Going from 110 to 108 is 2 s back, beyond the jitter that is held. The message has to give
  // that amount and the option that gets round the recorded times.
  std::vector<GpxPoint> points = {{{0, 0}, 100}, {{0.01, 0}, 110}, {{0.02, 0}, 108}};
  Track track;
  const Outcome o = gpx_track(points, std::nullopt, &track);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.message,
            "Point 3's time is earlier than the point before it (by 2 s): play it at a steady speed "
            "instead with --speed, e.g. --speed walk");
}

}  // namespace
}  // namespace nimbret
