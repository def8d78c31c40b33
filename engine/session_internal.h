// What the location session's tests need beyond engine/session.h.
#pragma once

namespace nimbret {

// Forgets the answer of session_usable(), so that the next call checks again (after a
// test changed the session's options).
void reset_session_check();

}  // namespace nimbret
