/*
 * Writes timed tracks as GPX text, reads GPX into tracks, routes and waypoints, and plans one
 * playable track from what was read. Reading runs through scan_gpx: it feeds expat piece by piece,
 * and the callbacks fill a GpxFile through a shared Scan that also keeps the first error. plan_gpx
 * then chooses which lists to play, fills in or evens out their times, and joins them end to end.
 * Failures come back as an Outcome with a message for the user, and the choices made on the way as
 * notes in the plan.
 */
#include "engine/gpx.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/os_error.h"
#include "engine/text.h"

namespace nimbret {
namespace {

// --- times: xsd:dateTime <-> seconds since the epoch ---

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's
// algorithms, exact for every year).
int64_t days_from_civil(int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day at its end, so January and February
  // belong to the year before. For 1970-01-01 that gives year 1969, era 4, year 369 of the era and
  // day 306 of the year: 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division drops towards zero, so negative years are shifted first to round down to their era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
  // Undoes the shift above, so day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306,
  // month 10 counted from March. That reads back as 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be from 1 to 12, as it indexes the table; parse_time checks the month before it asks.
int month_days(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at s[*i].
bool digits(std::string_view s, size_t* i, size_t n, int* out) {
  // On failure neither the position nor *out is changed.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t* i, char c) {
  // The position moves only on a match, so a caller can try one character and then another, as
  // with T and t.
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// YYYY-MM-DDThh:mm:ss, optional fraction, optional Z or +hh:mm/-hh:mm (none: UTC).
std::optional<double> parse_time(std::string_view s) {
  size_t i = 0;
  int year, month, day, hour, minute, second;
  // The tests run from left to right and stop at the first that fails, each starting where the one
  // before it ended.
  if (!digits(s, &i, 4, &year) || !expect(s, &i, '-') || !digits(s, &i, 2, &month) ||
      !expect(s, &i, '-') || !digits(s, &i, 2, &day) ||
      !(expect(s, &i, 'T') || expect(s, &i, 't')) || !digits(s, &i, 2, &hour) ||
      !expect(s, &i, ':') || !digits(s, &i, 2, &minute) || !expect(s, &i, ':') ||
      !digits(s, &i, 2, &second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute:
  // 23:59:60 equals 00:00:00 of the following day.
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  double fraction = 0;
  if (i < s.size() && s[i] == '.') {
    // Each digit is worth a tenth of the one before, so .25 adds 0.2 and 0.05. A point with no
    // digit after it is refused.
    double scale = 0.1;
    size_t start = ++i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      fraction += (s[i] - '0') * scale;
    if (i == start) return std::nullopt;
  }
  int offset = 0;  // minutes east of UTC
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The sign covers the minutes too: -05:30 gives -330.
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, &i, 2, &oh) || !expect(s, &i, ':') || !digits(s, &i, 2, &om) || oh > 14 ||
        om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 60 + om);
  }
  // Whatever follows a complete time makes it unreadable.
  if (i != s.size()) return std::nullopt;
  const int64_t days = days_from_civil(year, month, day);
  // Local time is ahead of UTC east of it, so the offset is taken off: 12:00:00+02:00 is 10:00:00
  // UTC.
  const int64_t whole = days * 86400 + hour * 3600 + minute * 60 + second - offset * 60;
  return static_cast<double>(whole) + fraction;
}

// Writes n digits of v (zero-padded) at p and returns the end.
char* put_digits(char* p, int64_t v, int n) {
  // Fills from the last digit backwards. v must not be negative and must fit in n digits, since
  // higher digits would be dropped.
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + n;
}

// Writes the GPX text of points quickly: the date part is made once per day, numbers
// are written from integers (a route holds tens of thousands of points).
class PointWriter {
 public:
  explicit PointWriter(std::string& out) : out_(out) {}

  void add(Point at, int64_t epoch_ms) {
    // With coordinates in range and a four-digit year a line takes at most 90 characters, well
    // inside the buffer. Nothing below checks for its end, so a longer format needs a new count.
    char line[128];
    char* p = line;
    p = put(p, "<trkpt lat=\"");
    p = put_degrees(p, at.lat);
    p = put(p, "\" lon=\"");
    p = put_degrees(p, at.lng);
    p = put(p, "\"><time>");
    p = put_time(p, epoch_ms);
    p = put(p, "</time></trkpt>\n");
    out_.append(line, static_cast<size_t>(p - line));
  }

 private:
  template <size_t N>
  static char* put(char* p, const char (&text)[N]) {
    // N counts the literal's closing zero byte, which is left out.
    std::memcpy(p, text, N - 1);
    return p + N - 1;
  }

  // Seven decimals (about a centimetre), from the value rounded to an integer.
  static char* put_degrees(char* p, double v) {
    // Rounding comes before the split, so a carry reaches the whole degrees: 1.99999999 becomes
    // 20000000 units and is written 2.0000000. A tiny negative that rounds to zero gets no minus
    // sign.
    int64_t units = std::llround(v * 1e7);
    if (units < 0) {
      *p++ = '-';
      // Made positive for the digit writing. The sign is already out, so -0.5 keeps it although
      // its whole part is 0.
      units = -units;
    }
    const int64_t whole = units / 10000000;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, whole).ptr;
    std::memcpy(p, digits, static_cast<size_t>(end - digits));
    p += end - digits;
    *p++ = '.';
    return put_digits(p, units % 10000000, 7);
  }

  // UTC with milliseconds: 2024-06-01T12:00:00.250Z.
  char* put_time(char* p, int64_t epoch_ms) {
    // The second remainder keeps the milliseconds from 0 to 999 before 1970 too. For -1 this gives
    // 999 ms, second 86399 and day -1, which is 1969-12-31T23:59:59.999Z.
    const int64_t ms = ((epoch_ms % 1000) + 1000) % 1000;
    const int64_t secs = (epoch_ms - ms) / 1000;
    const int64_t sod = ((secs % 86400) + 86400) % 86400;
    const int64_t day = (secs - sod) / 86400;
    // The empty text has to be tested as well, because day_ starts at 0 and that is a real day.
    if (day != day_ || date_.empty()) {
      int64_t y;
      int m, d;
      civil_from_days(day, &y, &m, &d);
      char buf[32];
      const int n =
          std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT", static_cast<long long>(y), m, d);
      date_.assign(buf, static_cast<size_t>(n));
      day_ = day;
    }
    std::memcpy(p, date_.data(), date_.size());
    p += date_.size();
    p = put_digits(p, sod / 3600, 2);
    *p++ = ':';
    p = put_digits(p, sod / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, sod % 60, 2);
    *p++ = '.';
    p = put_digits(p, ms, 3);
    *p++ = 'Z';
    return p;
  }

  // The caller's string, which must outlive the writer.
  std::string& out_;
  std::string date_;
  int64_t day_ = 0;
};

// --- reading ---

constexpr std::string_view kGpx10 = "http://www.topografix.com/GPX/1/0";
constexpr std::string_view kGpx11 = "http://www.topografix.com/GPX/1/1";
constexpr char kNsSeparator = ' ';  // never part of a namespace name
// Longest text collected for one time, so that a huge element cannot fill memory.
constexpr size_t kMaxTimeText = 64;

// Where an element stands in the document, not just its name. Anything unknown is other, and so is
// all that lies inside it.
enum class Node { gpx, trk, trkseg, trkpt, rte, rtept, wpt, time, other };

// What the expat callbacks share during one scan; each gets it as its user data pointer.
struct Scan {
  XML_Parser parser = nullptr;
  std::vector<Node> open;  // the elements we are inside, outermost first
  GpxFile* file = nullptr;
  // Points into one of the file's lists. It stays valid while the point is open, because classify
  // lets no point start inside another and so the list cannot grow meanwhile.
  GpxPoint* point = nullptr;  // the point whose time is being read
  std::string time_text;
  std::string error;  // set once, then the parser is stopped

  void fail(const std::string& why) {
    // The first failure wins. Stopping with XML_FALSE means the parser cannot be resumed.
    if (!error.empty()) return;
    error = "GPX line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " + why;
    XML_StopParser(parser, XML_FALSE);
  }
};

// The element's local name when it is in a GPX namespace (or in none), else "".
std::string_view gpx_name(const XML_Char* name) {
  const std::string_view full = name;
  // expat gives a namespaced name as the namespace, the separator and the local name, so the last
  // separator ends the namespace.
  const size_t sep = full.rfind(kNsSeparator);
  if (sep == std::string_view::npos) return full;
  const std::string_view ns = full.substr(0, sep);
  return ns == kGpx10 || ns == kGpx11 ? full.substr(sep + 1) : std::string_view();
}

// A name counts only under the right parent. A trkpt directly under gpx, or a time inside an
// extension, is other and gets ignored.
Node classify(Node parent, bool root, std::string_view name) {
  if (root) return name == "gpx" ? Node::gpx : Node::other;
  if (parent == Node::gpx && name == "trk") return Node::trk;
  if (parent == Node::gpx && name == "rte") return Node::rte;
  if (parent == Node::gpx && name == "wpt") return Node::wpt;
  if (parent == Node::trk && name == "trkseg") return Node::trkseg;
  if (parent == Node::trkseg && name == "trkpt") return Node::trkpt;
  if (parent == Node::rte && name == "rtept") return Node::rtept;
  if ((parent == Node::trkpt || parent == Node::rtept || parent == Node::wpt) && name == "time")
    return Node::time;
  return Node::other;
}

void start_point(Scan& scan, Node node, const XML_Char** attrs) {
  const char* what = node == Node::trkpt ? "track point" : node == Node::rtept ? "route point" : "waypoint";
  std::optional<double> lat, lng;
  // expat passes the attributes as name and value in turn, ended by a null.
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    double v = 0;
    const std::string_view key = attrs[i];
    // A value that cannot be parsed leaves its coordinate unset, so it is reported the same way as
    // a missing one.
    if ((key == "lat" || key == "lon") && parse_decimal(attrs[i + 1], &v))
      (key == "lat" ? lat : lng) = v;
  }
  if (!lat || !lng) return scan.fail(std::string("a ") + what + " without a valid lat and lon");
  const Point p{*lat, *lng};
  if (!in_range(p))
    return scan.fail(std::string(what) + " out of range: " + fixed5(p.lat) + ", " + fixed5(p.lng));
  // For track and route points, back() is the list that the enclosing trk or rte added when it
  // opened. All segments of one track go into the same list, with no mark where one ends.
  std::vector<GpxPoint>& list = node == Node::trkpt   ? scan.file->tracks.back()
                                : node == Node::rtept ? scan.file->routes.back()
                                                      : scan.file->waypoints;
  list.push_back({p, std::nullopt});
  scan.point = &list.back();
}

// After a failure expat may still deliver events it already holds; they are ignored.
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  Scan& scan = *static_cast<Scan*>(data);
  if (!scan.error.empty()) return;
  const bool root = scan.open.empty();
  const Node node = classify(root ? Node::other : scan.open.back(), root, gpx_name(name));
  if (root && node != Node::gpx) {
    // For a name without a namespace rfind gives npos, and npos + 1 wraps round to 0, so the whole
    // name is shown.
    const std::string_view full = name;
    return scan.fail("not a GPX document (its root element is <" +
                     std::string(full.substr(full.rfind(kNsSeparator) + 1)) + ">)");
  }
  // Elements of kind other are pushed as well, so that each end event pops its own start.
  scan.open.push_back(node);
  if (node == Node::trk) scan.file->tracks.emplace_back();
  if (node == Node::rte) scan.file->routes.emplace_back();
  if (node == Node::trkpt || node == Node::rtept || node == Node::wpt) start_point(scan, node, attrs);
  // Cleared for each time element; if a point holds two, the later one replaces the first.
  if (node == Node::time) scan.time_text.clear();
}

void XMLCALL on_end(void* data, const XML_Char*) {
  Scan& scan = *static_cast<Scan*>(data);
  if (!scan.error.empty()) return;
  if (scan.open.back() == Node::time) {
    // The time is read at the closing tag, when all its text has arrived, and spaces and line
    // breaks around it are ignored.
    const std::string text = trim(scan.time_text);
    const std::optional<double> t = parse_time(text);
    if (!t) return scan.fail("unreadable time '" + first_chars(utf8_repair(text), 40) + "'");
    scan.point->time = t;
  }
  scan.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  Scan& scan = *static_cast<Scan*>(data);
  // Text directly inside a time element is kept and all other text is dropped.
  if (!scan.error.empty() || scan.open.empty() || scan.open.back() != Node::time) return;
  // expat may hand over one element's text in several calls, so the limit is on the sum.
  if (scan.time_text.size() + static_cast<size_t>(len) > kMaxTimeText)
    return scan.fail("time too long");
  scan.time_text.append(s, static_cast<size_t>(len));
}

// Entities are how XML bombs and external file reads start; GPX needs none.
void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Scan*>(data)->fail("entity declarations are not allowed");
}

