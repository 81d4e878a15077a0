#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <utility>

#include <glib-unix.h>
#include <malloc.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "shell/grants.hpp"
#include "shell/gtk/gl.hpp"
#include "shell/gtk/shell.hpp"

namespace shell::gtk {
namespace {

constexpr int kSetupFailedCode = 101;
// Long enough for the page's work right after the reveal (the later features, the player's
// start) to be done with.
constexpr unsigned kSettleSeconds = 3;
constexpr int kFixedTrimThreshold = 128 * 1024;
// JavaScriptCore's own count is 1,000.
constexpr const char* kOptimizerThreshold = "20000";

std::string_view field_text(const GLogField& field) {
    if (field.value == nullptr)
        return {};
    const auto* text = static_cast<const char*>(field.value);
    return field.length < 0 ? std::string_view(text)
                            : std::string_view(text, static_cast<std::size_t>(field.length));
}

// GLib's, GTK's and WebKit's records go to the program's log, each under its library's domain.
GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                                   gpointer) {
    std::string_view domain, message;
    for (gsize i = 0; i < count; ++i) {
        const std::string_view key(fields[i].key);
        if (key == "GLIB_DOMAIN")
            domain = field_text(fields[i]);
        else if (key == "MESSAGE")
            message = field_text(fields[i]);
    }
    const auto level = (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) ? qlog::Level::Error
                       : (flags & G_LOG_LEVEL_WARNING)                      ? qlog::Level::Warn
                       : (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? qlog::Level::Info
                                                                            : qlog::Level::Debug;
    if (level == qlog::Level::Debug)
        return G_LOG_WRITER_HANDLED;
    try {
        const auto target = domain.empty() ? std::string("glib") : fmt::format("glib::{}", domain);
        qlog::write(level, target, message);
    } catch (...) {
        return G_LOG_WRITER_UNHANDLED;
    }
    return G_LOG_WRITER_HANDLED;
}

// GLib's own locking is invisible to ThreadSanitizer: a hand-over through the main loop is told
// to it, so that what the sender wrote before counts as seen by the receiver.
void handing_over([[maybe_unused]] void* item) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(item);
#endif
}
void taking_over([[maybe_unused]] void* item) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(item);
#endif
}

struct MainJob {
    std::function<void()> fn;
    std::mutex mutex; // guards done
    std::condition_variable finished;
    bool done = false;
};

gboolean run_main_job(gpointer data) {
    auto* job = static_cast<MainJob*>(data);
    taking_over(job);
    guarded("main-thread task", job->fn);
    // Notified under the lock: the job lives on the caller's stack, and the caller may return
    // (ending it) as soon as it sees `done`, so nothing may touch the job after the unlock.
    std::lock_guard lock(job->mutex);
    job->done = true;
    job->finished.notify_one();
    return G_SOURCE_REMOVE;
}

struct Posted {
    std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
    taking_over(data);
    guarded("main-thread task", static_cast<Posted*>(data)->fn);
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
    delete static_cast<Posted*>(data);
}

// The process's own arguments, the program path first.
std::vector<std::string> own_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto end = bytes.find('\0', at);
        args.push_back(bytes.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return args;
}

std::string current_folder() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::string() : path.string();
}

bool is_user_input(GdkEventType type) {
    return type == GDK_MOTION_NOTIFY || type == GDK_BUTTON_PRESS || type == GDK_KEY_PRESS ||
           type == GDK_SCROLL;
}

// GTK drops the delete event of a window under another window's modal grab: the window
// manager's close of the main window while a dialog is open is taken here, before GTK.
void handle_event(GdkEvent* event, gpointer data) {
    auto* app = static_cast<GtkApp*>(data);
    if (is_user_input(event->type))
        app->note_input();
    if (event->type == GDK_DELETE && app->window() &&
        app->window()->close_blocked_by_grab(event->any.window)) {
        guarded("window close", [&] { app->window()->request_close(); });
        return;
    }
    gtk_main_do_event(event);
}

gboolean on_exit_signal(gpointer data) {
    guarded("exit signal", [&] { static_cast<GtkApp*>(data)->exit(0); });
    return G_SOURCE_CONTINUE;
}

