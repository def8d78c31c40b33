// What the holder slot lets tests reach that no caller needs: a point in the watcher's
// work where a test can make it slow.
#pragma once

#include <functional>

namespace nimbret {

// Runs `hook` on the slot's watcher thread each time a looping route's next play is
// about to be made (its file written, its process started), with the slot's lock let
// go; a null hook runs nothing.
void set_play_start_hook(std::function<void()> hook);

}  // namespace nimbret
