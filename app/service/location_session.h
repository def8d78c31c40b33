// Where the resident location session lies for this program (beside its served tree:
// <prefix>/share/qorl/qorl_location_session.py, or the bundle's Resources), and its
// settings from the environment, handed to the engine at start.
#pragma once

#include <string>

namespace qorl {

// The session program beside the served tree `served_tree`.
std::string session_program(const std::string& served_tree);

// Tells the engine about the session program beside `served_tree`, with the settings
// of the environment: QORL_SESSION_PYTHON, an interpreter for a toolkit that is only
// a command (the device simulator's); QORL_SESSION_PYTHONPATH, put first on the
// session's import path (the simulator's stand-in of the toolkit's library);
// QORL_SESSION_RENEW_SECONDS, how often an idle held point is sent again (above 0).
void use_location_session(const std::string& served_tree);

}  // namespace qorl
