/*
 * Lets a server started through sudo be stopped later by a separate run of the same program. The
 * two meet in one pid file per port: RootPidFile writes it while the server lives, and
 * stop_root_server reads it back. The exact text, a decimal id and one newline, is shared by the
 * writer, the destructor and the stop command, so a change to it must be made in all three.
 */
#include "app/service/root_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/platform/platform.h"
#include "engine/os_error.h"
#include "engine/owner_check.h"

namespace qorl {
namespace {

std::string pid_file(const std::string& run_dir, int port) {
  return run_dir + "/server-" + std::to_string(port) + ".pid";
}

// Root calling sudo leaves SUDO_UID at "0" and does not count; an ordinary user must be behind the
// call.
bool started_by_sudo_as_root() {
  const char* sudo_uid = std::getenv("SUDO_UID");
  return ::geteuid() == 0 && sudo_uid != nullptr && std::string(sudo_uid) != "0";
}

std::string read_small(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

int refuse(const std::string& why) {
  std::fprintf(stderr, "qorl: the server was not stopped: %s\n", why.c_str());
  return 1;
}

}  // namespace

RootPidFile::RootPidFile(const std::string& run_dir, int port) {
  if (!started_by_sudo_as_root()) return;
  // An existing directory is accepted here, which is why its ownership is examined next, before
  // anything is written.
  if (::mkdir(run_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "qorl: %s\n", nimbret::os_error("mkdir " + run_dir, errno).c_str());
    return;
  }
  if (const std::string problem = nimbret::changeable_by_others(run_dir); !problem.empty()) {
    std::fprintf(stderr, "qorl: no pid file: %s\n", problem.c_str());
    return;
  }
  // The id goes to a side file that is renamed over the real name, so a reader finds the old file
  // or a whole new one, not half an id.
  const std::string path = pid_file(run_dir, port), fresh = path + ".new";
  ::unlink(fresh.c_str());
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so the descriptor is released even after a short write. path_ is set only
  // once the rename succeeds; otherwise it stays empty and the destructor removes nothing.
  if (::close(fd) == 0 && written && ::rename(fresh.c_str(), path.c_str()) == 0)
    path_ = path;
  else
    ::unlink(fresh.c_str());
}

RootPidFile::~RootPidFile() {
  // Only our own: a newer server may have taken the name meanwhile.
  if (!path_.empty() && read_small(path_) == std::to_string(::getpid()) + "\n")
    ::unlink(path_.c_str());
}

int stop_root_server(const std::string& run_dir, int port) {
  const std::string path = pid_file(run_dir, port);
  if (const std::string problem = nimbret::changeable_by_others(path); !problem.empty())
    return refuse(problem);
  const std::string text = read_small(path);
  int pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Ids up to 1 are refused because kill treats 0 and negative numbers as groups of processes, and
  // 1 is init. "1234\n" passes; "1234" without its newline or "12 34\n" does not.
  if (error != std::errc() || pid <= 1 || end == text.data() || std::string(end) != "\n")
    return refuse(path + " holds no process id");
  std::string own;
  try {
    own = platform::own_executable();
  } catch (const std::exception& e) {
    return refuse(e.what());
  }
  // A file left by a server that died may name an id since given to another program; comparing
  // executables catches that before the signal.
  const auto theirs = platform::executable_of(pid);
  if (!theirs || *theirs != own)
    return refuse("process " + std::to_string(pid) + " does not run " + own);
  if (::kill(pid, SIGTERM) != 0) return refuse(nimbret::os_error("kill", errno));
  return 0;
}

}  // namespace qorl
