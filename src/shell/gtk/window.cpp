#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/video.hpp"

namespace shell::gtk {
namespace {

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kMinWidth = 480, kMinHeight = 300;
// How long a state change may take to show before its operation answers all the same.
constexpr guint kStateWaitMs = 1000;
// How often the size asked before a full screen or maximize is asked again when the window
// manager's configures after the state show another: its last configures of the state and its
// own kept size can come after the state's end. A manager that keeps refusing is let be.
constexpr int kReturnAsks = 5;
// The states whose end gives the window back its size from before them.
constexpr auto kSized = GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED;
// How far from the window's border a press resizes instead of reaching the page.
constexpr double kEdgeBand = 5;
// A wider band in the corners, which are harder to hit.
constexpr double kCornerBand = 12;
// While the window manager moves the window, how often the button is asked after, and for how
// long at most (a hand holds a drag for seconds, not minutes).
constexpr guint kReleasePollMs = 40;
constexpr int kReleasePollLimit = 120'000 / kReleasePollMs;
// The state bit of each pointer button, by its number less one.
constexpr GdkModifierType kButtons[] = {GDK_BUTTON1_MASK, GDK_BUTTON2_MASK, GDK_BUTTON3_MASK,
                                        GDK_BUTTON4_MASK, GDK_BUTTON5_MASK};

const char* edge_cursor(GdkWindowEdge edge) {
    switch (edge) {
    case GDK_WINDOW_EDGE_NORTH_WEST:
        return "nw-resize";
    case GDK_WINDOW_EDGE_NORTH:
        return "n-resize";
    case GDK_WINDOW_EDGE_NORTH_EAST:
        return "ne-resize";
    case GDK_WINDOW_EDGE_WEST:
        return "w-resize";
    case GDK_WINDOW_EDGE_EAST:
        return "e-resize";
    case GDK_WINDOW_EDGE_SOUTH_WEST:
        return "sw-resize";
    case GDK_WINDOW_EDGE_SOUTH:
        return "s-resize";
    case GDK_WINDOW_EDGE_SOUTH_EAST:
        return "se-resize";
    }
    return "default";
}

} // namespace

template <class F> auto MainWindow::on_main(F&& body) -> decltype(body()) {
    if (app_.on_main_thread())
        return body();
    std::optional<decltype(body())> result;
    app_.run_on_main([&] { result.emplace(body()); });
    if (!result)
        return std::unexpected(std::string("the window did not answer"));
    return std::move(*result);
}

MainWindow::MainWindow(GtkApp& app) : app_(app) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    auto* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, kProductName.data());
    gtk_window_set_default_size(window, kWidth, kHeight);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    set_min_size(kMinWidth, kMinHeight);

    // No frame of the window manager's nor of GTK's theme: the page draws the whole window,
    // and its outermost pixels are the resize edges (see edge_at).
    gtk_window_set_decorated(window, FALSE);

    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
        gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);

    overlay_ = gtk_overlay_new();
    video_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(overlay_), video_);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(overlay_);
    connect_events();
    // Realized but not mapped: the page (or the watchdog) shows it.
    gtk_widget_realize(window_);
    allocate_hidden();
}

void MainWindow::allocate_hidden() {
    if (gtk_widget_get_mapped(window_))
        return;
    // GTK sizes a window only when it is shown; without this the page would lay out its first
    // screen in a view of no size and again at the real size when the window appears.
    GtkRequisition minimum{};
    gtk_widget_get_preferred_size(window_, &minimum, nullptr);
    int width = 0, height = 0;
    gtk_window_get_size(gtk(), &width, &height);
    GtkAllocation allocation{0, 0, std::max(width, minimum.width),
                             std::max(height, minimum.height)};
    gtk_widget_size_allocate(window_, &allocation);
}

