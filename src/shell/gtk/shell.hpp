#pragma once
// The native shell: the application on GTK 3 and WebKitGTK 4.1.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/identity.hpp"
#include "shell/bridge.hpp"
#include "shell/builder.hpp"
#include "shell/gtk/gl.hpp"
#include "shell/instance.hpp"
#include "shell/protocol.hpp"

namespace shell::gtk {

inline constexpr std::string_view kTarget = "shell";
using identity::kProductName;

class GtkApp;

// Runs `body` as a catch boundary for a callback from C: nothing unwinds into GLib.
void guarded(std::string_view name, const std::function<void()>& body);

// The file chooser's glob for one extension of a dialog filter, matched without regard to case.
std::string extension_pattern(std::string_view extension);

// A file dialog's answer: the chosen path, or all of them when several may be chosen; null
// for none. A folder dialog answers only existing folders: GTK's location field accepts a typed
// name whose parent exists.
Json chooser_answer(const std::vector<std::string>& paths, bool multiple, bool folders);

// The folder a file dialog opens in: that of `defaultPath` (itself when it is a folder), else
// the user's folder that `startIn` names ("music", "videos"), else the home folder. GTK's own
// start, the recent files, takes no typed path.
std::string start_folder(const Json& args);

// Leaves only the edit actions of a context menu, with a separator only between two of them.
void keep_edit_actions(WebKitContextMenu* menu);

class MainWindow : public Window {
  public:
    explicit MainWindow(GtkApp& app);
    ~MainWindow() override;

    std::string label() const override { return "main"; }
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status minimize() override;
    Status maximize() override;
    Status unmaximize() override;
    Status set_focus() override;
    Status close() override;
    Status set_fullscreen(bool on) override;
    Status set_always_on_top(bool on) override;
    Status set_position(Point physical) override;
    Status set_size(Size physical) override;

    std::expected<bool, std::string> is_visible() override;
    std::expected<bool, std::string> is_minimized() override;
    std::expected<bool, std::string> is_maximized() override;
    std::expected<bool, std::string> is_fullscreen() override;
    std::expected<Point, std::string> outer_position() override;
    std::expected<Size, std::string> inner_size() override;
    std::expected<double, std::string> scale_factor() override;

    void set_webview_visible(bool visible) override;

    // Main thread only.
    GtkWindow* gtk() const { return GTK_WINDOW(window_); }
    GtkWidget* overlay() const { return overlay_; }
    GtkWidget* video() const { return video_; }
    WebKitWebView* webview() const { return webview_; }
    void attach_webview(WebKitWebView* webview);
    void replace_video(GtkWidget* surface);
    int scale() const;
    bool on_top() const { return on_top_; }
    GdkWindowState state() const { return state_; }
    void set_min_size(int width, int height); // logical pixels
    void center();
    void start_dragging();
    void note_button_press(const GdkEventButton& event);
    bool button_held(int button) const;
    // The resize edge under a point of the window, when it can be resized there.
    std::optional<GdkWindowEdge> edge_at(double x, double y) const;
    // A press on an edge starts resizing and is not the page's (true then).
    bool resize_from_edge(const GdkEventButton& event);
    // Shows the resize cursor over an edge; true while over one.
    bool track_edge_cursor(GtkWidget* widget, const GdkEventMotion& event);
    // Maximizes, restores or enters and leaves full screen, answering once the window shows
    // it: after the window-state event with the change and the configure after it, or after
    // kStateWaitMs. On X11 the calls return before the window manager has acted.
    void change_state(GdkWindowState bit, bool want, Responder responder);
    // The user's close: the application ends (from the window manager, the page or a menu).
    void request_close();
    // Whether GTK would drop a delete event for `target` because another window's modal
    // grab is in place (a dialog over the main window).
    bool close_blocked_by_grab(GdkWindow* target) const;

  private:
    struct StateWait {
        MainWindow* window = nullptr;
        GdkWindowState bit{};
        bool want = false;
        Size size_before{};
        bool state_seen = false;
        guint timeout = 0;
        Responder responder;
    };
    void finish_wait(StateWait* wait);
    void release_after_move(int button);
    void send_release(int button);
    void change_state_now(GdkWindowState bit, bool want, Responder responder);
    // Runs `step` once a size asked for has shown (at once when none is waiting), or after
    // kStateWaitMs when the window manager does not show it.
    void after_pending_size(std::move_only_function<void()> step);
    void run_after_size();
    // Runs `enter` once a size asked before the state has shown, telling it whether its ask is
    // still the newest for that state: a full screen turned off while it waits stays off.
    void enter_after_size(GdkWindowState bit, std::move_only_function<void(bool newest)> enter);
    std::uint32_t& asks_of(GdkWindowState bit);
    void ask_return_size(const GdkEventWindowState& event);
    void check_return_size();
    void note_state_waits(const GdkEventWindowState& event);
    void note_configure_waits();
    template <class F> auto on_main(F&& body) -> decltype(body());
    void connect_events();
    // Gives the hidden window and the web view their size before the page lays out.
    void allocate_hidden();
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_destroyed(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
    // The current size as a Resized event (the capture reads the whole placement from it).
    void report_size();
    // The current position and size as Moved and Resized events.
    void report_placement();
    // Shown, but not yet put on the screen by the window manager: its position is then the
    // window manager's passing one (openbox reparents it into a frame still at 0,0), so the
    // window answers the placement it asked for until the map.
    bool awaiting_placement() const;

    GtkApp& app_;
    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* video_ = nullptr;
    WebKitWebView* webview_ = nullptr;
    // Main-thread state.
    GdkWindowState state_ = GdkWindowState(0);
    bool on_top_ = false;
    bool user_position_ = false; // a position was set before the first map
    bool placed_ = false;        // put on the screen since it was last shown
    Point asked_position_{};     // where it was shown to go, physical pixels
    Size asked_size_{};
    int min_width_ = 0, min_height_ = 0;
    Point last_position_{-1, -1};
    Size last_size_{-1, -1};
    // A size asked for that the window manager has not shown yet (logical pixels).
    std::optional<Size> requested_size_;
    // A size asked just before a maximize or full screen, asked again when the state ends: the
    // window manager may have kept the size before as the one to come back to.
    std::optional<Size> return_size_;
    // The window manager can still show the size it kept after the state has ended: the next
    // configure is checked against the size asked.
    std::optional<Size> return_check_;
    int return_asks_left_ = 0;
    // How often each state was asked for, so that a waiting step knows a newer ask came.
    std::uint32_t fullscreen_asks_ = 0, maximize_asks_ = 0;
    std::optional<GdkWindowEdge> cursor_edge_;
    std::vector<std::unique_ptr<StateWait>> waits_;
    std::vector<std::move_only_function<void()>> after_size_;
    guint after_size_timeout_ = 0;
    // After a move: polls for the button's release, to hand it to the web view.
    guint release_watch_ = 0;
    int release_button_ = 1;
    int release_polls_ = 0;
    struct Press {
        int button = 0;
        int x_root = 0, y_root = 0;
        guint32 time = 0;
    } last_press_;
};

class GtkApp : public App {
  public:
    explicit GtkApp(AppConfig config);
    ~GtkApp() override;