// Feeds the document to expat in pieces from `next` (which returns false at the end).
template <class Next>
Outcome scan_gpx(GpxFile* file, Next next) {
  *file = GpxFile{};
  // On failure *file may still hold what was read before the error, so callers must look at the
  // Outcome first.
  Scan scan;
  scan.file = file;
  scan.parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (scan.parser == nullptr) return {false, "GPX: out of memory"};
  XML_SetUserData(scan.parser, &scan);
  XML_SetElementHandler(scan.parser, on_start, on_end);
  XML_SetCharacterDataHandler(scan.parser, on_text);
  XML_SetEntityDeclHandler(scan.parser, on_entity);
  Outcome read{true, ""};
  for (bool more = true; more && scan.error.empty();) {
    std::string_view piece;
    // The call that returns false may still bring a last piece, possibly empty; it is parsed with
    // the final flag, which lets expat report a document that breaks off.
    more = next(&piece, &read);
    if (!read.ok) break;
    // When a callback stopped the parser, XML_Parse reports an error too. The callback's own
    // message is kept in that case, as it says more than expat's.
    if (XML_Parse(scan.parser, piece.data(), static_cast<int>(piece.size()),
                  more ? XML_FALSE : XML_TRUE) == XML_STATUS_ERROR &&
        scan.error.empty()) {
      scan.error = "Not valid XML (line " + std::to_string(XML_GetCurrentLineNumber(scan.parser)) +
                   "): " + XML_ErrorString(XML_GetErrorCode(scan.parser));
    }
  }
  XML_ParserFree(scan.parser);
  // A read failure comes first, because the document was cut short by it.
  if (!read.ok) return read;
  if (!scan.error.empty()) return {false, scan.error};
  return {true, ""};
}