MainWindow::~MainWindow() {
    for (auto& wait : waits_)
        if (wait->timeout)
            g_source_remove(wait->timeout);
    waits_.clear();
    if (after_size_timeout_)
        g_source_remove(after_size_timeout_);
    if (release_watch_)
        g_source_remove(release_watch_);
    if (window_) {
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
}

void MainWindow::attach_webview(WebKitWebView* webview) {
    webview_ = webview;
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), GTK_WIDGET(webview));
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), GTK_WIDGET(webview), FALSE);
    gtk_widget_show(GTK_WIDGET(webview));
    allocate_hidden();
}

void MainWindow::replace_video(GtkWidget* surface) {
    gtk_container_remove(GTK_CONTAINER(overlay_), video_);
    video_ = surface;
    gtk_container_add(GTK_CONTAINER(overlay_), video_);
    gtk_widget_show(video_);
}

int MainWindow::scale() const {
    return std::max(1, gtk_widget_get_scale_factor(window_));
}

void MainWindow::set_min_size(int width, int height) {
    min_width_ = width;
    min_height_ = height;
    GdkGeometry hints{};
    hints.min_width = width;
    hints.min_height = height;
    const auto mask =
        user_position_ ? GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_USER_POS) : GDK_HINT_MIN_SIZE;
    gtk_window_set_geometry_hints(gtk(), nullptr, &hints, mask);
}

void MainWindow::center() {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // A resize is carried out later by the window manager: until then the window still answers
    // its old size, and centring that would put the new size off the middle.
    int width = 0, height = 0;
    gtk_window_get_size(gtk(), &width, &height);
    if (requested_size_) {
        width = requested_size_->width;
        height = requested_size_->height;
    }
    gtk_window_move(gtk(), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

void MainWindow::note_button_press(const GdkEventButton& event) {
    last_press_ = {static_cast<int>(event.button), static_cast<int>(event.x_root),
                   static_cast<int>(event.y_root), event.time};
}

std::optional<GdkWindowEdge> MainWindow::edge_at(double x, double y) const {
    constexpr auto kFixed =
        GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
    if ((state_ & kFixed) || !gtk_window_get_resizable(gtk()))
        return std::nullopt;
    const double width = gtk_widget_get_allocated_width(window_);
    const double height = gtk_widget_get_allocated_height(window_);
    const auto near = [](double at, double end, double band) {
        return at < band || at >= end - band;
    };
    const bool corner_x = near(x, width, kCornerBand), corner_y = near(y, height, kCornerBand);
    const bool left = x < kEdgeBand || (corner_y && x < kCornerBand);
    const bool right = x >= width - kEdgeBand || (corner_y && x >= width - kCornerBand);
    const bool top = y < kEdgeBand || (corner_x && y < kCornerBand);
    const bool bottom = y >= height - kEdgeBand || (corner_x && y >= height - kCornerBand);
    if (top && left)
        return GDK_WINDOW_EDGE_NORTH_WEST;
    if (top && right)
        return GDK_WINDOW_EDGE_NORTH_EAST;
    if (bottom && left)
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    if (bottom && right)
        return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top)
        return GDK_WINDOW_EDGE_NORTH;
    if (bottom)
        return GDK_WINDOW_EDGE_SOUTH;
    if (left)
        return GDK_WINDOW_EDGE_WEST;
    if (right)
        return GDK_WINDOW_EDGE_EAST;
    return std::nullopt;
}

bool MainWindow::resize_from_edge(const GdkEventButton& event) {
    if (event.type != GDK_BUTTON_PRESS || event.button != 1)
        return false;
    const auto edge = edge_at(event.x, event.y);
    if (!edge)
        return false;
    gtk_window_begin_resize_drag(gtk(), *edge, static_cast<int>(event.button),
                                 static_cast<int>(event.x_root), static_cast<int>(event.y_root),
                                 event.time);
    return true;
}

bool MainWindow::track_edge_cursor(GtkWidget* widget, const GdkEventMotion& event) {
    const auto edge = edge_at(event.x, event.y);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (edge == cursor_edge_ || !gdk)
        return edge.has_value();
    cursor_edge_ = edge;
    GdkCursor* cursor =
        edge ? gdk_cursor_new_from_name(gtk_widget_get_display(widget), edge_cursor(*edge))
             : nullptr;
    gdk_window_set_cursor(gdk, cursor);
    if (cursor)
        g_object_unref(cursor);
    // Over an edge the page gets no motion, so it never sets its own cursor there.
    return edge.has_value();
}

bool MainWindow::button_held(int button) const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gdk || !pointer || button < 1 || button > 5)
        return false;
    GdkModifierType mask{};
    // Asks the display server, not the events seen so far.
    gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
    return (mask & kButtons[button - 1]) != 0;
}

