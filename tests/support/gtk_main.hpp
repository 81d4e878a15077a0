#pragma once
// Work from other threads handed to the GTK main loop and waited for, as the real shell does
// it; for tests and benchmarks that drive the video surface without the shell.
#include <condition_variable>
#include <functional>
#include <mutex>

#include <glib.h>

namespace gtkmain {

inline bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default());
}

inline void run_on_main(const std::function<void()>& fn) {
    if (on_main_thread())
        return fn();
    struct Call {
        const std::function<void()>* fn;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } call{&fn, {}, {}, false};
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (*c->fn)();
            std::lock_guard lock(c->m);
            c->done = true;
            c->cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        &call);
    std::unique_lock lock(call.m);
    call.cv.wait(lock, [&] { return call.done; });
}

} // namespace gtkmain