    void emit(std::string_view event, const OrderedJson& payload) override;
    Window* main_window() override { return window_.get(); }
    void run_on_main(const std::function<void()>& fn) override;
    void post_to_main(std::function<void()> fn, std::chrono::milliseconds delay = {}) override;
    bool on_main_thread() const override;
    void exit(int code) override;
    Status open_with_system(std::string_view path_or_url) override;
    Status notify(std::string_view title, std::string_view body) override;

    [[noreturn]] void run();

    const AppConfig& config() const { return config_; }
    MainWindow* window() { return window_.get(); }
    const std::string& token() const { return token_; }
    const AssetServer& assets() const { return *assets_; }

    void window_event(const WindowEvent& event);
    // Sends the Input window event for the run's first pointer or key input; main thread.
    void note_input();
    // The window was mapped; the first time, start-up's leftovers are let go a little later.
    void note_mapped();
    // The page was asked for; the first time, the PageRequested run event; main thread.
    void note_page_requested();
    // A call from the page, in arrival order; held until setup has returned.
    void enqueue_call(BridgeCall call, Responder responder);
    void flush_events();

    void keep_instance_lock(InstanceLock lock);
    // The GL renderer, asked on a thread of its own while GTK starts.
    void keep_renderer_probe(std::future<RendererProbe> probe) { renderer_ = std::move(probe); }
    RendererProbe take_renderer() { return renderer_.valid() ? renderer_.get() : RendererProbe(); }

    // An open dialog and how to answer its caller "cancelled" and close it, done when the
    // application ends; main thread.
    void keep_dialog(const void* key, std::function<void()> cancel);
    void drop_dialog(const void* key);

  private:
    void cancel_dialogs();
    void run_setup();
    void start_dispatcher();
    void dispatcher_loop();
    void run_call(BridgeCall& call, Responder& responder);
    [[noreturn]] void finish_exit();
    void watch_second_launches();

    AppConfig config_;
    std::thread::id main_thread_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AssetServer> assets_;
    std::string token_;
    EventQueue events_;
    GMainLoop* loop_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    bool mapped_before_ = false;
    bool page_requested_ = false;
    std::optional<InstanceLock> instance_;
    std::future<RendererProbe> renderer_;

    std::atomic<int> exit_code_{0};
    bool exiting_ = false;    // main thread only
    bool input_seen_ = false; // main thread only
    // The open dialogs (keep_dialog); main thread only.
    std::vector<std::pair<const void*, std::function<void()>>> dialogs_;

    struct Call {
        BridgeCall call;
        Responder responder;
    };
    std::mutex calls_mutex_; // guards calls_ and calls_open_
    std::condition_variable calls_ready_;
    std::deque<Call> calls_;
    bool calls_open_ = false;
    std::thread dispatcher_;
};

// Builds the web context and view of the window (web.cpp).
WebKitWebView* create_webview(GtkApp& app, WebKitWebContext** context_out);

// Fixed malloc thresholds for the web and network processes, through GLIBC_TUNABLES; before
// they start.
void fix_helpers_malloc_thresholds();

// A later start of JavaScriptCore's optimizing compiler in the web process, through its
// environment; before it starts.
void raise_helpers_optimizer_threshold();

// The shell operations behind the granted keys (operations.cpp); main thread.
using OperationFn = void (*)(GtkApp&, const Json& args, Responder responder);
bool has_operation(std::string_view key);
void run_operation(GtkApp& app, std::string_view key, const Json& args, Responder responder);

// Dialog and opener operations (dialogs.cpp).
void open_dialog(GtkApp& app, const Json& args, Responder responder);
void save_dialog(GtkApp& app, const Json& args, Responder responder);
void message_dialog(GtkApp& app, const Json& args, Responder responder);
// The page's alert and confirm boxes as native dialogs ("script-dialog" handler).
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer app);
Status launch_default(std::string_view path_or_url);
// Waits for the notification service's answer (at most 10 s): call it from a worker.
Status send_notification(std::string_view app_name, std::string_view title, std::string_view body);

} // namespace shell::gtk