void MainWindow::start_dragging() {
    const auto& press = last_press_;
    const int button = press.button ? press.button : 1;
    // A click shorter than the page's round trip is over when the page asks: a move begun then
    // would follow the pointer, with no button held, until the next click.
    if (!button_held(button))
        return;
    gtk_window_begin_move_drag(gtk(), button, press.x_root, press.y_root,
                               press.time ? press.time : GDK_CURRENT_TIME);
    release_after_move(button);
}

// The window manager keeps the release that ends its move: the web view would still hold the
// button down and take the next press for the end of that one, so every second drag was lost.
// Once the button is up, the web view is given its release.
void MainWindow::release_after_move(int button) {
    if (release_watch_)
        g_source_remove(release_watch_);
    release_button_ = button;
    release_polls_ = 0;
    release_watch_ = g_timeout_add(
        kReleasePollMs,
        +[](gpointer self) -> gboolean {
            auto& w = *static_cast<MainWindow*>(self);
            if (w.button_held(w.release_button_) && ++w.release_polls_ < kReleasePollLimit)
                return G_SOURCE_CONTINUE;
            w.release_watch_ = 0;
            w.send_release(w.release_button_);
            return G_SOURCE_REMOVE;
        },
        this);
}

void MainWindow::send_release(int button) {
    GtkWidget* view = webview_ ? GTK_WIDGET(webview_) : nullptr;
    GdkWindow* target = view ? gtk_widget_get_window(view) : nullptr;
    GdkSeat* seat = view ? gdk_display_get_default_seat(gtk_widget_get_display(view)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!target || !pointer || button < 1 || button > 5)
        return;
    double x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position_double(target, pointer, &x, &y, &mask);
    GdkEvent* event = gdk_event_new(GDK_BUTTON_RELEASE);
    event->button.window = GDK_WINDOW(g_object_ref(target));
    event->button.send_event = TRUE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    int root_x = 0, root_y = 0;
    gdk_window_get_root_coords(target, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
    event->button.x_root = root_x;
    event->button.y_root = root_y;
    event->button.state = static_cast<guint>(mask | kButtons[button - 1]);
    event->button.button = static_cast<guint>(button);
    gdk_event_set_device(event, pointer);
    gtk_widget_event(view, event);
    gdk_event_free(event);
}

void MainWindow::connect_events() {
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy-event", G_CALLBACK(on_destroyed), this);
    // Connected on the window, so it runs before the window hands the key to the web view.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
}

namespace {

std::optional<MediaKey> media_key(guint keyval) {
    switch (keyval) {
    case GDK_KEY_AudioPlay:
        return MediaKey::PlayPause;
    case GDK_KEY_AudioPause:
        return MediaKey::Pause;
    case GDK_KEY_AudioStop:
        return MediaKey::Stop;
    case GDK_KEY_AudioNext:
        return MediaKey::Next;
    case GDK_KEY_AudioPrev:
        return MediaKey::Previous;
    default:
        return std::nullopt;
    }
}

} // namespace

gboolean MainWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    const auto key = media_key(event->keyval);
    if (!key)
        return FALSE;
    bool taken = false;
    guarded("media key", [&] {
        auto* self = static_cast<MainWindow*>(data);
        const auto& handler = self->app_.config().on_media_key;
        taken = handler && handler(self->app_, *key);
    });
    return taken ? TRUE : FALSE;
}

