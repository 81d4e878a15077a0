// Makes the start's race certain in the test program when QUEN_TEST_GRAB_RACE is set: an X
// connection opened on a thread other than the main one waits until the main thread holds a
// server grab, and that grab lasts until the connection is inside its connect, where Xlib holds
// its global lock and the grabbed server never answers. A start that opens a connection on a
// thread while GTK initialises then never shows its window; a start that opens none there goes
// through untouched. The program exports these functions, so GDK's and Xlib's own calls reach
// them first.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace {

// A thread whose connect comes after GTK's grab is not held for ever.
constexpr auto kLongestHold = std::chrono::seconds(20);

struct Race {
    std::mutex mutex; // guards the three flags
    std::condition_variable changed;
    bool thread_waiting = false;
    bool grabbed = false;
    bool connecting = false;
};

Race& race() {
    static Race shared;
    return shared;
}

const bool enabled = std::getenv("QUEN_TEST_GRAB_RACE") != nullptr;

bool on_main_thread() {
    return ::gettid() == ::getpid();
}

template <class F> F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void note_connecting() {
    if (!enabled || on_main_thread())
        return;
    auto& r = race();
    {
        std::lock_guard lock(r.mutex);
        r.connecting = true;
    }
    r.changed.notify_all();
}

} // namespace

extern "C" Display* XOpenDisplay(const char* name) {
    static const auto real = next<Display* (*)(const char*)>("XOpenDisplay");
    if (enabled && !on_main_thread()) {
        auto& r = race();
        std::unique_lock lock(r.mutex);
        r.thread_waiting = true;
        r.changed.wait_for(lock, kLongestHold, [&] { return r.grabbed; });
    }
    return real(name);
}

extern "C" int XGrabServer(Display* display) {
    static const auto real = next<int (*)(Display*)>("XGrabServer");
    const int result = real(display);
    if (enabled && on_main_thread()) {
        XSync(display, False); // the server holds the grab before the thread connects
        auto& r = race();
        std::unique_lock lock(r.mutex);
        if (r.thread_waiting && !r.grabbed) {
            r.grabbed = true;
            r.changed.notify_all();
            r.changed.wait_for(lock, kLongestHold, [&] { return r.connecting; });
        }
    }
    return result;
}

// Xlib's connect calls one of these, its global lock held.
extern "C" void* xcb_connect(const char* name, int* screen) {
    static const auto real = next<void* (*)(const char*, int*)>("xcb_connect");
    note_connecting();
    return real(name, screen);
}

extern "C" void* xcb_connect_to_display_with_auth_info(const char* name, void* auth, int* screen) {
    static const auto real =
        next<void* (*)(const char*, void*, int*)>("xcb_connect_to_display_with_auth_info");
    note_connecting();
    return real(name, auth, screen);
}
