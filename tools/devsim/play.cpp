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
#include <variant>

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

// The toolkit's log lines for a point, from its location simulation's own logger.
void log_point(const Point& p) {
  log_line("LocationSimulation", "INFO", "set location to " + float_text(p.lat) + " " + float_text(p.lng));
}

void log_wait(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "waiting for %.3fs", seconds);
  log_line("LocationSimulation", "INFO", text);
}

void append_line(const fs::path& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

struct Options {
  std::string file;
  long jitter_ms = 0;
  bool no_sleep = false;
};

bool read_jitter(const std::string& text, long* ms) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *ms);
  return ec == std::errc() && end == text.data() + text.size();
}

// The command line as the release's parser takes it: the jitter as the option
// "--timing-randomness-range MS" before 11.27.0, as a second argument from then on.
// Else the parser's complaint, as its usage error gives it.
std::variant<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                 bool jitter_argument) {
  Options o;
  size_t positional = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--disable-sleep") {
      o.no_sleep = true;
    } else if (word == "--timing-randomness-range" && !jitter_argument) {
      if (i + 1 >= args.size()) return "Option '--timing-randomness-range' requires an argument.";
      if (!read_jitter(args[++i], &o.jitter_ms))
        return "Invalid value for '--timing-randomness-range': '" + args[i] + "' is not a valid integer.";
    } else if (word.starts_with("-") && word.size() > 1 && !std::isdigit(static_cast<unsigned char>(word[1]))) {
      return "No such option: " + word;
    } else if (positional == 0) {
      o.file = word;
      ++positional;
    } else if (positional == 1 && jitter_argument) {
      if (!read_jitter(word, &o.jitter_ms))
        return "Invalid value for '[TIMING_RANDOMNESS_RANGE]': '" + word + "' is not a valid integer.";
      ++positional;
    } else {
      return "Got unexpected extra argument (" + word + ")";
    }
  }
  if (positional == 0) return "Missing argument 'FILENAME'.";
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

int check_play_args(const Scenario& s, const std::vector<std::string>& args) {
  const bool jitter_argument = play_jitter_is_argument(s);
  const char* command = "developer dvt simulate-location play";
  const char* usage = jitter_argument ? "{filename} [timing_randomness_range]" : "{filename}";
  const auto parsed = parse_options(args, jitter_argument);
  if (const auto* complaint = std::get_if<std::string>(&parsed))
    return usage_error(command, usage, *complaint);
  const Options& options = std::get<Options>(parsed);
  struct stat st {};
  if (stat(options.file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return usage_error(command, usage,
                       "Invalid value for 'filename': file '" + options.file + "' does not exist.");
  }
  return 0;
}

int play(const Scenario& s, const fs::path& dir, const std::vector<std::string>& args) {
  if (const int status = check_play_args(s, args)) return status;
  const auto parsed = parse_options(args, play_jitter_is_argument(s));
  const Options* options = &std::get<Options>(parsed);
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
      // Times that go backwards are not waited for, as the toolkit does.
      wait = std::max(0.0, *p.time - *points[i - 1].time);
      if (*p.time >= *points[i - 1].time) {
        if (options->jitter_ms > 0) wait += static_cast<double>(jitter(random)) / 1000;
        log_wait(wait);
        wait = std::max(0.0, wait);
      }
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
