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
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t* y, int* m, int* d) {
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

int month_days(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits at s[*i].
bool digits(std::string_view s, size_t* i, size_t n, int* out) {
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
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

// YYYY-MM-DDThh:mm:ss, optional fraction, optional Z or +hh:mm/-hh:mm (none: UTC).
std::optional<double> parse_time(std::string_view s) {
  size_t i = 0;
  int year, month, day, hour, minute, second;
  if (!digits(s, &i, 4, &year) || !expect(s, &i, '-') || !digits(s, &i, 2, &month) ||
      !expect(s, &i, '-') || !digits(s, &i, 2, &day) ||
      !(expect(s, &i, 'T') || expect(s, &i, 't')) || !digits(s, &i, 2, &hour) ||
      !expect(s, &i, ':') || !digits(s, &i, 2, &minute) || !expect(s, &i, ':') ||
      !digits(s, &i, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  double fraction = 0;
  if (i < s.size() && s[i] == '.') {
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
    const int sign = s[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(s, &i, 2, &oh) || !expect(s, &i, ':') || !digits(s, &i, 2, &om) || oh > 14 ||
        om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 60 + om);
  }
  if (i != s.size()) return std::nullopt;
  const int64_t days = days_from_civil(year, month, day);
  const int64_t whole = days * 86400 + hour * 3600 + minute * 60 + second - offset * 60;
  return static_cast<double>(whole) + fraction;
}

// Writes n digits of v (zero-padded) at p and returns the end.
char* put_digits(char* p, int64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + n;
}

// Writes the GPX text of points quickly: the date part is made once per day, numbers
// are written from integers (a route holds tens of thousands of points).
class PointWriter {
 public:
  explicit PointWriter(std::string& out) : out_(out) {}

  void add(Point at, int64_t epoch_ms) {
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
    std::memcpy(p, text, N - 1);
    return p + N - 1;
  }

  // Seven decimals (about a centimetre), from the value rounded to an integer.
  static char* put_degrees(char* p, double v) {
    int64_t units = std::llround(v * 1e7);
    if (units < 0) {
      *p++ = '-';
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
    const int64_t ms = ((epoch_ms % 1000) + 1000) % 1000;
    const int64_t secs = (epoch_ms - ms) / 1000;
    const int64_t sod = ((secs % 86400) + 86400) % 86400;
    const int64_t day = (secs - sod) / 86400;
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

  std::string& out_;
  std::string date_;
  int64_t day_ = 0;
};

// --- reading ---

constexpr std::string_view kGpx10 = "http://www.topografix.com/GPX/1/0";
constexpr std::string_view kGpx11 = "http://www.topografix.com/GPX/1/1";
constexpr char kNsSeparator = ' ';  // never part of a namespace name
constexpr size_t kMaxTimeText = 64;

enum class Node { gpx, trk, trkseg, trkpt, time, other };

struct Scan {
  XML_Parser parser = nullptr;
  std::vector<Node> open;  // the elements we are inside, outermost first
  std::vector<GpxPoint>* points = nullptr;
  std::string time_text;
  bool has_track = false;
  std::string error;  // set once, then the parser is stopped

  void fail(const std::string& why) {
    if (!error.empty()) return;
    error = "GPX line " + std::to_string(XML_GetCurrentLineNumber(parser)) + ": " + why;
    XML_StopParser(parser, XML_FALSE);
  }
};

// The element's local name when it is in a GPX namespace (or in none), else "".
std::string_view gpx_name(const XML_Char* name) {
  const std::string_view full = name;
  const size_t sep = full.rfind(kNsSeparator);
  if (sep == std::string_view::npos) return full;
  const std::string_view ns = full.substr(0, sep);
  return ns == kGpx10 || ns == kGpx11 ? full.substr(sep + 1) : std::string_view();
}

Node classify(Node parent, bool root, std::string_view name) {
  if (root) return name == "gpx" ? Node::gpx : Node::other;
  if (parent == Node::gpx && name == "trk") return Node::trk;
  if (parent == Node::trk && name == "trkseg") return Node::trkseg;
  if (parent == Node::trkseg && name == "trkpt") return Node::trkpt;
  if (parent == Node::trkpt && name == "time") return Node::time;
  return Node::other;
}

void start_point(Scan& scan, const XML_Char** attrs) {
  std::optional<double> lat, lng;
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    double v = 0;
    const std::string_view key = attrs[i];
    if ((key == "lat" || key == "lon") && parse_decimal(attrs[i + 1], &v))
      (key == "lat" ? lat : lng) = v;
  }
  if (!lat || !lng) return scan.fail("a track point without a valid lat and lon");
  const Point p{*lat, *lng};
  if (!in_range(p))
    return scan.fail("track point out of range: " + fixed5(p.lat) + ", " + fixed5(p.lng));
  scan.points->push_back({p, std::nullopt});
}

// After a failure expat may still deliver events it already holds; they are ignored.
void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  Scan& scan = *static_cast<Scan*>(data);
  if (!scan.error.empty()) return;
  const bool root = scan.open.empty();
  const Node node = classify(root ? Node::other : scan.open.back(), root, gpx_name(name));
  if (root && node != Node::gpx) {
    const std::string_view full = name;
    return scan.fail("not a GPX document (its root element is <" +
                     std::string(full.substr(full.rfind(kNsSeparator) + 1)) + ">)");
  }
  scan.open.push_back(node);
  if (node == Node::trk) scan.has_track = true;
  if (node == Node::trkpt) start_point(scan, attrs);
  if (node == Node::time) scan.time_text.clear();
}

void XMLCALL on_end(void* data, const XML_Char*) {
  Scan& scan = *static_cast<Scan*>(data);
  if (!scan.error.empty()) return;
  if (scan.open.back() == Node::time) {
    const std::string text = trim(scan.time_text);
    const std::optional<double> t = parse_time(text);
    if (!t) return scan.fail("unreadable time '" + first_chars(utf8_repair(text), 40) + "'");
    scan.points->back().time = t;
  }
  scan.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  Scan& scan = *static_cast<Scan*>(data);
  if (!scan.error.empty() || scan.open.empty() || scan.open.back() != Node::time) return;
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
Outcome scan_gpx(std::vector<GpxPoint>* points, Next next) {
  Scan scan;
  scan.points = points;
  scan.parser = XML_ParserCreateNS(nullptr, kNsSeparator);
  if (scan.parser == nullptr) return {false, "GPX: out of memory"};
  XML_SetUserData(scan.parser, &scan);
  XML_SetElementHandler(scan.parser, on_start, on_end);
  XML_SetCharacterDataHandler(scan.parser, on_text);
  XML_SetEntityDeclHandler(scan.parser, on_entity);
  Outcome read{true, ""};
  for (bool more = true; more && scan.error.empty();) {
    std::string_view piece;
    more = next(&piece, &read);
    if (!read.ok) break;
    if (XML_Parse(scan.parser, piece.data(), static_cast<int>(piece.size()),
                  more ? XML_FALSE : XML_TRUE) == XML_STATUS_ERROR &&
        scan.error.empty()) {
      scan.error = "Not valid XML (line " + std::to_string(XML_GetCurrentLineNumber(scan.parser)) +
                   "): " + XML_ErrorString(XML_GetErrorCode(scan.parser));
    }
  }
  XML_ParserFree(scan.parser);
  if (!read.ok) return read;
  if (!scan.error.empty()) return {false, scan.error};
  if (!scan.has_track) return {false, "GPX file has no tracks"};
  if (points->empty()) return {false, "GPX file has no track points"};
  return {true, ""};
}

std::string too_large() {
  return "GPX file is larger than " + std::to_string(kMaxGpxBytes / 1'000'000) + " MB";
}

std::string os_error(const std::string& call, const std::string& path) {
  return "Cannot " + call + " " + path + ": " + error_text(errno);
}

}  // namespace

std::string gpx_text(const Track& track, double start) {
  std::string out;
  out.reserve(200 + track.points.size() * 92);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<gpx version=\"1.1\" creator=\"Qorl\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
      "<trk><name>Qorl route</name><trkseg>\n";
  const int64_t start_ms = std::llround(start * 1000);
  PointWriter writer(out);
  for (const TrackPoint& p : track.points)
    writer.add(p.at, start_ms + std::llround(p.seconds * 1000));
  out += "</trkseg></trk>\n</gpx>\n";
  return out;
}

Outcome parse_gpx(std::string_view text, std::vector<GpxPoint>* points) {
  points->clear();
  if (text.size() > kMaxGpxBytes) return {false, too_large()};
  return scan_gpx(points, [&](std::string_view* piece, Outcome*) {
    *piece = text;
    return false;
  });
}

Outcome read_gpx(const std::string& path, std::vector<GpxPoint>* points) {
  points->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, os_error("open", path)};
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const Outcome failed{false, os_error("read", path)};
    close(fd);
    return failed;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return {false, path + " is not a file"};
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxGpxBytes) {
    close(fd);
    return {false, too_large()};
  }
  std::string buffer(64 << 10, '\0');
  size_t total = 0;
  const Outcome result = scan_gpx(points, [&](std::string_view* piece, Outcome* read_error) {
    ssize_t n;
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
    return n > 0;
  });
  close(fd);
  return result;
}

Outcome gpx_track(const std::vector<GpxPoint>& points, std::optional<double> metres_per_second,
                  Track* track) {
  const bool timed =
      std::all_of(points.begin(), points.end(), [](const GpxPoint& p) { return p.time; });
  if (timed && !metres_per_second && !points.empty()) {
    std::vector<TrackPoint> recorded;
    recorded.reserve(points.size());
    for (const GpxPoint& p : points) recorded.push_back({p.at, *p.time});
    return timed_track(recorded, track);
  }
  std::vector<Point> waypoints;
  waypoints.reserve(points.size());
  for (const GpxPoint& p : points) waypoints.push_back(p.at);
  return plan_track(waypoints, metres_per_second.value_or(kWalkKmh / 3.6), Loop::none, track);
}

}  // namespace nimbret
