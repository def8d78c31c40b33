// Child processes: started with posix_spawnp in our own process group, with chosen
// streams and environment; polled, waited for (with or without a deadline, reading
// captured output all the while), signalled, and reaped.
//
// Each Child owns its process. A Child destroyed before its process has been reaped
// hands the process id to a reaper list; those ids are reaped without blocking at
// every later start, so ended holders and replaced daemons never linger as zombies
// and nobody waits for them. waitpid(-1) is never used.
#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nimbret {

// The program could not be started at all (not found, not executable).
class SpawnError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Stream {
  inherit,    // share ours
  discard,    // /dev/null
  capture,    // a pipe read into Child::out() / Child::err(); for standard input, a pipe
              // whose write end take_input() hands over
  to_stdout,  // standard error only: into the same place as standard output
};

struct SpawnOptions {
  Stream in = Stream::inherit;  // inherit, discard or capture
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // "NAME=value" entries; the child inherits our environment when absent.
  std::optional<std::vector<std::string>> env;
  // At most this many bytes of each captured stream are kept; the rest is read and
  // dropped (from the end, or from the front when keep_tail is set).
  size_t capture_limit = 8 << 20;
  bool keep_tail = false;
};

class Child {
 public:
  // Starts argv[0] found through PATH. Throws SpawnError when it cannot be started.
  static Child start(const std::vector<std::string>& argv, const SpawnOptions& options = {});

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // True while the process has not ended (a non-blocking status poll).
  bool running();
  // Waits up to `seconds` for the process to end, reading captured output meanwhile.
  // True when it has ended.
  bool wait_for(double seconds);
  // Like wait_for, but also returns (false) as soon as new output has been read, or
  // once `wake` (a descriptor the caller owns, -1 for none) is readable, which the
  // caller then drains: for a caller that answers a long-lived child's lines as they
  // come and is told of other work through `wake`. A negative `seconds` waits without
  // a limit. The wait sleeps until one of these happens (on Linux the process's end
  // wakes it too; elsewhere an end that leaves the pipes open is seen within a second).
  bool wait_for_output(double seconds, int wake = -1);
  // Waits for the end without a limit and returns returncode().
  int wait();
  // The descriptors a wait on this child sleeps on, for a caller that waits on several
  // children at once (each readable one is then read by a short wait_for): its
  // captured output's, and where the system has one, one readable once it has ended.
  // end_wakes() tells whether its end wakes such a wait; where it does not, the caller
  // looks on a timer.
  std::vector<int> wait_descriptors() const;
  bool end_wakes() const { return exit_fd_ >= 0; }

  // Exit status once ended: the status, or minus the signal that ended it.
  std::optional<int> returncode() const { return returncode_; }

  // Sends sig unless the process has already been reaped. True when sent.
  bool signal(int sig);

  // Captured output (as read so far; all of it once wait() or wait_for() saw the end).
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // Standard output read so far, which is forgotten here: for a caller that reads a
  // long-lived child's output as it comes.
  std::string take_out() { return std::exchange(out_, {}); }

  // The write end of the child's standard input (Stream::capture), once: the caller
  // owns and closes it (the child sees the end of its input). -1 without one.
  int take_input() { return std::exchange(in_fd_, -1); }

 private:
  void release();
  bool poll_exit(bool block);
  bool read_pipes(int timeout_ms, int wake = -1);
  void drain_pipes();
  void close_pipes();

  pid_t pid_ = -1;
  std::optional<int> returncode_;
  int out_fd_ = -1, err_fd_ = -1;
  int in_fd_ = -1;
  int exit_fd_ = -1;  // readable once the process has ended (Linux: a pidfd), or -1
  std::string out_, err_;
  size_t capture_limit_ = 0;
  size_t bytes_read_ = 0;  // all ever read from the pipes
  bool keep_tail_ = false;
};

// Reaps, without blocking, the abandoned children that have ended. Called by every
// Child::start; exposed for long waits that start nothing.
void reap_abandoned();

// Number of abandoned children not reaped yet (for tests and diagnostics).
size_t abandoned_count();

// The first executable file (not a directory) named `name` in a directory of the PATH
// environment variable, as that directory and the name; absent when there is none.
std::optional<std::string> find_on_path(const std::string& name);

// Whether find_on_path finds `name`.
bool on_path(const std::string& name);

}  // namespace nimbret
