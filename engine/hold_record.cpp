#include "engine/hold_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/os_error.h"
#include "engine/text.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc.h>
#include <sys/sysctl.h>
#endif

namespace nimbret {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr const char* kFile = "hold.json";

// One reader or writer of the file at a time in this process, so that a record read
// as stale is never one written meanwhile. Never held across a wait.
std::mutex file_mutex;
std::atomic<bool> keeping{false};

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// True when dir is a real directory of ours that nobody else may enter; with `create`
// it is made (mode 0700) first unless it exists. Reads never create it, so a service
// that never held anything leaves nothing behind.
bool private_dir(const std::string& dir, bool create) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Identity {
  std::vector<std::string> command;
  std::string started;
};

// Who process pid is, while it runs (a zombie has ended); none when it does not run
// or the system does not tell.
std::optional<Identity> identify(int pid) {
  if (pid <= 0) return std::nullopt;
#if defined(__linux__)
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = read_all(base + "/stat");
  // "pid (comm) state ppid ..." where comm may hold spaces and parentheses.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  // f[0] is field 3 (state); the start time is field 22.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
  Identity id;
  id.started = f[19];
  const std::string cmdline = read_all(base + "/cmdline");
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    id.command.push_back(utf8_repair(cmdline.substr(start, end - start)));
    start = end + 1;
  }
  if (id.command.empty()) return std::nullopt;
  return id;
#elif defined(__APPLE__)
  struct proc_bsdinfo info {};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != int(sizeof info))
    return std::nullopt;
  if (info.pbi_status == SZOMB) return std::nullopt;
  Identity id;
  id.started = std::to_string(info.pbi_start_tvsec) + "." + std::to_string(info.pbi_start_tvusec);
  // KERN_PROCARGS2: argc (an int), the executable's path, NUL padding, then argc
  // NUL-ended arguments, then the environment (not read).
  int mib[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  size_t size = 0;
  if (sysctl(mib, 3, nullptr, &size, nullptr, 0) != 0 || size <= sizeof(int)) return std::nullopt;
  std::string args(size, '\0');
  if (sysctl(mib, 3, args.data(), &size, nullptr, 0) != 0 || size <= sizeof(int)) return std::nullopt;
  args.resize(size);
  int argc = 0;
  std::memcpy(&argc, args.data(), sizeof argc);
  size_t at = args.find('\0', sizeof argc);  // the end of the executable's path
  at = args.find_first_not_of('\0', at);
  while (argc-- > 0 && at != std::string::npos && at < args.size()) {
    size_t end = args.find('\0', at);
    if (end == std::string::npos) end = args.size();
    id.command.push_back(utf8_repair(args.substr(at, end - at)));
    at = end + 1;
  }
  if (id.command.empty()) return std::nullopt;
  return id;
#else
  // Without a way to tell a process from a later one with its pid, no record is
  // trusted: a service never signals a process it cannot identify.
  return std::nullopt;
#endif
}

std::string runtime_dir();

std::string record_path(bool create) {
  if (!keeping) return "";
  const std::string dir = runtime_dir();
  return private_dir(dir, create) ? dir + "/" + kFile : "";
}

std::optional<HoldRecord> parse(const std::string& text) {
  try {
    const json j = json::parse(text);
    HoldRecord r;
    r.lat = j.at("lat").get<double>();
    r.lng = j.at("lng").get<double>();
    r.since = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(j.at("since_ms").get<long long>())));
    r.phone = j.at("phone").get<std::string>();
    r.pid = j.at("pid").get<int>();
    r.command = j.at("command").get<std::vector<std::string>>();
    r.started = j.at("started").get<std::string>();
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool same_process(const HoldRecord& r) {
  const auto id = identify(r.pid);
  return id && id->command == r.command && id->started == r.started;
}

void forget_locked() {
  const std::string path = record_path(false);
  if (!path.empty()) ::unlink(path.c_str());
}

std::optional<HoldRecord> read_locked() {
  const std::string path = record_path(false);
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const auto record = parse(read_all(path));
  if (record && same_process(*record)) return record;
  ::unlink(path.c_str());  // stale: its process has ended, or the file is not ours
  return std::nullopt;
}

// Where records live: $QORL_RUNTIME_DIR, else $XDG_RUNTIME_DIR/qorl, else
// $TMPDIR/qorl-UID.
std::string runtime_dir() {
  std::string dir = env("QORL_RUNTIME_DIR");
  if (dir.empty()) {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty()) {
      dir = runtime + "/qorl";
    } else {
      const std::string tmp = env("TMPDIR").empty() ? "/tmp" : env("TMPDIR");
      dir = tmp + "/qorl-" + std::to_string(::geteuid());
    }
  }
  return dir;
}

}  // namespace

void keep_hold_records(bool on) { keeping = on; }

std::string hold_record_dir() {
  const std::string dir = runtime_dir();
  return private_dir(dir, true) ? dir : "";
}

Outcome record_hold(int pid, double lat, double lng, Clock::time_point since,
                    const std::string& phone) {
  const auto id = identify(pid);
  if (!id) return {false, "process " + std::to_string(pid) + " cannot be identified"};
  const std::string path = record_path(true);
  if (path.empty()) return {false, "no private directory for the hold record"};
  const json j = {
      {"lat", lat},
      {"lng", lng},
      {"since_ms",
       std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count()},
      {"phone", utf8_repair(phone)},
      {"pid", pid},
      {"command", id->command},
      {"started", id->started},
  };
  const std::string text = j.dump() + "\n";
  std::lock_guard<std::mutex> lock(file_mutex);
  // Written whole under another name, then renamed: a reader sees one record or none.
  const std::string next = path + ".next";
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {false, os_error("open", errno)};
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(next.c_str());
      return {false, os_error("write", saved)};
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(next.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(next.c_str());
    return {false, os_error("rename", saved)};
  }
  return {true, "recorded"};
}

void forget_hold() {
  std::lock_guard<std::mutex> lock(file_mutex);
  forget_locked();
}

std::optional<HoldRecord> recorded_hold() {
  std::lock_guard<std::mutex> lock(file_mutex);
  return read_locked();
}

bool end_recorded_hold(double seconds) {
  std::optional<HoldRecord> record;
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    record = read_locked();
    forget_locked();
  }
  if (!record) return false;
  if (::kill(record->pid, SIGTERM) != 0) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (same_process(*record) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace nimbret