// Every track's points in document order, as the device tool plays them.
Outcome track_points(const Outcome& read, const GpxFile& file, std::vector<GpxPoint>* points) {
  // Cleared even when the read failed, so a caller does not keep old points.
  points->clear();
  if (!read.ok) return read;
  if (file.tracks.empty()) return {false, "GPX file has no tracks"};
  for (const auto& track : file.tracks) points->insert(points->end(), track.begin(), track.end());
  if (points->empty()) return {false, "GPX file has no track points"};
  return {true, ""};
}

std::string too_large() {
  return "GPX file is larger than " + std::to_string(kMaxGpxBytes / 1'000'000) + " MB";
}

// Reads errno, so it must be called straight after the call that failed.
std::string os_error(const std::string& call, const std::string& path) {
  return "Cannot " + call + " " + path + ": " + error_text(errno);
}

}  // namespace

std::string gpx_text(const Track& track, double start) {
  std::string out;
  // Room for the header and about 92 characters a point, so that long routes are not copied again
  // and again as the text grows.
  out.reserve(200 + track.points.size() * 92);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"Qorl\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      "<trk><name>Qorl route</name><trkseg>\n";
  // The start and each point's seconds are rounded to milliseconds apart and added as integers. A
  // start of 1717243200.25 and a point at 1.5 s give 1717243200250 + 1500.
  const int64_t start_ms = std::llround(start * 1000);
  PointWriter writer(out);
  for (const TrackPoint& p : track.points)
    writer.add(p.at, start_ms + std::llround(p.seconds * 1000));
  out += "</trkseg></trk>\n</gpx>\n";
  return out;
}