void MainWindow::change_state_now(GdkWindowState bit, bool want, Responder responder) {
    if (((state_ & bit) != 0) == want) {
        responder.resolve(Json(nullptr));
        return;
    }
    auto wait = std::make_unique<StateWait>();
    wait->window = this;
    wait->bit = bit;
    wait->want = want;
    int width = 0, height = 0;
    gtk_window_get_size(gtk(), &width, &height);
    wait->size_before = {width, height};
    wait->responder = std::move(responder);
    wait->timeout = g_timeout_add(
        kStateWaitMs,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<StateWait*>(data);
            w->timeout = 0;
            w->window->finish_wait(w);
            return G_SOURCE_REMOVE;
        },
        wait.get());
    waits_.push_back(std::move(wait));
    if (bit == GDK_WINDOW_STATE_FULLSCREEN)
        want ? gtk_window_fullscreen(gtk()) : gtk_window_unfullscreen(gtk());
    else
        want ? gtk_window_maximize(gtk()) : gtk_window_unmaximize(gtk());
}

void MainWindow::change_state(GdkWindowState bit, bool want, Responder responder) {
    if (!want) {
        ++asks_of(bit);
        return change_state_now(bit, want, std::move(responder));
    }
    enter_after_size(bit, [this, bit, responder = std::move(responder)](bool newest) mutable {
        if (!newest)
            return responder.resolve(Json(nullptr)); // a newer ask answers for the state
        change_state_now(bit, true, std::move(responder));
    });
}

std::uint32_t& MainWindow::asks_of(GdkWindowState bit) {
    return bit == GDK_WINDOW_STATE_FULLSCREEN ? fullscreen_asks_ : maximize_asks_;
}

void MainWindow::enter_after_size(GdkWindowState bit,
                                  std::move_only_function<void(bool newest)> enter) {
    const std::uint32_t ask = ++asks_of(bit);
    after_pending_size(
        [this, bit, ask, enter = std::move(enter)]() mutable { enter(asks_of(bit) == ask); });
}

void MainWindow::after_pending_size(std::move_only_function<void()> step) {
    // Full screen and maximize reach the window manager at once, a size asked just before them
    // only at GTK's next layout and then in the window manager's own time: it would keep the
    // size before as the one to come back to (the mini player's at its restore).
    if (!requested_size_ || !gtk_widget_get_mapped(window_)) {
        step();
        return;
    }
    after_size_.push_back(std::move(step));
    // Whether the state waits for the size or its wait ends first, the window manager may
    // already have taken the size before as the one to come back to.
    return_size_ = requested_size_;
    if (!after_size_timeout_)
        after_size_timeout_ = g_timeout_add(
            kStateWaitMs,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<MainWindow*>(data);
                self->after_size_timeout_ = 0;
                guarded("window size wait", [&] { self->run_after_size(); });
                return G_SOURCE_REMOVE;
            },
            this);
}

void MainWindow::run_after_size() {
    if (after_size_timeout_) {
        g_source_remove(after_size_timeout_);
        after_size_timeout_ = 0;
    }
    for (auto& step : std::exchange(after_size_, {}))
        step();
}

void MainWindow::ask_return_size(const GdkEventWindowState& event) {
    if (!return_size_ || !(event.changed_mask & kSized) || (event.new_window_state & kSized))
        return;
    requested_size_ = std::exchange(return_size_, std::nullopt);
    return_check_ = requested_size_;
    return_asks_left_ = kReturnAsks;
    gtk_window_resize(gtk(), requested_size_->width, requested_size_->height);
}

void MainWindow::check_return_size() {
    if (!return_check_ || (state_ & kSized))
        return;
    int width = 0, height = 0;
    gtk_window_get_size(gtk(), &width, &height);
    if ((width == return_check_->width && height == return_check_->height) ||
        return_asks_left_-- == 0) {
        return_check_.reset();
        return;
    }
    requested_size_ = return_check_;
    gtk_window_resize(gtk(), return_check_->width, return_check_->height);
    // GTK sends no request for the size it asked last, which the window manager dropped.
    if (GdkWindow* gdk = gtk_widget_get_window(window_))
        gdk_window_resize(gdk, return_check_->width, return_check_->height);
}

