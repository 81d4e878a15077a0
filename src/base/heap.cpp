#include "base/heap.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include "base/rt.hpp"

namespace heap {

namespace {

// Long enough for the engine to drop a removed track and for a reply to be sent.
constexpr std::chrono::milliseconds kSettle{2000};

std::atomic<bool> pending{false};

} // namespace

void give_back() {
    ::malloc_trim(0);
}

void give_back_soon() {
    if (pending.exchange(true))
        return;
    rt::after(kSettle, [] {
        rt::spawn_blocking([] {
            pending = false;
            give_back();
        });
    });
}

} // namespace heap
