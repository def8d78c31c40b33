// How the engine starts its children. Every toolkit command, daemon and session the
// engine runs is started through one Spawner, the engine's: the default starts real
// processes (Child::start); a test hands the engine its own, which can refuse a start
// (SpawnError, as a missing program does) or take its time before the child exists,
// without any program of its own on disk.
#pragma once

#include <string>
#include <vector>

#include "engine/process.h"

namespace nimbret {

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts argv[0] found through PATH. Throws SpawnError when it cannot be started.
  virtual Child start(const std::vector<std::string>& argv, const SpawnOptions& options) = 0;
};

// Real processes, through Child::start. One for the whole process, never destroyed.
Spawner& process_spawner();

}  // namespace nimbret
