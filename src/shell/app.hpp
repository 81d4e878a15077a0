#pragma once
// What the backend needs of the desktop shell. The GTK shell implements it for the real
// window; FakeApp (fake.hpp) implements it in process for tests that need no display.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/state.hpp"
#include "shell/write_grants.hpp"

namespace shell {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Status = std::expected<void, std::string>;

// Takes exactly one answer for one page call. Dropping it unanswered answers a fallback
// error, so every call gets exactly one answer.
class Responder {
  public:
    // ok: the answer is a JSON value; !ok: it is an error text. `json` is the serialized value.
    using Deliver = std::function<void(bool ok, std::string json)>;

    Responder() = default;
    explicit Responder(Deliver deliver) : deliver_(std::move(deliver)) {}
    Responder(Responder&& other) noexcept;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void resolve(const Json& value);
    // Records keep their keys in the order their owner wrote them.
    void resolve(const nlohmann::ordered_json& value);
    // An answer already written as compact JSON text (large lists written straight to text).
    void resolve_serialized(std::string json);
    void reject(std::string_view error);
    bool answered() const { return !deliver_; }

    static constexpr std::string_view kDroppedText = "the command ended without an answer";

  private:
    Deliver deliver_;
};

class Window;

// One call of the page, owned by the dispatcher once handed over.
struct Invocation {
    std::string command;
    Json body = Json::object(); // the named arguments
    bool raw_body = false;      // a byte payload instead of JSON
    Window* window = nullptr;   // the calling web view's window, if any
    Responder responder;
};

struct Point {
    int x = 0, y = 0;
};
struct Size {
    int width = 0, height = 0;
};

// A native window. Every operation works from any thread: off the main thread it is posted
// to the main thread and waited for.
class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;

    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status minimize() = 0;
    virtual Status maximize() = 0;
    virtual Status unmaximize() = 0;
    virtual Status set_focus() = 0;
    virtual Status close() = 0;
    virtual Status set_fullscreen(bool on) = 0;
    virtual Status set_always_on_top(bool on) = 0;
    virtual Status set_position(Point physical) = 0;
    virtual Status set_size(Size physical) = 0;

    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual std::expected<bool, std::string> is_minimized() = 0;
    virtual std::expected<bool, std::string> is_maximized() = 0;
    virtual std::expected<bool, std::string> is_fullscreen() = 0;
    virtual std::expected<Point, std::string> outer_position() = 0;
    virtual std::expected<Size, std::string> inner_size() = 0;
    virtual std::expected<double, std::string> scale_factor() = 0;

    // Hides or shows the web content without touching the window.
    virtual void set_webview_visible(bool visible) = 0;
};

// The media keys of a keyboard (XF86AudioPlay and its kin) pressed in the window.
enum class MediaKey { PlayPause, Pause, Stop, Next, Previous };

// Run events of the window event loop. PageRequested: the web process asked for the page, once,
// so it has started.
enum class RunEventKind { Ready, PageRequested, ExitRequested, Exit };
struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    int code = 0;
};

// Window events of the window "main".
// Input: the first pointer or key input of the run, once.
enum class WindowEventKind { Moved, Resized, Focused, CloseRequested, Input };
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Resized;
    int x = 0, y = 0; // Moved: position; Resized: new inner size (0,0 when minimized)
    bool focused = false;
};

class App {
  public:
    virtual ~App() = default;

    StateRegistry& states() { return states_; }
    // The save dialog's answers, each good for one write of a file the page names.
    WriteGrants& write_grants() { return write_grants_; }
    // The files the user opened in this run, beside which a command may write.
    OpenedFiles& opened_files() { return opened_files_; }
    template <class T> std::shared_ptr<T> state() const { return states_.get<T>(); }

    // Queues an event for the page; any thread; delivered in order. The payload's members keep
    // their order; a plain Json payload converts implicitly (its keys then go out sorted).
    virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
    // The window "main", or nullptr when it does not exist (yet).
    virtual Window* main_window() = 0;
    // Runs `fn` on the main thread and waits; inline when called there.
    virtual void run_on_main(const std::function<void()>& fn) = 0;
    // Queues `fn` for the main thread after `delay` without waiting; any thread.
    virtual void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay = {}) = 0;
    virtual bool on_main_thread() const = 0;
    // Ends the event loop with `code`; any thread.
    virtual void exit(int code) = 0;

    // Opens a path or URL with the system's handler.
    virtual Status open_with_system(std::string_view path_or_url) = 0;
    // Shows a desktop notification.
    virtual Status notify(std::string_view title, std::string_view body) = 0;

  private:
    StateRegistry states_;
    WriteGrants write_grants_;
    OpenedFiles opened_files_;
};

} // namespace shell