// Takes the single-instance lock, or hands this launch to the running instance and ends.
std::optional<InstanceLock> single_instance(const AppConfig& config) {
    auto dir = instance_dir(default_runtime_dir());
    if (!dir) {
        std::fprintf(stderr, "single instance unavailable: %s\n", dir.error().c_str());
        return std::nullopt;
    }
    auto lock = InstanceLock::acquire(*dir, config.identifier);
    if (!lock) {
        std::fprintf(stderr, "single instance unavailable: %s\n", lock.error().c_str());
        return std::nullopt;
    }
    if (*lock)
        return std::move(*lock);
    if (auto sent = send_handover(*dir, config.identifier, {own_arguments(), current_folder()});
        !sent)
        std::fprintf(stderr, "could not reach the running instance: %s\n", sent.error().c_str());
    _exit(0);
}

} // namespace

void guarded(std::string_view name, const std::function<void()>& body) {
    try {
        diag::panic_guard(name, body);
    } catch (...) {
        // The guard's own logging failed; nothing may unwind into C frames.
    }
}

GtkApp::GtkApp(AppConfig config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()),
      token_(make_bridge_token()) {
    std::vector<std::string> media_sources;
    for (const auto& scheme : config_.uri_schemes)
        media_sources.push_back(scheme.name + ":");
    assets_ = std::make_unique<AssetServer>(stored_files(), std::move(media_sources));
}

GtkApp::~GtkApp() = default;

bool GtkApp::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

void GtkApp::run_on_main(const std::function<void()>& fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    MainJob job{fn, {}, {}, false};
    handing_over(&job);
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_job, &job, nullptr);
    std::unique_lock lock(job.mutex);
    job.finished.wait(lock, [&] { return job.done; });
}

void GtkApp::post_to_main(std::function<void()> fn, std::chrono::milliseconds delay) {
    auto* posted = new Posted{std::move(fn)};
    handing_over(posted);
    if (delay.count() > 0)
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run_posted,
                           posted, drop_posted);
    else
        g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, drop_posted);
}

void GtkApp::emit(std::string_view event, const OrderedJson& payload) {
    if (events_.push(event, payload))
        post_to_main([this] { flush_events(); });
}

void GtkApp::flush_events() {
    if (!window_ || !window_->webview()) {
        while (events_.take_script()) {
        }
        return;
    }
    auto script = events_.take_script();
    if (!script)
        return;
    // One batch in flight at a time keeps the order; the next goes once this one ran.
    webkit_web_view_evaluate_javascript(
        window_->webview(), script->c_str(), static_cast<gssize>(script->size()), nullptr, nullptr,
        nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            guarded("event delivery", [&] {
                GError* error = nullptr;
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(view), result, &error))
                    g_object_unref(value);
                if (error)
                    g_error_free(error);
                static_cast<GtkApp*>(data)->flush_events();
            });
        },
        this);
}

void GtkApp::exit(int code) {
    post_to_main([this, code] {
        if (exiting_)
            return;
        exiting_ = true;
        exit_code_ = code;
        if (config_.on_run_event)
            config_.on_run_event(*this, {.kind = RunEventKind::ExitRequested, .code = code});
        cancel_dialogs();
        g_main_loop_quit(loop_);
    });
}

void GtkApp::keep_dialog(const void* key, std::function<void()> cancel) {
    dialogs_.emplace_back(key, std::move(cancel));
}

void GtkApp::drop_dialog(const void* key) {
    std::erase_if(dialogs_, [key](const auto& dialog) { return dialog.first == key; });
}

void GtkApp::cancel_dialogs() {
    auto open = std::move(dialogs_);
    dialogs_.clear();
    for (auto& [key, cancel] : open)
        guarded("dialog at exit", cancel);
}

Status GtkApp::open_with_system(std::string_view path_or_url) {
    return launch_default(path_or_url);
}

Status GtkApp::notify(std::string_view title, std::string_view body) {
    return send_notification(kProductName, title, body);
}

void GtkApp::note_input() {
    if (std::exchange(input_seen_, true))
        return;
    window_event({.kind = WindowEventKind::Input});
}

// What start-up freed (the GL probe's driver state, the page's files as they were served) stays
// with malloc for reuse that a program at rest never makes, and the stored files' pages stay
// mapped: both go back once the window has settled.
void GtkApp::note_mapped() {
    if (std::exchange(mapped_before_, true))
        return;
    g_timeout_add_seconds(
        kSettleSeconds,
        [](gpointer data) -> gboolean {
            malloc_trim(0);
            static_cast<const AssetServer*>(data)->release_pages();
            return G_SOURCE_REMOVE;
        },
        assets_.get());
}

