// A hold that outlives the service that started it. The set command holds the phone's
// point for as long as it runs, and it runs on after its service has gone (stopped,
// crashed, restarted as administrator). Its point, start, phone and process are kept
// in a private state file, so that the next service finds the hold, reports it, and
// can end it. The file is hold.json, mode 0600, in a directory of its own with mode
// 0700: $QORL_RUNTIME_DIR when set (tests), else qorl in $XDG_RUNTIME_DIR, else
// qorl-<uid> in $TMPDIR (or /tmp). A directory that is a link, not ours, or open to
// others is refused, and no record is kept.
//
// Records are kept only in a process that asks for them (the service): a program or a
// test that holds points on its own never finds, nor ends, another one's hold.
//
// A record names a process only as long as that very process runs: same pid, same
// command line, same start time. Anything else (the process ended, its pid was reused)
// makes the record stale; a stale record is removed when it is read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/outcome.h"

namespace nimbret {

// Turns record keeping on (off by default); every call below does nothing while off.
void keep_hold_records(bool on);

struct HoldRecord {
  double lat = 0, lng = 0;
  std::chrono::system_clock::time_point since;
  std::string phone;  // the phone's UDID; "" when not known
  int pid = 0;
  std::vector<std::string> command;  // the process's arguments
  std::string started;               // its start time as the system counts it
};

// Records that process pid (running now) holds lat, lng since `since` for the phone,
// replacing any record. Says why not (no such process, an unsafe directory, ...).
Outcome record_hold(int pid, double lat, double lng, std::chrono::system_clock::time_point since,
                    const std::string& phone);

// Removes the record, if there is one.
void forget_hold();

// The recorded hold while its process still runs; none (and a stale record removed)
// otherwise.
std::optional<HoldRecord> recorded_hold();

// Ends the recorded hold's process (SIGTERM, once it is checked to be that process),
// waits up to `seconds` for it to end, and removes the record. True when a process
// was signalled.
bool end_recorded_hold(double seconds = 3);

// The directory the record lives in (created on demand); "" when no safe one exists.
std::string hold_record_dir();

}  // namespace nimbret