void MainWindow::finish_wait(StateWait* wait) {
    const auto it = std::ranges::find(waits_, wait, &std::unique_ptr<StateWait>::get);
    if (it == waits_.end())
        return;
    auto owned = std::move(*it);
    waits_.erase(it);
    if (owned->timeout)
        g_source_remove(owned->timeout);
    owned->responder.resolve(Json(nullptr));
    if (!owned->state_seen)
        report_size(); // its moves were held back while it waited
}

void MainWindow::report_size() {
    int width = 0, height = 0;
    gtk_window_get_size(gtk(), &width, &height);
    const int scale = this->scale();
    last_size_ = {width * scale, height * scale};
    app_.window_event({.kind = WindowEventKind::Resized,
                       .x = last_size_.width,
                       .y = last_size_.height,
                       .focused = false});
}

void MainWindow::report_placement() {
    const int scale = this->scale();
    int x = 0, y = 0;
    gtk_window_get_position(gtk(), &x, &y);
    last_position_ = {x * scale, y * scale};
    app_.window_event({.kind = WindowEventKind::Moved,
                       .x = last_position_.x,
                       .y = last_position_.y,
                       .focused = false});
    report_size();
}

bool MainWindow::awaiting_placement() const {
    return gtk_widget_get_mapped(window_) && !placed_;
}

void MainWindow::note_state_waits(const GdkEventWindowState& event) {
    std::vector<StateWait*> done;
    for (auto& wait : waits_) {
        if (!(event.changed_mask & wait->bit) ||
            ((event.new_window_state & wait->bit) != 0) != wait->want)
            continue;
        wait->state_seen = true;
        // The configure may have come first: then the size has changed already.
        int width = 0, height = 0;
        gtk_window_get_size(gtk(), &width, &height);
        if (width != wait->size_before.width || height != wait->size_before.height)
            done.push_back(wait.get());
    }
    for (auto* wait : done)
        finish_wait(wait);
}

void MainWindow::note_configure_waits() {
    std::vector<StateWait*> done;
    for (auto& wait : waits_)
        if (wait->state_seen)
            done.push_back(wait.get());
    for (auto* wait : done)
        finish_wait(wait);
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    guarded("window configure", [&] {
        auto* self = static_cast<MainWindow*>(data);
        self->note_configure_waits();
        self->check_return_size();
        // Until the window is on the screen its configures are the window manager's passing
        // placement; the map reports where it was put.
        if (self->awaiting_placement())
            return;
        // While a maximize or full screen we asked for has not shown its state, the window
        // manager's moves belong to it: reported as a normal placement they would replace the
        // one to return to. The state event (or the wait's end) reports the window then.
        if (std::ranges::any_of(self->waits_, [](const auto& w) { return !w->state_seen; }))
            return;
        const int scale = self->scale();
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(self->gtk(), &x, &y);
        gtk_window_get_size(self->gtk(), &width, &height);
        const Point position{x * scale, y * scale};
        const Size size{width * scale, height * scale};
        if (self->requested_size_ && self->requested_size_->width == width &&
            self->requested_size_->height == height) {
            self->requested_size_.reset();
            self->run_after_size();
        }
        if (position.x != self->last_position_.x || position.y != self->last_position_.y) {
            self->last_position_ = position;
            self->app_.window_event({.kind = WindowEventKind::Moved,
                                     .x = position.x,
                                     .y = position.y,
                                     .focused = false});
        }
        if (size.width != self->last_size_.width || size.height != self->last_size_.height) {
            self->last_size_ = size;
            self->app_.window_event({.kind = WindowEventKind::Resized,
                                     .x = size.width,
                                     .y = size.height,
                                     .focused = false});
        }
    });
    return FALSE;
}

gboolean MainWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    guarded("window state", [&] {
        auto* self = static_cast<MainWindow*>(data);
        self->state_ = event->new_window_state;
        self->note_state_waits(*event);
        self->ask_return_size(*event);
        // The window manager's configure can come before the state it belongs to, so a
        // maximize change is reported again once the state is known.
        constexpr auto kReported = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED;
        if (!(event->changed_mask & kReported))
            return;
        // GTK does not resize on minimize: report it as a resize to nothing, and the restore
        // as a resize back.
        if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
            self->last_size_ = {0, 0};
            self->app_.window_event(
                {.kind = WindowEventKind::Resized, .x = 0, .y = 0, .focused = false});
        } else {
            self->report_size();
        }
    });
    return FALSE;
}

