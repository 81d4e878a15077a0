// A stand-in libmpv with every client API entry point the binding loads, for the binding's and the
// start-up's error paths. Variants by compile definition:
//   FAKE_NO_API_VERSION  mpv_client_api_version is left out
//   FAKE_INIT_FAILS      mpv_initialize fails
// At run time: FAKE_MPV_INIT_DELAY_MS delays mpv_initialize; FAKE_MPV_INIT_HOLD names a FIFO
// that mpv_initialize reads to its end first (a start held until the test writes and closes
// it); FAKE_MPV_CREATE_NULL makes
// mpv_create fail; FAKE_MPV_QUIT_HOLDS makes "quit" wait until fake_release_quit (a player
// that never stops). Events are scripted by the test through fake_push_event.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mpv/client.h>

namespace {

struct Queue {
    std::deque<mpv_event> events;
    mpv_event current{};
};

struct Fake {
    std::mutex mutex; // guards everything below
    std::condition_variable cv;
    std::map<mpv_handle*, Queue> queues;
    std::vector<std::pair<std::string, std::string>> options;
    int destroyed = 0;
    bool quit_released = false;
    int quits_finished = 0;
};

// Never destroyed: pump threads may still be waiting on it when the process exits.
Fake& fake() {
    static Fake* f = new Fake;
    return *f;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void fake_push_event(mpv_handle* handle,
                                                            const mpv_event* ev) {
    std::lock_guard lock(fake().mutex);
    fake().queues[handle].events.push_back(*ev);
    fake().cv.notify_all();
}

__attribute__((visibility("default"))) int fake_destroyed() {
    std::lock_guard lock(fake().mutex);
    return fake().destroyed;
}

__attribute__((visibility("default"))) void fake_release_quit() {
    std::lock_guard lock(fake().mutex);
    fake().quit_released = true;
    fake().cv.notify_all();
}

__attribute__((visibility("default"))) int fake_quits_finished() {
    std::lock_guard lock(fake().mutex);
    return fake().quits_finished;
}

__attribute__((visibility("default"))) int fake_option_count() {
    std::lock_guard lock(fake().mutex);
    return static_cast<int>(fake().options.size());
}

mpv_handle* mpv_create() {
    if (std::getenv("FAKE_MPV_CREATE_NULL") != nullptr)
        return nullptr;
    // Each handle has its own event queue; handles are never freed (a test fixture).
    auto* handle = reinterpret_cast<mpv_handle*>(new int(0));
    std::lock_guard lock(fake().mutex);
    fake().queues[handle];
    return handle;
}

int mpv_initialize(mpv_handle*) {
    if (const char* delay = std::getenv("FAKE_MPV_INIT_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    if (const char* hold = std::getenv("FAKE_MPV_INIT_HOLD")) {
        // open() waits for the writer, read() for its close.
        if (int fd = ::open(hold, O_RDONLY); fd >= 0) {
            char byte;
            while (::read(fd, &byte, 1) > 0) {
            }
            ::close(fd);
        }
    }
#ifdef FAKE_INIT_FAILS
    return MPV_ERROR_INVALID_PARAMETER;
#else
    return 0;
#endif
}

void mpv_terminate_destroy(mpv_handle*) {
    std::lock_guard lock(fake().mutex);
    ++fake().destroyed;
}

int mpv_set_option_string(mpv_handle*, const char* name, const char* value) {
    if (std::strcmp(name, "bad-option") == 0)
        return MPV_ERROR_OPTION_NOT_FOUND;
    std::lock_guard lock(fake().mutex);
    fake().options.emplace_back(name, value);
    return 0;
}

int mpv_set_property(mpv_handle*, const char*, mpv_format, void*) {
    return 0;
}

int mpv_get_property(mpv_handle*, const char*, mpv_format, void*) {
    return MPV_ERROR_PROPERTY_UNAVAILABLE;
}

int mpv_command(mpv_handle*, const char** args) {
    if (args[0] == nullptr || std::strcmp(args[0], "quit") != 0)
        return 0;
    auto& f = fake();
    std::unique_lock lock(f.mutex);
    if (std::getenv("FAKE_MPV_QUIT_HOLDS") != nullptr)
        f.cv.wait(lock, [&] { return f.quit_released; });
    ++f.quits_finished;
    return 0;
}
int mpv_command_async(mpv_handle*, uint64_t, const char**) {
    return 0;
}
int mpv_observe_property(mpv_handle*, uint64_t, const char*, mpv_format) {
    return 0;
}

mpv_event* mpv_wait_event(mpv_handle* handle, double timeout) {
    auto& f = fake();
    std::unique_lock lock(f.mutex);
    auto& q = f.queues[handle];
    auto ready = [&] { return !q.events.empty(); };
    if (timeout < 0)
        f.cv.wait(lock, ready);
    else
        f.cv.wait_for(lock, std::chrono::duration<double>(timeout), ready);
    if (q.events.empty()) {
        q.current = mpv_event{};
    } else {
        q.current = q.events.front();
        q.events.pop_front();
    }
    return &q.current;
}

void mpv_wakeup(mpv_handle*) {}
void mpv_free_node_contents(mpv_node*) {}

const char* mpv_error_string(int error) {
    switch (error) {
    case MPV_ERROR_INVALID_PARAMETER:
        return "invalid parameter";
    case MPV_ERROR_OPTION_NOT_FOUND:
        return "option not found";
    case MPV_ERROR_PROPERTY_UNAVAILABLE:
        return "property unavailable";
    case MPV_ERROR_LOADING_FAILED:
        return "loading failed";
    default:
        return "unknown error";
    }
}

int mpv_request_log_messages(mpv_handle*, const char*) {
    return 0;
}

#ifndef FAKE_NO_API_VERSION
unsigned long mpv_client_api_version() {
    return MPV_CLIENT_API_VERSION;
}
#endif
}