void GtkApp::note_page_requested() {
    if (std::exchange(page_requested_, true) || !config_.on_run_event)
        return;
    guarded("page requested",
            [&] { config_.on_run_event(*this, {.kind = RunEventKind::PageRequested, .code = 0}); });
}

void GtkApp::window_event(const WindowEvent& event) {
    if (config_.on_window_event)
        config_.on_window_event(*this, event);
}

void GtkApp::enqueue_call(BridgeCall call, Responder responder) {
    {
        std::lock_guard lock(calls_mutex_);
        calls_.push_back({std::move(call), std::move(responder)});
    }
    calls_ready_.notify_one();
}

void GtkApp::start_dispatcher() {
    dispatcher_ = std::thread([this] {
        diag::set_thread_name("quen-ipc");
        dispatcher_loop();
    });
    dispatcher_.detach();
}

void GtkApp::dispatcher_loop() {
    for (;;) {
        Call next;
        {
            std::unique_lock lock(calls_mutex_);
            calls_ready_.wait(lock, [&] { return calls_open_ && !calls_.empty(); });
            next = std::move(calls_.front());
            calls_.pop_front();
        }
        // A throwing handler drops the responder, which then answers the fallback error.
        guarded("quen-ipc", [&] { run_call(next.call, next.responder); });
        next.responder = Responder();
    }
}

void GtkApp::run_call(BridgeCall& call, Responder& responder) {
    if (call.kind == BridgeCall::Kind::Operation) {
        if (!is_granted(call.name))
            return responder.reject(acl_refusal(call.name));
        post_to_main([this, call = std::move(call),
                      responder = std::make_shared<Responder>(std::move(responder))] {
            run_operation(*this, call.name, call.args, std::move(*responder));
        });
        return;
    }
    Invocation invocation{.command = call.name,
                          .body = std::move(call.args),
                          .raw_body = false,
                          .window = window_.get(),
                          .responder = std::move(responder)};
    const bool known = config_.invoke && config_.invoke(*this, std::move(invocation));
    if (!known)
        invocation.responder.reject(fmt::format("Command {} not found", call.name));
}

void GtkApp::keep_instance_lock(InstanceLock lock) {
    instance_.emplace(std::move(lock));
}

void GtkApp::watch_second_launches() {
    if (!instance_)
        return;
    g_unix_fd_add(
        instance_->listen_fd(), G_IO_IN,
        +[](gint fd, GIOCondition, gpointer data) -> gboolean {
            guarded("second launch", [&] {
                auto* self = static_cast<GtkApp*>(data);
                UniqueFd connection(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
                if (!connection)
                    return;
                auto handover = InstanceLock::receive(connection.get(), std::chrono::seconds(1));
                if (!handover) {
                    qlog::warn(kTarget, "second launch ignored: {}", handover.error());
                    return;
                }
                if (self->config_.on_second_instance)
                    self->config_.on_second_instance(*self, std::move(handover->args),
                                                     std::move(handover->cwd));
            });
            return G_SOURCE_CONTINUE;
        },
        this);
}

void GtkApp::run_setup() {
    // A failed or panicking setup ends the program: it would otherwise run half set up.
    std::optional<std::string> failure;
    try {
        if (Status status = config_.setup ? config_.setup(*this) : Status{}; !status)
            failure = status.error();
    } catch (const diag::Panic& panic) {
        failure = fmt::format("the setup hook panicked: {}", panic.what()); // reported at the raise
    } catch (...) {
        const auto message = diag::panic_message(std::current_exception());
        guarded("setup", [&] { diag::write_crash_log(message); });
        failure = fmt::format("the setup hook panicked: {}", message);
    }
    if (failure) {
        std::fprintf(stderr, "error while running the setup hook: %s\n", failure->c_str());
        guarded("setup", [&] { qlog::error(kTarget, "setup failed: {}", *failure); });
        qlog::flush();
        _exit(kSetupFailedCode);
    }
    {
        std::lock_guard lock(calls_mutex_);
        calls_open_ = true;
    }
    calls_ready_.notify_all();
    if (config_.on_run_event)
        config_.on_run_event(*this, {.kind = RunEventKind::Ready, .code = 0});
}

void GtkApp::run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    // The web process's start is the longest wait before the page: it begins before the window
    // is built, and the view joins the window once that exists.
    WebKitWebView* webview = create_webview(*this, &context_);
    window_ = std::make_unique<MainWindow>(*this);
    if (!config_.icon_pngs.empty()) {
        GList* icons = nullptr;
        for (const auto png : config_.icon_pngs) {
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr)) {
                if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
                    icons = g_list_append(icons, g_object_ref(pixbuf));
            } else {
                gdk_pixbuf_loader_close(loader, nullptr);
            }
            g_object_unref(loader);
        }
        if (icons)
            gtk_window_set_icon_list(window_->gtk(), icons);
        else
            qlog::warn(kTarget,
                       "failed to load the default window icon from the application icon "
                       "resource: {}",
                       "no image could be decoded");
        g_list_free_full(icons, g_object_unref);
    }
    window_->attach_webview(webview);
    if (config_.on_built)
        guarded("on_built", [&] { config_.on_built(*this); });

    gdk_event_handler_set(handle_event, this, nullptr);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(signal, on_exit_signal, this);
    watch_second_launches();
    start_dispatcher();
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer data) -> gboolean {
            static_cast<GtkApp*>(data)->run_setup();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);

    g_main_loop_run(loop_);
    finish_exit();
}

