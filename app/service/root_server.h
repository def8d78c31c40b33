// The server that sudo started as root for the desktop launcher leaves its process
// id in a directory only root can change (/run/qorl, /var/run/qorl on macOS), and
// the launcher stops it through the passwordless rule with the same program's stop
// command, which signals that one process only after checking that it runs this
// very program. So the rule grants no power over any other process.
#pragma once

#include <string>

namespace qorl {

// The word that makes the server program stop the root server instead of serving.
inline constexpr const char* STOP_MARK = "qorl-stop";

// For a server started through sudo as root: writes its pid file for port in
// run_dir (created, root's, when missing) and removes it when the object ends.
// Does nothing for any other server. Failures are reported and otherwise ignored:
// the server serves without one.
class RootPidFile {
 public:
  RootPidFile(const std::string& run_dir, int port);
  ~RootPidFile();
  RootPidFile(const RootPidFile&) = delete;
  RootPidFile& operator=(const RootPidFile&) = delete;

 private:
  std::string path_;
};

// The stop command: sends SIGTERM to the process named in run_dir's pid file for
// port when the file and its directory are root's alone and the process runs the
// same executable as this one. 0 when it was signalled, else 1 with the reason on
// standard error.
int stop_root_server(const std::string& run_dir, int port);

}  // namespace qorl
