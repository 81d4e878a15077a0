#include "base/rt.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/diag.hpp"
#include "base/log.hpp"

namespace rt {
namespace {

thread_local bool t_runtime_thread = false;

class Runtime {
  public:
    Runtime() : work_(asio::make_work_guard(io_)), blocking_(kBlockingThreads, "quen-blocking") {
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
    Lanes& blocking() { return blocking_; }

  private:
    static constexpr std::size_t kBlockingThreads = 16;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    Lanes blocking_;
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
    std::call_once(logged, [what] { qlog::error("base", "{}", what); });
#endif
}

void spawn(std::function<void()> task) {
    asio::post(runtime().io(), guarded(std::move(task)));
}

void spawn_blocking(std::function<void()> task) {
    runtime().blocking().post(std::move(task));
}

void after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(runtime().io(), delay);
    timer->async_wait([timer, task = guarded(std::move(task))](const std::error_code& ec) {
        if (!ec)
            task();
    });
}

struct Lanes::Shared {
    mutable std::mutex mutex; // guards everything below
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t active = 0;
    std::size_t idle = 0; // threads waiting for a job
    bool stop = false;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            changed.wait(lock, [this] { return stop || !queue.empty(); });
            --idle;
            if (stop)
                return;
            auto job = std::move(queue.front());
            queue.pop_front();
            ++active;
            lock.unlock();
            diag::panic_guard("task", job);
            job = nullptr; // what the job holds goes before it counts as done
            lock.lock();
            --active;
        }
    }
};

Lanes::Lanes(std::size_t lanes, std::string thread_name)
    : shared_(std::make_shared<Shared>()), lanes_(lanes), thread_name_(std::move(thread_name)) {}

Lanes::~Lanes() {
    std::deque<std::function<void()>> dropped; // let go of outside the lock
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        dropped.swap(shared_->queue);
        threads.swap(shared_->threads);
    }
    shared_->changed.notify_all();
    for (auto& t : threads) {
        // The last owner can let go inside one of its own jobs.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();
        else
            t.join();
    }
}

// Threads start as work needs them, so lanes that are never busy cost nothing at rest.
bool Lanes::add_lane_locked() {
    try {
        shared_->threads.emplace_back([shared = shared_, name = thread_name_] {
            diag::set_thread_name(name);
            shared->run();
        });
        return true;
    } catch (const std::system_error&) {
        return false; // fewer lanes; with none, each job runs where it is posted
    }
}

void Lanes::post(std::function<void()> job) {
    // Once queued, the job can run and let go of this object's last owner before this returns.
    auto shared = shared_;
    std::unique_lock lock(shared->mutex);
    if (shared->stop)
        return; // the owner is going: nothing would run it
    if (shared->idle <= shared->queue.size() && shared->threads.size() < lanes_ &&
        !add_lane_locked() && shared->threads.empty()) {
        lock.unlock();
        diag::panic_guard("task", job);
        return;
    }
    shared->queue.push_back(std::move(job));
    shared->changed.notify_one();
}

std::size_t Lanes::active() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->active;
}

std::size_t Lanes::queued() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
}

} // namespace rt
