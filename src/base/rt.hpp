#pragma once
// The shared task runtime: a few worker threads for tasks and timers, and a separate
// pool for blocking work. Created on first use; lives for the whole run.
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace rt {

// A task on the runtime's workers (asynchronous commands, network work).
void spawn(std::function<void()> task);
// Blocking work (file walks, decoding, child processes): one pool task per call.
void spawn_blocking(std::function<void()> task);
// Runs `task` on a worker once `delay` has passed.
void after(std::chrono::milliseconds delay, std::function<void()> task);

// True on the runtime's task threads, where nothing may wait for blocking work.
bool on_runtime_thread();

// Waiting on a runtime thread would take it from every other task and timer: a debug build
// stops there with `what` on standard error; a release build logs it once and goes on.
void refuse_wait_on_runtime_thread(const char* what);

// Runs `fn` on the blocking pool and waits for its result; for threads outside the runtime.
template <class F> auto block_on(F fn) -> std::invoke_result_t<F> {
    if (on_runtime_thread())
        refuse_wait_on_runtime_thread("rt::block_on called on a runtime thread");
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result.get();
}

// A few threads of their own for long blocking work of one kind (transfers that last minutes):
// at most `lanes` jobs run at once and the rest wait in order, so such work never fills the
// blocking pool that everything else shares. A lane's thread starts when a job finds no idle
// one. At destruction, jobs still waiting are dropped and running ones are waited for.
class Lanes {
  public:
    Lanes(std::size_t lanes, std::string thread_name);
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    void post(std::function<void()> job);
    std::size_t active() const;
    std::size_t queued() const;

    struct Shared;

  private:
    bool add_lane_locked();

    std::shared_ptr<Shared> shared_; // the threads hold it too: a job may outlive the owner
    std::size_t lanes_;
    std::string thread_name_;
};

} // namespace rt
