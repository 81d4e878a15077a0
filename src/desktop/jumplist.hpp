#pragma once
// The jump list's recent files, rebuilt from the watch history when it changes.
#include <functional>

namespace jumplist {

// Connects the jump-list worker: set once by the setup hook; later calls are ignored.
void connect(std::function<void()> sender);

// Asks the worker to rebuild the recent files; does nothing while no worker is connected.
void notify();

// The same signal under the name the settings module calls; to be folded into notify().
inline void request_refresh() {
    notify();
}

} // namespace jumplist
