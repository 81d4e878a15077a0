#pragma once
// A gate a test opens once: whoever waits on it stays until then, as on a slow read.
#include <condition_variable>
#include <mutex>

namespace testgate {

struct Gate {
    std::mutex mutex; // guards open
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

} // namespace testgate
