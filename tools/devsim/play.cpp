// The toolkit reads the file with a lenient GPX library: every track point of every
// track and segment in document order, a time where the point has one. Between two
// timed points it waits for their difference (plus a random jitter within the given
// range), logs each point on standard error, prints its prompt line after the last
// one and holds that point until SIGINT or SIGTERM.
//
// Besides the location itself, each point goes to play.log with the wait before it
// (in the file's seconds, jitter included), so tests can check the timing exactly
// without measuring it; the scenario's play.speedup divides the real waits.
#include "tools/devsim/play.h"

#include <expat.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>

#include "engine/text.h"

namespace devsim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrompt =
    "Press Ctrl+C to send a SIGINT or use 'kill' command to send a SIGTERM\n";

struct Point {
  double lat = 0, lng = 0;
  std::optional<double> time;  // seconds since the epoch
};

// --- the file ---

std::string_view local_name(const XML_Char* name) {
  std::string_view n = name;
  const size_t sep = n.rfind(' ');
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

std::optional<double> number(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = nimbret::decimal_from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return v;
}

// ISO 8601 in UTC or with an offset; fractions of a second kept.
std::optional<double> parse_time(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  std::tm tm{};
  int y, mo, d, h, mi;
  double sec;
  char sep;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%lf%n", &y, &mo, &d, &sep, &h, &mi, &sec,
                  &used) != 7 ||
      (sep != 'T' && sep != ' ')) {
    return std::nullopt;
  }
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  double t = static_cast<double>(timegm(&tm)) + sec;
  const std::string zone = text.substr(static_cast<size_t>(used));
  int zh = 0, zm = 0;
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
      std::sscanf(zone.c_str() + 1, "%2d:%2d", &zh, &zm) == 2) {
    t -= (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  } else if (!zone.empty() && zone != "Z") {
    return std::nullopt;
  }
  return t;
}

struct Reader {
  XML_Parser parser;
  std::vector<std::string> open;
  std::vector<Point>* points;
  std::string text;
  std::string error;
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  Reader& r = *static_cast<Reader*>(data);
  const std::string_view local = local_name(name);
  const bool in_segment = r.open.size() == 3 && r.open[1] == "trk" && r.open[2] == "trkseg";
  r.open.emplace_back(local);
  r.text.clear();
  if (!(in_segment && local == "trkpt")) return;
  Point p;
  std::optional<double> lat, lng;
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (std::string_view(attrs[i]) == "lat") lat = number(attrs[i + 1]);
    if (std::string_view(attrs[i]) == "lon") lng = number(attrs[i + 1]);
  }
  if (!lat || !lng) {
    r.error = "track point without lat/lon";
    XML_StopParser(r.parser, XML_FALSE);
    return;
  }
  r.points->push_back({*lat, *lng, std::nullopt});
}

void XMLCALL on_end(void* data, const XML_Char*) {
  Reader& r = *static_cast<Reader*>(data);
  if (r.open.empty()) return;
  if (r.open.size() == 5 && r.open[3] == "trkpt" && r.open[4] == "time" && !r.points->empty()) {
    r.points->back().time = parse_time(r.text);
    if (!r.points->back().time) {
      r.error = "bad time: " + r.text;
      XML_StopParser(r.parser, XML_FALSE);
    }
  }
  r.open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  static_cast<Reader*>(data)->text.append(s, static_cast<size_t>(len));
}

// The points, or the reason the file cannot be read.
std::optional<std::string> read_points(const fs::path& file, std::vector<Point>* points) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  Reader r{XML_ParserCreateNS(nullptr, ' '), {}, points, {}, {}};
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, on_start, on_end);
  XML_SetCharacterDataHandler(r.parser, on_text);
  if (XML_Parse(r.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
          XML_STATUS_ERROR &&
      r.error.empty()) {
    r.error = XML_ErrorString(XML_GetErrorCode(r.parser));
  }
  XML_ParserFree(r.parser);
  if (!r.error.empty()) return r.error;
  return std::nullopt;
}

// --- playing ---

std::string float_text(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";  // as Python writes 13.0
  return s;
}

// One line on standard error, as the toolkit's logger writes it (with a prefix).
void log_point(const Point& p) {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  const std::string line = std::string(when) + " pymobiledevice3 (devsim)[" +
                           std::to_string(getpid()) + "] INFO set location to " +
                           float_text(p.lat) + " " + float_text(p.lng) + "\n";
  write_all(STDERR_FILENO, line);
}

