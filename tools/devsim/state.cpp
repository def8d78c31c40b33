/*
 * Keeps the simulator's state as files in one directory and reads from there the scenario that
 * steers a run. state_dir picks and creates the directory; load_scenario and log_call then work on
 * files inside the directory they are handed. A scenario passes through read_file, the JSON parser
 * and read_scenario, which overwrites defaults only where a key is present. Failed system calls
 * surface as exceptions built from errno, and load_scenario turns read and JSON errors into
 * BadScenario. The functions at the end format messages for standard error and derive behaviour
 * from version strings.
 */
#include "tools/devsim/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/os_error.h"

namespace devsim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads errno when it runs, so call it before anything else can overwrite errno; read_file and
// log_call save the value around close() for this.
std::runtime_error os_error(const std::string& call, const fs::path& path) {
  return std::runtime_error(call + " " + path.string() + ": " + nimbret::error_text(errno));
}

void make_dir(const fs::path& dir) {
  // EEXIST is accepted so that later runs reuse the directory. Only the last path component is
  // created; its parent must exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error("mkdir", dir);
}

// A default directory sits in a shared place (the temporary directory), where anyone
// could have planted it first: use it only when it is ours and nobody else may write.
void check_private(const fs::path& dir) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the S_ISDIR test below even when it
  // points to a directory.
  if (lstat(dir.c_str(), &st) != 0) throw os_error("lstat", dir);
  // 022 masks the write bits of group and others: mode 0755 passes, 0775 leaves 020 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    throw std::runtime_error("refusing state directory " + dir.string() +
                             ": not a private directory of this user");
  }
}

// Absent when the file does not exist.
std::optional<std::string> read_file(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only ENOENT means absent. A file that exists but cannot be opened throws, so it is not
  // mistaken for a missing one.
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) throw os_error("open", path);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      throw os_error("read", path);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// A missing key leaves the target untouched, which is how defaults survive. A value of the wrong
// type makes get() throw a JSON exception.
template <class T>
void read(const json& obj, const char* key, T& into) {
  if (auto it = obj.find(key); it != obj.end()) into = it->get<T>();
}

// For the keys where null is meaningful: null means "not given".
template <class T>
void read(const json& obj, const char* key, std::optional<T>& into) {
  // An explicit null clears a default, while a missing key keeps it.
  if (auto it = obj.find(key); it != obj.end()) {
    into = it->is_null() ? std::nullopt : std::optional<T>(it->get<T>());
  }
}

// A missing section yields an empty object, so the reads that follow find no keys. It is static
// because the caller gets a reference; otherwise the reference points into the scenario, which
// must outlive it.
const json& section(const json& scenario, const char* key) {
  static const json empty = json::object();
  auto it = scenario.find(key);
  if (it == scenario.end()) return empty;
  if (!it->is_object()) throw BadScenario(std::string("\"") + key + "\" is not an object");
  return *it;
}

Phone read_phone(const json& j) {
  if (!j.is_object()) throw BadScenario("a phone is not an object");
  Phone phone;
  read(j, "udid", phone.udid);
  read(j, "name", phone.name);
  read(j, "ios", phone.ios);
  read(j, "trusted", phone.trusted);
  read(j, "product_type", phone.product_type);
  read(j, "serial", phone.serial);
  read(j, "developer_mode", phone.developer_mode);
  if (auto it = j.find("lockdown"); it != j.end()) {
    if (!it->is_object()) throw BadScenario("a phone's \"lockdown\" is not an object");
    phone.lockdown = *it;
  }
  return phone;
}

Scenario read_scenario(const json& j) {
  if (!j.is_object()) throw BadScenario("not a JSON object");
  Scenario s;
  if (auto it = j.find("phones"); it != j.end()) {
    if (!it->is_array()) throw BadScenario("\"phones\" is not an array");
    // A given list replaces the default phones instead of adding to them, so an empty array means
    // no phones at all.
    s.phones.clear();
    for (const json& phone : *it) s.phones.push_back(read_phone(phone));
  }
  const json& list = section(j, "list");
  read(list, "exit", s.list.exit);
  read(list, "stdout", s.list.out);
  read(list, "delay", s.list.delay);
  read(j, "tunnel_delay", s.tunnel_delay);
  const json& mount = section(j, "mount");
  read(mount, "exit", s.mount.exit);
  read(mount, "stdout", s.mount.out);
  read(mount, "stderr", s.mount.err);
  const json& set = section(j, "set");
  std::string mode = "hold";
  read(set, "mode", mode);
  if (mode != "hold" && mode != "exit") throw BadScenario("set.mode must be \"hold\" or \"exit\"");
  s.set.hold = mode == "hold";
  read(set, "exit", s.set.exit);
  read(set, "output", s.set.output);
  // Read as signed so that a negative value can be noticed: converted straight to unsigned, -1
  // would become 18446744073709551615.
  std::int64_t bytes = 0;
  read(set, "output_bytes", bytes);
  if (bytes < 0) throw BadScenario("set.output_bytes is negative");
  s.set.output_bytes = static_cast<std::uint64_t>(bytes);
  read(set, "delay", s.set.delay);
  read(set, "prompt", s.set.prompt);
  const json& clear = section(j, "clear");
  read(clear, "exit", s.clear.exit);
  read(clear, "output", s.clear.output);
  const json& play = section(j, "play");
  read(play, "speedup", s.play.speedup);
  // play() divides each wait by this value: a speedup of 10 turns 5 seconds into 0.5.
  if (!(s.play.speedup > 0)) throw BadScenario("play.speedup must be above zero");
  read(play, "exit", s.play.exit);
  read(play, "output", s.play.output);
  read(j, "version", s.version);
  read(j, "run_cpu_seconds", s.run_cpu_seconds);
  if (s.run_cpu_seconds < 0) throw BadScenario("run_cpu_seconds is negative");
  return s;
}

}  // namespace

