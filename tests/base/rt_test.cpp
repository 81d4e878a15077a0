// The runtime's lanes for long blocking work: how many run at once and what waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/rt.hpp"

namespace {

using namespace std::chrono_literals;

// Six jobs block on release, so the two lanes stay occupied while the counts are read. Afterwards
// peak shows that no third job ever ran beside them.
TEST(Lanes, AFewRunAtOnceAndTheRestWaitTheirTurn) {
    std::mutex mutex; // guards started, running, peak and release
    std::condition_variable changed;
    std::vector<int> started;
    int running = 0, peak = 0;
    bool release = false;
    rt::Lanes lanes(2, "quen-test");
    for (int i = 0; i < 6; ++i)
        lanes.post([&, i] {
            std::unique_lock lock(mutex);
            started.push_back(i);
            peak = std::max(peak, ++running);
            changed.notify_all();
            // Waiting gives up the mutex, which lets the other lane and the test thread get in.
            changed.wait(lock, [&] { return release; });
            --running;
        });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return started.size() == 2; }));
        EXPECT_EQ(lanes.active(), 2u);
        EXPECT_EQ(lanes.queued(), 4u);
        // The two lanes may start in either order, so the numbers are sorted before comparing.
        std::vector<int> first = started;
        std::sort(first.begin(), first.end());
        EXPECT_EQ(first, (std::vector<int>{0, 1})); // the first posted go first
        release = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return started.size() == 6; }));
    }
    // A job's last statement runs before its lane counts as idle, so the count is polled, for
    // about 20 s at most.
    for (int i = 0; i < 4000 && lanes.active() > 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lanes.active(), 0u);
    EXPECT_EQ(lanes.queued(), 0u);
    EXPECT_EQ(peak, 2);
}

// Linux lists one entry per thread in this folder.
std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

TEST(Lanes, AThreadStartsOnlyWhenAJobFindsNoIdleOne) {
    const auto before = threads_of_this_process();
    rt::Lanes lanes(4, "quen-test");
    // Creating the lanes must not start a thread yet.
    EXPECT_EQ(threads_of_this_process(), before);
    std::set<std::thread::id> ran_on;
    for (int i = 0; i < 5; ++i) { // one at a time: the first lane takes them all
        std::promise<std::thread::id> done;
        lanes.post([&] { done.set_value(std::this_thread::get_id()); });
        ran_on.insert(done.get_future().get());
        // The promise is fulfilled inside the job, so the lane may still be active. Posting before
        // it is idle could start a second thread.
        for (int wait = 0; wait < 4000 && lanes.active() > 0; ++wait)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(threads_of_this_process(), before + 1);
}

} // namespace
