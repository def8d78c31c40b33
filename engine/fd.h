// Pipes and sockets that no child process inherits, on every platform we build for.
// Linux sets close-on-exec in the creating call; macOS has no such flags, so there a
// second call marks the descriptor (process.cpp also closes strays at spawn there).
// Building with QORL_PORTABLE_FALLBACKS takes the second way on Linux too, so that
// the tests run the code other systems run.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbret {

// Flags for send(2) so that a vanished peer gives EPIPE rather than SIGPIPE; where
// the flag does not exist, cloexec_socket sets the per-socket option instead.
#if defined(MSG_NOSIGNAL)
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;
#endif

namespace detail {
inline bool mark(int fd, bool nonblocking) {
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  return !nonblocking || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}
}  // namespace detail

// pipe(2) with both ends close-on-exec. 0, or -1 with errno set.
inline int cloexec_pipe(int fds[2]) {
#if defined(__linux__) && !defined(QORL_PORTABLE_FALLBACKS)
  return pipe2(fds, O_CLOEXEC);
#else
  if (pipe(fds) != 0) return -1;
  if (detail::mark(fds[0], false) && detail::mark(fds[1], false)) return 0;
  close(fds[0]);
  close(fds[1]);
  return -1;
#endif
}

// A close-on-exec stream socket, non-blocking when asked. The descriptor, or -1 with
// errno set.
inline int cloexec_socket(int family, bool nonblocking) {
#if defined(SOCK_CLOEXEC) && !defined(QORL_PORTABLE_FALLBACKS)
  return socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#else
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  bool ok = detail::mark(fd, nonblocking);
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  ok = ok && setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
  if (ok) return fd;
  close(fd);
  return -1;
#endif
}

// accept(2) giving a close-on-exec descriptor, or -1 with errno set.
inline int cloexec_accept(int listener) {
#if defined(__linux__) && !defined(QORL_PORTABLE_FALLBACKS)
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0 || detail::mark(fd, false)) return fd;
  close(fd);
  return -1;
#endif
}

// A pipe that wakes a thread asleep in poll(2) on fd(): any thread may nudge(); the
// sleeper drain()s it once awake. Both ends are non-blocking, so a nudge never waits
// (a full pipe already has the sleeper's attention). Not valid() when the system is
// out of descriptors: the sleeper must then look on a timer instead.
class WakePipe {
 public:
  WakePipe() {
    if (cloexec_pipe(fds_) != 0) return;
    for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~WakePipe() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  bool valid() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  void nudge() const {
    const char byte = 1;
    while (fds_[1] >= 0 && write(fds_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  void drain() const {
    char drained[64];
    while (fds_[0] >= 0 && read(fds_[0], drained, sizeof drained) > 0) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace nimbret