Outcome parse_gpx_file(std::string_view text, GpxFile* file) {
  *file = GpxFile{};
  if (text.size() > kMaxGpxBytes) return {false, too_large()};
  // The whole text is one piece, and returning false marks it as the last.
  return scan_gpx(file, [&](std::string_view* piece, Outcome*) {
    *piece = text;
    return false;
  });
}

Outcome read_gpx_file(const std::string& path, GpxFile* file) {
  *file = GpxFile{};
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, os_error("open", path)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // The message is made before close(), which may change errno.
    const Outcome failed{false, os_error("read", path)};
    close(fd);
    return failed;
  }
  // Directories, pipes and devices are refused, since their reported size says nothing about what
  // a read would bring.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {false, path + " is not a file"};
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxGpxBytes) {
    close(fd);
    return {false, too_large()};
  }
  // One buffer serves every read. A piece is a view into it and lasts until the next read, by
  // which time expat has taken what it needs.
  std::string buffer(64 << 10, '\0');
  size_t total = 0;
  const Outcome result = scan_gpx(file, [&](std::string_view* piece, Outcome* read_error) {
    ssize_t n;
    // A read interrupted by a signal is simply tried again.
    do {
      n = read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      *read_error = {false, os_error("read", path)};
      return false;
    }
    total += static_cast<size_t>(n);
    if (total > kMaxGpxBytes) {  // it grew since we looked
      *read_error = {false, too_large()};
      return false;
    }
    *piece = std::string_view(buffer.data(), static_cast<size_t>(n));
    // A read of 0 bytes is the end of the file: the empty piece goes to expat as the final one.
    return n > 0;
  });
  close(fd);
  return result;
}

