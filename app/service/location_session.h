// Where the resident location session lies for this program (beside its served tree:
// <prefix>/share/qorl/qorl_location_session.py, or the bundle's Resources), and the
// engine's settings from the environment, handed to the engine at start.
#pragma once

#include <string>

#include "engine/engine.h"

namespace qorl {

// The session program beside the served tree `served_tree`.
std::string session_program(const std::string& served_tree);

// The engine's options: the session program beside `served_tree` (none when it is
// empty), with the settings of the environment: QORL_SESSION_PYTHON, an interpreter for
// a toolkit that is only a command (the device simulator's); QORL_SESSION_PYTHONPATH,
// put first on the session's import path (the simulator's stand-in of the toolkit's
// library); QORL_SESSION_RENEW_SECONDS, how often an idle held point is sent again
// (above 0); QORL_WALK_POINTS_PER_SECOND, a walk's steps a second (1 to 4). For tests:
// QORL_TEST_TUNNEL_PORT, the tunnel daemon's status port (1-65535), and
// QORL_TEST_HOLD_SECONDS, a shorter wait for a set command's prompt.
nimbret::EngineOptions engine_options(const std::string& served_tree);

// Makes the program's engine with engine_options(served_tree).
void use_location_session(const std::string& served_tree);

}  // namespace qorl
