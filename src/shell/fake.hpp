/*
 * Replaces the desktop with plain fields and lists that a test sets up and reads back. A window
 * operation records a name and updates its field; the app side appends events, notifications and
 * opened targets to lists. The take functions hand over a list and leave it empty, so a later
 * check sees only what is new. Posted work sits in a queue until the test runs it, whereas work
 * the caller waits for executes at once on the calling thread.
 */
#pragma once
// An in-process shell for tests that need no display: records emitted events and window
// calls, runs main-thread work inline.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/app.hpp"

namespace shell {

// The state flags are independent: maximizing changes neither the size nor the minimized flag, and
// showing does not unminimize. A test that needs such a combination sets the public fields itself.
class FakeWindow : public Window {
  public:
    std::string label() const override { return "main"; }
    Status show() override {
        return note("show", [&] { visible = true; });
    }
    Status hide() override {
        return note("hide", [&] { visible = false; });
    }
    Status unminimize() override {
        return note("unminimize", [&] { minimized = false; });
    }
    Status minimize() override {
        return note("minimize", [&] { minimized = true; });
    }
    Status maximize() override {
        return note("maximize", [&] { maximized = true; });
    }
    Status unmaximize() override {
        return note("unmaximize", [&] { maximized = false; });
    }
    Status set_focus() override {
        return note("focus", [] {});
    }
    Status close() override {
        return note("close", [] {});
    }
    Status set_fullscreen(bool on) override {
        // The name carries the value here, so the order of switching on and off can be read from
        // the calls; on-top records one name for both.
        return note(on ? "fullscreen on" : "fullscreen off", [&] { fullscreen = on; });
    }
    Status set_always_on_top(bool on) override {
        return note("on-top", [&] { on_top = on; });
    }
    Status set_position(Point p) override {
        return note("position", [&] { position = p; });
    }
    Status set_size(Size s) override {
        return note("size", [&] { size = s; });
    }
    std::expected<bool, std::string> is_visible() override { return visible; }
    std::expected<bool, std::string> is_minimized() override { return minimized; }
    std::expected<bool, std::string> is_maximized() override { return maximized; }
    std::expected<bool, std::string> is_fullscreen() override { return fullscreen; }
    std::expected<Point, std::string> outer_position() override { return position; }
    std::expected<Size, std::string> inner_size() override { return size; }
    // At a scale of 1.0 physical and logical pixels are the same number.
    std::expected<double, std::string> scale_factor() override { return 1.0; }
    // Returns no Status, so it repeats the steps of note() instead of using it.
    void set_webview_visible(bool v) override {
        std::lock_guard lock(mutex);
        calls.push_back(v ? "webview-show" : "webview-hide");
        webview_visible = v;
    }

    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::mutex mutex; // guards calls
    std::vector<std::string> calls;
    bool visible = false, minimized = false, maximized = false, fullscreen = false;
    bool on_top = false, webview_visible = true;
    Point position{100, 100};
    Size size{1280, 800};

  private:
    // Runs `change` under the lock, so the record and its effect belong together. `change` must
    // not call another recording operation: the mutex is not recursive. It has finished before the
    // return, so callers may capture their parameters by reference.
    template <class F> Status note(const char* name, F&& change) {
        std::lock_guard lock(mutex);
        calls.emplace_back(name);
        change();
        return {};
    }
};

// The state registry, write grants and opened files come from the base class, so tests work with
// the real ones.
class FakeApp : public App {
  public:
    void emit(std::string_view event, const OrderedJson& payload) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(event), payload);
    }
    // Points into this object, so it must not outlive the app; clearing has_window plays a window
    // that does not exist yet.
    Window* main_window() override { return has_window ? &window : nullptr; }
    // Called without the lock, so `fn` may emit or post in turn.
    void run_on_main(const std::function<void()>& fn) override { fn(); }
    // Posted work waits for run_posted(), as it would wait for the main loop.
    void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay = {}) override {
        std::lock_guard lock(mutex);
        // The delay is only kept for a test to inspect.
        posted.emplace_back(std::move(fn), delay);
    }
    // Runs what was posted so far, in posting order; returns how many ran.
    std::size_t run_posted() {
        std::vector<std::pair<std::function<void()>, std::chrono::milliseconds>> batch;
        {
            std::lock_guard lock(mutex);
            // Swapped out under the lock and run after it, since a job may post again; such a job
            // waits for the next call.
            batch = std::exchange(posted, {});
        }
        // Delays do not count: a job posted with 500 ms runs before one posted after it with none.
        for (auto& [fn, delay] : batch)
            fn();
        return batch.size();
    }
    bool on_main_thread() const override { return true; }
    void exit(int code) override {
        std::lock_guard lock(mutex);
        // Ends nothing; a second call overwrites the first code, and an empty optional means exit
        // was not called.
        exit_code = code;
    }
    Status open_with_system(std::string_view target) override {
        std::lock_guard lock(mutex);
        // A refused target is not recorded in `opened`.
        if (!open_error.empty())
            return std::unexpected(open_error);
        opened.emplace_back(target);
        return {};
    }
    Status notify(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex);
        notifications.emplace_back(title, body);
        return {};
    }

    std::vector<std::pair<std::string, OrderedJson>> take_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    std::mutex mutex; // guards events, opened, notifications, posted, exit_code
    std::vector<std::pair<std::string, OrderedJson>> events;
    std::vector<std::string> opened;
    std::string open_error; // non-empty: open_with_system fails with this text
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<std::pair<std::function<void()>, std::chrono::milliseconds>> posted;
    std::optional<int> exit_code;
    bool has_window = true;
    FakeWindow window;
};

} // namespace shell