void append_line(const fs::path& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

struct Options {
  std::string file;
  long jitter_ms = 0;
  bool no_sleep = false;
};

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  bool have_file = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--disable-sleep") {
      o.no_sleep = true;
    } else if (args[i] == "--timing-randomness-range" && i + 1 < args.size()) {
      const std::string& v = args[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.jitter_ms);
      if (ec != std::errc() || end != v.data() + v.size() || o.jitter_ms < 0) return std::nullopt;
    } else if (args[i].rfind("-", 0) != 0 && !have_file) {
      o.file = args[i];
      have_file = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_file) return std::nullopt;
  return o;
}

}  // namespace

bool stopped_within(const sigset_t& stop, double seconds) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(seconds, 0.0));
  for (;;) {
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
#if defined(__linux__) && !defined(QORL_PORTABLE_FALLBACKS)
    const double wait = std::max(left, 0.0);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(wait);
    ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
    if (sigtimedwait(&stop, nullptr, &ts) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
#else
    // macOS has no sigtimedwait: a blocked signal waits in the pending set, where a
    // short poll sees it; sigwait then takes it without blocking.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (int signo = 1; signo < NSIG; ++signo) {
      if (sigismember(&stop, signo) == 1 && sigismember(&pending, signo) == 1) {
        int taken = 0;
        sigwait(&stop, &taken);
        return true;
      }
    }
    if (left > 0) {
      const double nap = std::min(left, 0.005);
      timespec ts{0, static_cast<long>(nap * 1e9)};
      nanosleep(&ts, nullptr);
    }
#endif
    if (left <= 0) return false;
  }
}

int play(const Scenario& s, const fs::path& dir, const std::vector<std::string>& args) {
  const std::optional<Options> options = parse_options(args);
  if (!options) {
    write_all(STDERR_FILENO,
              "Usage: pymobiledevice3 developer dvt simulate-location play [OPTIONS] FILE\n"
              "Error: expected FILE [--timing-randomness-range MS] [--disable-sleep]\n");
    return 2;
  }
  struct stat st {};
  if (stat(options->file.c_str(), &st) != 0) {
    write_all(STDERR_FILENO, "Error: no such file: " + options->file + "\n");
    return 2;
  }
  if (s.play.exit) {
    write_all(STDOUT_FILENO, s.play.output);
    return *s.play.exit;
  }
  std::vector<Point> points;
  if (std::optional<std::string> error = read_points(options->file, &points)) {
    write_all(STDERR_FILENO, "GPXXMLSyntaxException: " + *error + "\n");
    return 1;
  }

  // Blocked from the start: a signal is taken at the next wait, never lost.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);

  const fs::path location = dir / "location.json", log = dir / "play.log";
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<long> jitter(-options->jitter_ms, options->jitter_ms);
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& p = points[i];
    double wait = 0;
    if (i > 0 && p.time && points[i - 1].time && !options->no_sleep) {
      wait = *p.time - *points[i - 1].time;
      if (wait < 0) {
        write_all(STDERR_FILENO, "ValueError: sleep length must be non-negative\n");
        remove_file(location);
        return 1;
      }
      if (options->jitter_ms > 0)
        wait = std::max(0.0, wait + static_cast<double>(jitter(random)) / 1000);
    }
    if (stopped_within(stop, wait / s.play.speedup)) {
      remove_file(location);
      return 0;
    }
    write_file(location, nlohmann::ordered_json{{"lat", p.lat}, {"lng", p.lng}}.dump() + "\n");
    append_line(log, nlohmann::ordered_json{{"lat", p.lat}, {"lng", p.lng}, {"wait", wait}}.dump());
    log_point(p);
  }
  // Through the buffered stream, as the toolkit prints it: a reader on a pipe sees it
  // at once only when PYTHONUNBUFFERED asks for it (else when we end).
  std::fputs(kPrompt, stdout);
  if (const char* unbuffered = std::getenv("PYTHONUNBUFFERED"); unbuffered && *unbuffered)
    std::fflush(stdout);
  int signo = 0;
  sigwait(&stop, &signo);
  remove_file(location);
  return 0;
}

}  // namespace devsim