Outcome parse_gpx(std::string_view text, std::vector<GpxPoint>* points) {
  GpxFile file;
  // Routes and waypoints are parsed as well, so a fault in them fails the read, but they are not
  // returned.
  const Outcome read = parse_gpx_file(text, &file);
  return track_points(read, file, points);
}

Outcome read_gpx(const std::string& path, std::vector<GpxPoint>* points) {
  GpxFile file;
  const Outcome read = read_gpx_file(path, &file);
  return track_points(read, file, points);
}

namespace {

std::string count_text(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Metres along the points from the first to each.
std::vector<double> along(const std::vector<GpxPoint>& points) {
  // The first entry stays 0, and the length between two points is the difference of their entries.
  std::vector<double> metres(points.size(), 0);
  for (size_t i = 1; i < points.size(); ++i)
    metres[i] = metres[i - 1] + distance_metres(points[i - 1].at, points[i].at);
  return metres;
}

// Seconds per metre between two timed points; walking pace where they do not say.
double pace_between(const std::vector<GpxPoint>& points, const std::vector<double>& metres,
                    size_t a, size_t b) {
  const double length = metres[b] - metres[a];
  // Two timed points at the same place give a pace of 0, so a point reckoned from them gets the
  // time of its timed neighbour.
  if (length <= 0) return 0;
  return (*points[b].time - *points[a].time) / length;
}

// The points with every time filled in: a point without one gets the time its
// distance along the track gives at the pace of the timed points around it (before
// the first or after the last timed point, the pace of the nearest two). Needs at
// least one timed point; counts the filled ones in *filled.
std::vector<TrackPoint> filled_times(const std::vector<GpxPoint>& points, size_t* filled) {
  const std::vector<double> metres = along(points);
  // Indexes of the timed points, in ascending order; the search below relies on that.
  std::vector<size_t> timed;
  for (size_t i = 0; i < points.size(); ++i)
    if (points[i].time) timed.push_back(i);
  // Seconds per metre: 0.72 at 5 km/h. It is used when a single timed point gives no pace of its
  // own.
  const double walk = 3.6 / kWalkKmh;
  const double first_pace = timed.size() >= 2 ? pace_between(points, metres, timed[0], timed[1]) : walk;
  const double last_pace =
      timed.size() >= 2 ? pace_between(points, metres, timed[timed.size() - 2], timed.back()) : walk;
  std::vector<TrackPoint> out(points.size());
  // It moves forward only, so the whole fill takes one pass over the points.
  size_t next = 0;  // index into `timed` of the first timed point at or after i
  for (size_t i = 0; i < points.size(); ++i) {
    while (next < timed.size() && timed[next] < i) ++next;
    out[i].at = points[i].at;
    if (points[i].time) {
      out[i].seconds = *points[i].time;
      continue;
    }
    ++*filled;
    if (next == 0) {  // before the first timed point
      // Counted back from the first timed point. If that is at 50 m and 100 s, a point at 20 m
      // with a pace of 0.72 gets 100 - 0.72 * 30 = 78.4 s.
      const size_t b = timed[0];
      out[i].seconds = *points[b].time - first_pace * (metres[b] - metres[i]);
    } else if (next == timed.size()) {  // after the last
      const size_t a = timed.back();
      out[i].seconds = *points[a].time + last_pace * (metres[i] - metres[a]);
    } else {
      // Shared out by distance between the neighbours: with 10 s at 0 m and 30 s at 100 m, a point
      // at 25 m gets 10 + 0.2 * 25 = 15 s.
      const size_t a = timed[next - 1], b = timed[next];
      out[i].seconds = *points[a].time + pace_between(points, metres, a, b) * (metres[i] - metres[a]);
    }
  }
  return out;
}

// Recorders often write a point a hair before the one ahead of it: such steps back
// are held at the time before; a real step back is refused.
Outcome clamp_times(std::vector<TrackPoint>* points, size_t* clamped) {
  for (size_t i = 1; i < points->size(); ++i) {
    TrackPoint& p = (*points)[i];
    // This time may itself have been raised in the step before, so a run of small steps back is
    // measured from the highest time: with a limit of one second, 10, 9.8, 9.9 become 10, 10, 10
    // and count as two.
    const double before = (*points)[i - 1].seconds;
    if (!(p.seconds < before)) continue;
    if (before - p.seconds < kTimeJitterSeconds) {
      p.seconds = before;
      ++*clamped;
      continue;
    }
    return {false, "Point " + std::to_string(i + 1) +
                       "'s time is earlier than the point before it (by " +
                       duration_text(before - p.seconds) +
                       "): play it at a steady speed instead with --speed, e.g. --speed walk"};
  }
  return {true, ""};
}

// One piece of a file (a track, or a route) as a timed track starting at 0 s.
Outcome piece_track(const std::vector<GpxPoint>& points, double walk, size_t* filled,
                    size_t* clamped, bool* untimed, Track* track) {
  // A single point has no length to plan over, so it becomes a track of no duration, and its own
  // time is not used.
  if (points.size() == 1) {
    track->points = {{points[0].at, 0}};
    return {true, ""};
  }
  const bool any_time = std::any_of(points.begin(), points.end(), [](const GpxPoint& p) { return p.time; });
  if (!any_time) {
    *untimed = true;
    std::vector<Point> at;
    for (const GpxPoint& p : points) at.push_back(p.at);
    return plan_track(at, walk, Loop::none, track);
  }
  // At least one point is timed here, as filled_times requires. Filling goes before clamping, so
  // the order check covers the filled times too.
  std::vector<TrackPoint> recorded = filled_times(points, filled);
  const Outcome order = clamp_times(&recorded, clamped);
  if (!order.ok) return order;
  return timed_track(recorded, track);
}

// Appends `more` to `track`, `more` starting where the track ends.
void append(Track* track, const Track& more) {
  // Taken before the loop, because the duration grows with each point added.
  const double offset = track->duration();
  const bool fresh = track->points.empty();
  // The first point of what is added repeats the track's last, so it is skipped unless the track
  // is empty. After a track of 60 s, a point at 5 s lands at 65 s.
  for (size_t i = fresh ? 0 : 1; i < more.points.size(); ++i)
    track->points.push_back({more.points[i].at, more.points[i].seconds + offset});
}

// What a file holds, for messages: "1 track point, a route of 5 points and 3 waypoints".
std::string holdings(const GpxFile& file) {
  size_t track_points = 0, route_points = 0;
  for (const auto& t : file.tracks) track_points += t.size();
  for (const auto& r : file.routes) route_points += r.size();
  std::vector<std::string> parts;
  if (!file.tracks.empty())
    parts.push_back(count_text(file.tracks.size(), "track", "tracks") + " of " +
                    count_text(track_points, "point", "points"));
  if (!file.routes.empty())
    parts.push_back(count_text(file.routes.size(), "route", "routes") + " of " +
                    count_text(route_points, "point", "points"));
  if (!file.waypoints.empty()) parts.push_back(count_text(file.waypoints.size(), "waypoint", "waypoints"));
  if (parts.empty()) return "no tracks, routes or waypoints";
  std::string text;
  // The last part is joined with "and", the ones before it with commas.
  for (size_t i = 0; i < parts.size(); ++i)
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

struct Piece {
  std::string name;  // "track 2", "route 1", "the waypoints"
  // Borrowed from the GpxFile, which must stay alive and unchanged while the piece is in use.
  const std::vector<GpxPoint>* points;
};

std::vector<Piece> pieces_of(const std::vector<std::vector<GpxPoint>>& lists, const char* kind) {
  std::vector<Piece> pieces;
  // Empty lists are skipped but keep their number, so lists of 3, 0 and 5 points become "track 1"
  // and "track 3", matching the file.
  for (size_t i = 0; i < lists.size(); ++i)
    if (!lists[i].empty()) pieces.push_back({std::string(kind) + " " + std::to_string(i + 1), &lists[i]});
  return pieces;
}

size_t total(const std::vector<Piece>& pieces) {
  size_t n = 0;
  for (const Piece& p : pieces) n += p.points->size();
  return n;
}

}  // namespace

Outcome plan_gpx(const GpxFile& file, const GpxChoice& choice, GpxPlan* plan) {
  *plan = GpxPlan{};
  const std::vector<Piece> tracks = pieces_of(file.tracks, "track");
  const std::vector<Piece> routes = pieces_of(file.routes, "route");
  const size_t track_points = total(tracks), route_points = total(routes);
  std::vector<Piece> pieces;
  // Waypoints are played when asked for and not otherwise, then tracks come before routes. The two
  // points needed are counted over all tracks together, so two tracks of one point each are
  // enough.
  if (choice.waypoints) {
    if (file.waypoints.size() < 2)
      return {false, "The file holds " + holdings(file) + ": --waypoints needs at least two waypoints"};
    pieces.push_back({"the waypoints", &file.waypoints});
    plan->notes.push_back("Playing the " + std::to_string(file.waypoints.size()) +
                          " waypoints in the file's order");
  } else if (track_points >= 2) {
    pieces = tracks;
    if (route_points > 0)
      plan->notes.push_back("Playing the track; the file's route (" +
                            count_text(route_points, "point", "points") + ") is left out");
  } else if (route_points >= 2) {
    pieces = routes;
    plan->notes.push_back(track_points == 1
                              ? "The file's track has only 1 point: playing its route (" +
                                    count_text(route_points, "point", "points") + ") instead"
                              : "Playing the file's route (" +
                                    count_text(route_points, "point", "points") + ")");
  } else {
    std::string why = "The file holds " + holdings(file) + ": nothing to play, a route needs two points or more";
    if (file.waypoints.size() >= 2) why += "; add --waypoints to play the waypoints in order";
    return {false, why};
  }

  // Pieces apart are joined by a straight line: say so, and ask first for long ones.
  bool long_gap = false;
  std::string gaps;
  for (size_t i = 1; i < pieces.size(); ++i) {
    // From the last point of one piece to the first of the next.
    const double metres = distance_metres(pieces[i - 1].points->back().at, pieces[i].points->front().at);
    long_gap = long_gap || metres >= kJoinMetres;
    gaps += (i == 1 ? "" : ", ") + distance_text(metres) + " between " + pieces[i - 1].name + " and " +
            pieces[i].name;
  }
  if (pieces.size() > 1) {
    // Waypoints form a single piece, so more than one piece means tracks or routes, and the first
    // name tells which.
    const std::string what = "The file holds " + std::to_string(pieces.size()) + " " +
                             (pieces[0].name.starts_with("track") ? "tracks" : "routes") +
                             " with gaps between them: " + gaps;
    if (long_gap && !choice.join)
      return {false, what + "; add --join to play them as one, crossing each gap in a straight line"};
    plan->notes.push_back(what + "; played as one, crossing each gap in a straight line");
  }

  // The points are collected as they stand in the file, without those that planning may add
  // between them.
  for (const Piece& p : pieces)
    for (const GpxPoint& g : *p.points) plan->points.push_back(g.at);
  // A chosen speed replaces all recorded times. The whole line, gaps included, is planned at it,
  // so the notes about times below do not apply.
  if (choice.metres_per_second)
    return plan_track(plan->points, *choice.metres_per_second, Loop::none, &plan->track);

  const double walk = kWalkKmh / 3.6;
  // Summed over all pieces, for the notes at the end.
  size_t filled = 0, clamped = 0;
  bool untimed = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    Track piece;
    const Outcome made = piece_track(*pieces[i].points, walk, &filled, &clamped, &untimed, &piece);
    // The piece is named when there are several, as point numbers in the message count from the
    // start of their own piece.
    if (!made.ok) return {false, (pieces.size() > 1 ? pieces[i].name + ": " : "") + made.message};
    if (i > 0) {
      // The gap is crossed at the pace of the piece before it (recorded times across
      // it may be hours or days apart).
      const Point from = plan->track.points.back().at, to = piece.points.front().at;
      const double before_metres = track_metres(plan->track), before_seconds = plan->track.duration();
      // The average speed so far, over everything already joined: 300 m in 100 s gives 3 m/s. A
      // track with no duration, such as a single point, gives no speed, so walking pace stands in.
      double speed = before_seconds > 0 ? before_metres / before_seconds : walk;
      // Standing still for hours or a jump in the recording can give an extreme average; it is
      // held within the planner's km/h limits, turned into metres per second.
      speed = std::clamp(speed, kMinKmh / 3.6, kMaxKmh / 3.6);
      Track leg;
      // Pieces that meet at the same place need no leg: the next append drops the repeated point
      // by itself.
      if (distance_metres(from, to) > 0 && plan_track({from, to}, speed, Loop::none, &leg).ok)
        append(&plan->track, leg);
    }
    append(&plan->track, piece);
  }
  const size_t n = plan->points.size();
  // A piece that is fully timed, or a timed single point, leaves both counters at 0. So the points
  // themselves are searched before the note says that the file has no times at all.
  if (untimed && filled == 0 && clamped == 0 &&
      std::none_of(pieces.begin(), pieces.end(), [](const Piece& p) {
        return std::any_of(p.points->begin(), p.points->end(), [](const GpxPoint& g) { return g.time; });
      })) {
    plan->notes.push_back("The file has no times: played at walking pace (5 km/h); --speed sets another");
  } else if (untimed) {
    plan->notes.push_back("Parts without times are played at walking pace (5 km/h)");
  }
  if (filled > 0)
    plan->notes.push_back("Times filled in for " + std::to_string(filled) + " of " + std::to_string(n) +
                          " points, by distance at the pace of the timed points around them");
  if (clamped > 0)
    plan->notes.push_back(count_text(clamped, "time", "times") +
                          " going back by under a second held at the time before");
  return {true, ""};
}

// Wraps the points as a file with one track, so they follow the same rules as a file read from
// disk, including the need for two points. *track is written on success alone, and the plan's
// notes are dropped.
Outcome gpx_track(const std::vector<GpxPoint>& points, std::optional<double> metres_per_second,
                  Track* track) {
  GpxFile file;
  file.tracks.push_back(points);
  GpxPlan plan;
  const Outcome planned = plan_gpx(file, {metres_per_second, false, false}, &plan);
  if (planned.ok) *track = std::move(plan.track);
  return planned;
}

}  // namespace nimbret