gboolean MainWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("window map", [&] {
        auto* self = static_cast<MainWindow*>(data);
        self->placed_ = true;
        self->app_.note_mapped();
        // As in on_configure: a maximize or full screen we asked for reports once it shows.
        if (std::ranges::none_of(self->waits_, [](const auto& w) { return !w->state_seen; }))
            self->report_placement();
    });
    return FALSE;
}

gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("window focus", [&] {
        static_cast<MainWindow*>(data)->app_.window_event(
            {.kind = WindowEventKind::Focused, .x = 0, .y = 0, .focused = true});
    });
    return FALSE;
}

gboolean MainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("window focus", [&] {
        static_cast<MainWindow*>(data)->app_.window_event(
            {.kind = WindowEventKind::Focused, .x = 0, .y = 0, .focused = false});
    });
    return FALSE;
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("window close", [&] { static_cast<MainWindow*>(data)->request_close(); });
    return TRUE;
}

// The X window was destroyed by another client (a window manager that crashed with it in its
// frame, a tool): without it the program would go on unseen, holding the single-instance
// socket. The run ends as after a close; the widgets stay until the process ends, since the
// exit handler and the event queue may still reach them.
gboolean MainWindow::on_destroyed(GtkWidget*, GdkEvent*, gpointer data) {
    guarded("window destroyed", [&] {
        qlog::warn(kTarget, "the main window was destroyed from outside; exiting");
        static_cast<MainWindow*>(data)->app_.exit(0);
    });
    return TRUE;
}

void MainWindow::request_close() {
    app_.window_event({.kind = WindowEventKind::CloseRequested, .x = 0, .y = 0, .focused = false});
    // Closing the main window ends the application; the window stays until the process ends
    // so the exit handler can still read it.
    app_.exit(0);
}

bool MainWindow::close_blocked_by_grab(GdkWindow* target) const {
    if (target == nullptr || target != gtk_widget_get_window(window_))
        return false;
    GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(window_)));
    return grab != nullptr && gtk_widget_get_toplevel(grab) != window_;
}

Status MainWindow::show() {
    return on_main([&]() -> Status {
        if (!gtk_widget_get_mapped(window_)) {
            // Where GTK asks for the window to go, read while it still answers that.
            int x = 0, y = 0, width = 0, height = 0;
            gtk_window_get_position(gtk(), &x, &y);
            gtk_window_get_size(gtk(), &width, &height);
            const int scale = this->scale();
            asked_position_ = {x * scale, y * scale};
            asked_size_ = {width * scale, height * scale};
            placed_ = false;
        }
        gtk_widget_show(window_);
        gtk_window_present(gtk());
        return {};
    });
}

Status MainWindow::hide() {
    return on_main([&]() -> Status {
        gtk_widget_hide(window_);
        return {};
    });
}

Status MainWindow::unminimize() {
    return on_main([&]() -> Status {
        gtk_window_deiconify(gtk());
        return {};
    });
}

Status MainWindow::minimize() {
    return on_main([&]() -> Status {
        gtk_window_iconify(gtk());
        return {};
    });
}

Status MainWindow::maximize() {
    return on_main([&]() -> Status {
        enter_after_size(GDK_WINDOW_STATE_MAXIMIZED, [this](bool newest) {
            if (newest)
                gtk_window_maximize(gtk());
        });
        return {};
    });
}

Status MainWindow::unmaximize() {
    return on_main([&]() -> Status {
        ++maximize_asks_;
        gtk_window_unmaximize(gtk());
        return {};
    });
}

Status MainWindow::set_focus() {
    return on_main([&]() -> Status {
        gtk_window_present(gtk());
        return {};
    });
}