// QORL_DEVSIM_DIR wins and is taken as the user's own choice, without check_private. Variables
// that are set but empty count as unset. The fallback name carries the user id, so users sharing a
// temporary directory get separate ones.
fs::path state_dir() {
  if (const char* dir = std::getenv("QORL_DEVSIM_DIR"); dir != nullptr && *dir != '\0') {
    make_dir(dir);
    return dir;
  }
  fs::path dir;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    dir = fs::path(run) / "qorl-devsim";
  } else {
    dir = fs::temp_directory_path() / ("qorl-devsim-" + std::to_string(geteuid()));
  }
  make_dir(dir);
  // Must follow make_dir: on a first run there would be nothing to lstat, and a directory that
  // already existed is examined here too.
  check_private(dir);
  return dir;
}

// Writes one JSON array per line. A newline inside an argument is escaped by dump(), so a call
// still takes exactly one line.
void log_call(const fs::path& dir, const std::vector<std::string>& args) {
  // Arguments need not be UTF-8; the log must stay valid JSON all the same.
  std::string line = json(args).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  fs::path path = dir / "calls.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("open", path);
  // One write() on an O_APPEND descriptor: concurrent calls never interleave lines.
  ssize_t n;
  do {
    n = write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  close(fd);
  errno = saved;
  if (n < 0) throw os_error("write", path);
  // The rest is not sent with a second write(), since another process's line could land in
  // between.
  if (static_cast<size_t>(n) != line.size()) throw std::runtime_error("short write to calls.log");
}

Scenario load_scenario(const fs::path& dir) {
  fs::path path = dir / "scenario.json";
  std::optional<std::string> text;
  try {
    text = read_file(path);
  } catch (const std::runtime_error& e) {
    throw BadScenario(e.what());
  }
  // No file means all defaults; an existing but empty file is a parse error instead.
  if (!text) return Scenario{};
  try {
    return read_scenario(json::parse(*text));
  } catch (const json::exception& e) {
    throw BadScenario(e.what());
  }
}

// Writes a temporary file beside the target and renames it over, so a reader sees the old or the
// new content, not a half-written one. The process id keeps the temporary names of concurrent
// processes apart.
void write_file(const fs::path& path, std::string_view text) {
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("open", tmp);
  try {
    write_all(fd, text);
  } catch (...) {
    close(fd);
    unlink(tmp.c_str());
    throw;
  }
  // Checked because some file systems report a failed write only on close; the target is still
  // untouched at this point.
  if (close(fd) != 0) throw os_error("close", tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) throw os_error("rename", path);
}

void remove_file(const fs::path& path) {
  // A file already gone counts as removed: play() may be stopped before it has written its first
  // location.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) throw os_error("unlink", path);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write() may take only part: if 4 of 10 bytes go out, the loop comes round with the other 6.
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("write: ") + nimbret::error_text(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace devsim

namespace devsim {

void log_line(std::string_view logger, std::string_view level, std::string_view message) {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  char host[256] = "localhost";
  // After a failure the buffer's content is not specified, so the default is put back.
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  host[sizeof host - 1] = '\0';
  std::string line = std::string(when) + " " + host + " ";
  line.append(logger).append("[").append(std::to_string(getpid())).append("] ");
  line.append(level).append(" ").append(message).append("\n");
  write_all(STDERR_FILENO, line);
}

bool has_developer_mode(const Phone& phone) {
  int major = 0;
  // "17.4" gives 17; text without a leading number leaves 0, hence false.
  std::sscanf(phone.ios.c_str(), "%d", &major);
  return major >= 16;
}

bool play_jitter_is_argument(const Scenario& s) {
  int major = 0, minor = 0;
  std::sscanf(s.version.c_str(), "%d.%d", &major, &minor);
  // Pairs compare major first, then minor, as numbers: 11.9 is below 11.27, and 12.0 is above it.
  // A bare "11" leaves minor at 0 and gives false.
  return std::pair(major, minor) >= std::pair(11, 27);
}

// Returns the exit status so that a caller can report and return in one statement, as
// check_play_args does.
int usage_error(std::string_view command, std::string_view usage_args, std::string_view error) {
  std::string text = "Usage: pymobiledevice3 ";
  text.append(command).append(" [OPTIONS] ").append(usage_args).append("\n");
  text.append("Try 'pymobiledevice3 ").append(command).append(" -h' for help.\n");
  text.append("Error: ").append(error).append("\n");
  write_all(STDERR_FILENO, text);
  return 2;
}

}  // namespace devsim
