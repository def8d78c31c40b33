// A file only its owner can read, for data handed to a child process by path (the
// route the device tool replays). It lives in a directory of its own that mkdtemp
// makes (mode 0700, a name nobody could have planted), is created with mode 0600 so it
// is never readable by others even for a moment, and is removed with its directory
// when its owner ends. The directory's name carries our process id
// (qorl-private-PID-XXXXXX): what a process killed before it could remove its files
// left is found by that name and removed by the next process that writes one.
#pragma once

#include <string>
#include <string_view>

#include "engine/outcome.h"

namespace nimbret {

class PrivateFile {
 public:
  PrivateFile() = default;
  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&& other) noexcept;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  ~PrivateFile();  // removes the file and its directory

  // Writes `text` into a new file named `name` in a fresh private directory under
  // $TMPDIR (else /tmp); a file held before is removed first. Says "call: error" on
  // failure, leaving nothing behind. The first write of a process (per temporary
  // directory) first removes what dead processes left there.
  Outcome write(std::string_view name, std::string_view text);

  // The file's path; empty when none is held.
  const std::string& path() const { return path_; }

  // Removes the file and its directory now.
  void remove();

 private:
  std::string dir_, path_;
};

// Removes the private directories under $TMPDIR (else /tmp) that processes no longer
// running left, with the files in them: only directories (never links) owned by us
// whose name's process id names no live process. Failures are ignored.
void remove_left_private_files();

}  // namespace nimbret