Status MainWindow::close() {
    // Not gtk_window_close: its delete event is dropped while a modal dialog is open.
    return on_main([&]() -> Status {
        request_close();
        return {};
    });
}

Status MainWindow::set_fullscreen(bool on) {
    return on_main([&]() -> Status {
        if (on) {
            enter_after_size(GDK_WINDOW_STATE_FULLSCREEN, [this](bool newest) {
                if (newest)
                    gtk_window_fullscreen(gtk());
            });
        } else {
            ++fullscreen_asks_;
            gtk_window_unfullscreen(gtk());
        }
        return {};
    });
}

Status MainWindow::set_always_on_top(bool on) {
    return on_main([&]() -> Status {
        gtk_window_set_keep_above(gtk(), on);
        on_top_ = on;
        return {};
    });
}

Status MainWindow::set_position(Point physical) {
    return on_main([&]() -> Status {
        const int scale = this->scale();
        if (!gtk_widget_get_mapped(window_)) {
            // A position given before the window maps is the user's (a restored placement):
            // it must win over the centred default and the window manager's own placement.
            gtk_window_set_position(gtk(), GTK_WIN_POS_NONE);
            user_position_ = true;
            set_min_size(min_width_, min_height_);
        }
        gtk_window_move(gtk(), physical.x / scale, physical.y / scale);
        if (awaiting_placement())
            asked_position_ = physical;
        return {};
    });
}

Status MainWindow::set_size(Size physical) {
    return on_main([&]() -> Status {
        const int scale = this->scale();
        if (physical.width <= 0 || physical.height <= 0)
            return std::unexpected(std::string("invalid window size"));
        requested_size_ = Size{physical.width / scale, physical.height / scale};
        return_size_.reset(); // the newest ask is the one to keep
        return_check_.reset();
        gtk_window_resize(gtk(), requested_size_->width, requested_size_->height);
        if (awaiting_placement())
            asked_size_ = physical;
        allocate_hidden();
        return {};
    });
}

std::expected<bool, std::string> MainWindow::is_visible() {
    return on_main([&]() -> std::expected<bool, std::string> {
        return gtk_widget_get_visible(window_) != FALSE;
    });
}

std::expected<bool, std::string> MainWindow::is_minimized() {
    return on_main([&]() -> std::expected<bool, std::string> {
        return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

std::expected<bool, std::string> MainWindow::is_maximized() {
    return on_main([&]() -> std::expected<bool, std::string> {
        // The state as the last window-state event gave it: GTK's own flag changes only after
        // the handlers of that event, which capture the placement.
        return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    });
}

std::expected<bool, std::string> MainWindow::is_fullscreen() {
    return on_main([&]() -> std::expected<bool, std::string> {
        return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    });
}

std::expected<Point, std::string> MainWindow::outer_position() {
    return on_main([&]() -> std::expected<Point, std::string> {
        if (awaiting_placement())
            return asked_position_;
        int x = 0, y = 0;
        gtk_window_get_position(gtk(), &x, &y);
        return Point{x * scale(), y * scale()};
    });
}

std::expected<Size, std::string> MainWindow::inner_size() {
    return on_main([&]() -> std::expected<Size, std::string> {
        // The size GTK knows then is still the one before a resize asked while hidden.
        if (awaiting_placement())
            return asked_size_;
        int width = 0, height = 0;
        gtk_window_get_size(gtk(), &width, &height);
        return Size{width * scale(), height * scale()};
    });
}

std::expected<double, std::string> MainWindow::scale_factor() {
    return on_main([&]() -> std::expected<double, std::string> { return double(scale()); });
}

void MainWindow::set_webview_visible(bool visible) {
    (void)on_main([&]() -> Status {
        if (webview_)
            gtk_widget_set_visible(GTK_WIDGET(webview_), visible);
        return {};
    });
}

} // namespace shell::gtk

namespace shell {

bool set_video_surface(App& app, GtkWidget* surface) {
    auto* native = dynamic_cast<gtk::GtkApp*>(&app);
    if (!native || !native->window() || !surface)
        return false;
    native->window()->replace_video(surface);
    return true;
}

} // namespace shell
