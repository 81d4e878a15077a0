/*
 * Runs background tasks on two sets of threads: a few that serve one Asio io_context, for spawn
 * and after, and a separate pool for spawn_blocking, so that long waits there do not hold up the
 * first set. Tasks are wrapped by guarded before they are queued. The runtime is created by the
 * first call that needs it.
 */
#include "core/rt.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "core/diag.hpp"
#include "core/log.hpp"

namespace rt {
namespace {

// Set only on the io_context threads, so on_runtime_thread is false inside a spawn_blocking task.
thread_local bool t_runtime_thread = false;

class Runtime {
  public:
    Runtime() : work_(asio::make_work_guard(io_)), blocking_(kBlockingThreads) {
        // hardware_concurrency may return 0, which becomes 2; 16 becomes 4.
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) {
            std::thread([this] {
                diag::set_thread_name("quen-rt");
                t_runtime_thread = true;
                io_.run();
            }).detach();
        }
    }

    asio::io_context& io() { return io_; }
    asio::thread_pool& blocking() { return blocking_; }

  private:
    static constexpr std::size_t kBlockingThreads = 16;
    asio::io_context io_;
    // Without this guard, run would return once no work was left, and its thread would end.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
};

Runtime& runtime() {
    static Runtime* instance = new Runtime; // lives for the whole run; never torn down
    return *instance;
}

// A task's exception must not unwind into Asio's run loop.
std::function<void()> guarded(std::function<void()> task) {
    return [task = std::move(task)] { diag::panic_guard("task", task); };
}

} // namespace

bool on_runtime_thread() {
    return t_runtime_thread;
}

void refuse_wait_on_runtime_thread(const char* what) {
#ifndef NDEBUG
    std::fprintf(stderr, "%s\n", what);
    std::abort();
#else
    static std::once_flag logged;
    // One flag serves all callers, so only the first message of the process is logged.
    std::call_once(logged, [what] { qlog::error("quen_lib", "{}", what); });
#endif
}

void spawn(std::function<void()> task) {
    asio::post(runtime().io(), guarded(std::move(task)));
}

void spawn_blocking(std::function<void()> task) {
    asio::post(runtime().blocking(), guarded(std::move(task)));
}

void after(std::chrono::milliseconds delay, std::function<void()> task) {
    // The handler holds the timer, because destroying it when after returns would cancel the wait.
    auto timer = std::make_shared<asio::steady_timer>(runtime().io(), delay);
    timer->async_wait([timer, task = guarded(std::move(task))](const std::error_code& ec) {
        if (!ec)
            task();
    });
}

} // namespace rt
