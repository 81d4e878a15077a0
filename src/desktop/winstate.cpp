/*
 * Keeps the main window's last usable geometry in a document and puts it back at start-up.
 * load_placement has to run first, since the other functions find the document through the managed
 * WindowState and do nothing without it. Captures read the window, compare the result with the
 * stored value and mark the document dirty only on a change; the saver then writes it in the
 * background. Restoring checks the saved value against the limits and the monitors before it
 * touches the window.
 */
#include "desktop/winstate.hpp"

#include <algorithm>
#include <cstdlib>

#include <gdk/gdk.h>

#include "base/log.hpp"

namespace winstate {

// Both flags are tested when a capture runs, not when it is scheduled, so one set during the delay
// still stops it.
bool fullscreen_active = false;
bool placement_hold = false;

namespace {

constexpr std::int32_t kMinWidth = 240, kMinHeight = 150, kMaxSide = 32000;
constexpr std::int32_t kMaxCoordinate = 63999;

bool within(std::int32_t value, std::int32_t low, std::int32_t high) {
    return value >= low && value <= high;
}

// Edges that only touch do not meet: a rectangle at x 0 with width 100 ends where one at x 100
// begins, and 100 < 100 fails.
bool meets(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// The stored value, copied under the document lock.
std::optional<Placement> stored(const PlacementStore& document) {
    return document.copy();
}

// What capture would store now, or nothing (steps 2–10 of the capture).
std::optional<Placement> candidate(shell::Window& window, const std::optional<Placement>& saved) {
    // A maximized window's own geometry would overwrite the normal one, so the saved rectangle is
    // kept and only the flag changes. An unreadable state counts as not maximized.
    if (window.is_maximized().value_or(false)) {
        if (!saved)
            return std::nullopt; // no known normal placement to go with it
        Placement out = *saved;
        out.maximized = true;
        return out;
    }
    auto position = window.outer_position();
    auto size = window.inner_size();
    if (!position || !size)
        return std::nullopt;
    return Placement{position->x, position->y, size->width, size->height, false};
}

} // namespace

const json::Record<Placement>& Placement::json_record() {
    static const json::Record<Placement> record{
        "Placement",
        {json::field("x", &Placement::x, json::Need::Required),
         json::field("y", &Placement::y, json::Need::Required),
         json::field("width", &Placement::width, json::Need::Required),
         json::field("height", &Placement::height, json::Need::Required),
         json::field("maximized", &Placement::maximized, json::Need::Required)},
        json::Positional{5, 5}};
    return record;
}

bool in_range(const Placement& p) {
    return within(p.width, kMinWidth, kMaxSide) && within(p.height, kMinHeight, kMaxSide) &&
           within(p.x, -kMaxCoordinate, kMaxCoordinate) &&
           within(p.y, -kMaxCoordinate, kMaxCoordinate);
}

std::expected<std::optional<Placement>, std::string> read_placement(std::string_view text) {
    return json::from_text<std::optional<Placement>>(text);
}

std::string write_placement(const std::optional<Placement>& placement) {
    return json::pretty(json::Codec<std::optional<Placement>>::write(placement));
}

void record_window_state(shell::App& app, shell::Window& window) {
    if (fullscreen_active || placement_hold)
        return;
    // A hidden window is never captured: the restore's own changes happen while it is hidden.
    if (!window.is_visible().value_or(false))
        return;
    if (window.is_minimized().value_or(false) || window.is_fullscreen().value_or(false))
        return;
    auto state = app.state<WindowState>();
    if (!state || !state->document)
        return;
    const auto saved = stored(*state->document);
    const auto next = candidate(window, saved);
    // An unchanged placement stops here, so repeated move and resize events cause no needless
    // writes.
    if (!next || !in_range(*next) || (saved && *saved == *next))
        return;
    store_placement(*state->document, *next);
}

void store_placement(PlacementStore& document, const Placement& placement) {
    // The value is replaced inside with_document because the saver uses the same document away
    // from the main thread.
    document.with_document([&](std::optional<Placement>& value) { value = placement; });
    document.mark_dirty();
}

void schedule_recapture(shell::App& app) {
    // A main-loop timer in place of a sleeping thread: the flags are tested when it fires.
    app.post_to_main(
        [&app] {
            // The window is looked up when the timer fires, as it may be gone by then.
            if (shell::Window* window = app.main_window())
                record_window_state(app, *window);
        },
        kRecaptureDelay);
}

void forget_placement(shell::App& app) {
    auto state = app.state<WindowState>();
    if (!state || !state->document)
        return;
    state->document->with_document([](std::optional<Placement>& value) { value.reset(); });
    state->document->mark_dirty();
}

void load_placement(shell::App& app, const std::filesystem::path& data_dir) {
    const auto path = data_dir / kFileName;
    auto loaded = store::load_document<std::optional<Placement>>(
        path, read_placement, [] { return std::optional<Placement>(); });
    auto document = std::make_shared<PlacementStore>(path, std::move(loaded.document),
                                                     write_placement, loaded.writable());
    // The saver gets its own share of the document before the pointer is moved into the state.
    store::start_saver(document, kSaveDebounce);
    auto state = std::make_shared<WindowState>();
    state->document = std::move(document);
    // Managed last, so whoever finds a WindowState also finds its document.
    app.states().manage(std::move(state));
}

std::vector<Rect> monitors() {
    std::vector<Rect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr)
        return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        // GDK reports geometry in scaled units, while placements are in physical pixels: 1920×1080
        // at scale 2 becomes 3840×2160.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        out.push_back({area.x * scale, area.y * scale, area.width * scale, area.height * scale});
    }
    return out;
}

void restore_placement(shell::App& app, shell::Window& window, bool remember,
                       const std::vector<Rect>& monitors) {
    auto state = app.state<WindowState>();
    if (!state || !state->document || !remember)
        return;
    const auto saved = stored(*state->document);
    if (!saved || !in_range(*saved))
        return;
    // Only the top 48 pixels count, so that the title bar can be reached. With one monitor
    // starting at y 0, a window saved at y -40 has a band ending at 8 and is restored; at y -100
    // the band ends at -52 and it is not.
    const Rect band{saved->x, saved->y, saved->width, kTitleBand};
    if (std::ranges::none_of(monitors, [&](const Rect& m) { return meets(band, m); }))
        return;
    (void)window.set_size({saved->width, saved->height});
    (void)window.set_position({saved->x, saved->y});
    // The size and position set above are the normal ones; maximizing is left to the reveal.
    state->pending_maximize = saved->maximized;
    qlog::info(kTarget, "window restored to {}\u00d7{} at {},{}{}", saved->width, saved->height,
               saved->x, saved->y, saved->maximized ? " (maximized)" : "");
}

void hold(shell::App& app, bool on) {
    // The flag is cleared before the recapture is scheduled, otherwise that capture would be
    // refused.
    placement_hold = on;
    if (!on)
        schedule_recapture(app);
}

void save_window(shell::App& app) {
    if (auto state = app.state<WindowState>(); state && state->document)
        (void)state->document->save();
}

} // namespace winstate
