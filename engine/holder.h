// How the engine holds a point on the phone. Two ways, behind one interface: the
// toolkit's command line (`simulate-location set`, a process per point that holds the
// point until it is signalled) and the resident location session (engine/session.h),
// one process per phone that holds its connection open across points. The holder
// slot (location.cpp) keeps what holds the current point; a holder only sets, clears
// and lets go.
#pragma once

#include <string>

#include "engine/outcome.h"
#include "engine/process.h"

namespace nimbret {

// What a holder did with a point.
struct Hold {
  bool ok = false;
  std::string failure;  // the tool's words, when not ok
  Child process;        // the command line's process while it holds; invalid otherwise
  long session = 0;     // the session that holds the point; 0 otherwise
};

class PointHolder {
 public:
  virtual ~PointHolder() = default;
  // "command" or "session".
  virtual const char* kind() const = 0;
  // Sets the point and holds it; the holder of the previous point was released first.
  // Throws SpawnError when the tool cannot be started at all.
  virtual Hold set(double lat, double lng) = 0;
  // Puts the phone back on its real location: the message for the user (always ok).
  virtual Outcome clear() = 0;
  // Ends its own hold without asking the phone anything more (a route's play, which
  // goes through the command line, takes over).
  virtual void let_go() = 0;
  // Whether it reaches the phone already (a session that is up), so that a point set
  // through it needs no readiness check first.
  virtual bool connected() { return false; }
};

}  // namespace nimbret