void GtkApp::finish_exit() {
    const int code = exit_code_;
    if (config_.on_run_event)
        guarded("exit",
                [&] { config_.on_run_event(*this, {.kind = RunEventKind::Exit, .code = code}); });
    qlog::flush();
    // Returning would run global destructors under detached worker threads.
    _exit(code);
}

// glibc raises its thresholds after a large block is freed, and from then on keeps up to twice
// that block's size of freed memory for reuse: the web process does so while the page starts
// and keeps about 5 MB that it never uses again. Giving the thresholds a value (glibc's own
// starting one) keeps them fixed. WebKit's web and network processes start with this
// environment; the program's own heap is trimmed once the window has settled. Tunables the
// user gives are theirs and left alone.
void fix_helpers_malloc_thresholds() {
    if (std::getenv("GLIBC_TUNABLES") == nullptr)
        setenv("GLIBC_TUNABLES",
               fmt::format("glibc.malloc.trim_threshold={}", kFixedTrimThreshold).c_str(), 0);
}

// JavaScriptCore hands a function to its optimizing compiler once it has run about a thousand
// times. The page's start-up and its screen preloads reach that with code that then rests, and
// those compilations keep about 4 MB in the web process. Twenty times the count leaves the
// optimizer to code that stays busy (long lists, sorting); the first compiled tier runs the rest.
// A value the user gives is theirs.
void raise_helpers_optimizer_threshold() {
    setenv("JSC_thresholdForOptimizeAfterWarmUp", kOptimizerThreshold, 0);
}

} // namespace shell::gtk

namespace shell {

[[noreturn]] void run_app(AppConfig config) {
    // Window placement needs positions, which Wayland does not give.
    setenv("GDK_BACKEND", "x11", 0);
    gtk::fix_helpers_malloc_thresholds();
    gtk::raise_helpers_optimizer_threshold();
    std::optional<InstanceLock> lock;
    if (config.single_instance)
        lock = gtk::single_instance(config);

    if (!config.log_file.empty()) {
        std::string error;
        if (!qlog::configure({.file = config.log_file, .to_stdout = true}, &error)) {
            std::fprintf(stderr,
                         "error while running the application: the log plugin failed: %s: %s\n",
                         config.log_file.c_str(), error.c_str());
            _exit(gtk::kSetupFailedCode);
        }
    }
    g_log_set_writer_func(gtk::write_glib_record, nullptr, nullptr);
    // Without a render node the renderer can only be a software one: chosen here, before the
    // probe's thread reads the environment in the GL driver.
    if (!gtk::render_node_present())
        gtk::paint_layers_with_cpu();
    // Loading the GL driver takes longer than starting GTK and building the window, and the
    // web process may start only once the renderer is known: the driver loads on a thread of
    // its own, on a connection opened here, before GTK's.
    auto renderer =
        std::async(std::launch::async, [probe = gtk::RendererProbe::connect()]() mutable {
            probe.ask();
            return std::move(probe);
        });
    gtk_init(nullptr, nullptr);
    // The app handle lives until _exit.
    auto* app = new gtk::GtkApp(std::move(config));
    app->keep_renderer_probe(std::move(renderer));
    if (lock)
        app->keep_instance_lock(std::move(*lock));
    app->run();
}

} // namespace shell
