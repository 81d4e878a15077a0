#pragma once
// The main window's placement from one run to the next: window.json, the capture on every
// resize and move, the restore at start-up, and the hold the page takes while it shows the
// mini player (whose temporary geometry is never saved).
//
// Positions are the outer window's top-left corner, sizes the client area, both in physical
// pixels. Everything here but the document's saver runs on the main thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "shell/app.hpp"
#include "store/document.hpp"

namespace winstate {

inline constexpr std::string_view kTarget = "desktop::winstate";
inline constexpr std::string_view kFileName = "window.json";
inline constexpr std::chrono::milliseconds kSaveDebounce{800};
static_assert(kSaveDebounce < store::kLongestSaveWait, "a burst must end in one write");
inline constexpr std::chrono::milliseconds kRecaptureDelay{300};
// The top band of a saved window that must lie on a monitor for it to be restored there.
inline constexpr int kTitleBand = 48;

// A monitor's area in physical pixels.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};
// The display's monitors (GDK geometry × scale factor); none without a display.
std::vector<Rect> monitors();

struct Placement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool maximized = false; // x, y, width, height then hold the last normal placement
    bool operator==(const Placement&) const = default;
    static const json::Record<Placement>& json_record();
};

// 240..32,000 × 150..32,000, each coordinate's absolute value below 64,000.
bool in_range(const Placement& placement);

// window.json's reader: `null`, an object of the five keys, or their array of five.
std::expected<std::optional<Placement>, std::string> read_placement(std::string_view text);
// Two-space pretty JSON without a final newline; `null` for no placement.
std::string write_placement(const std::optional<Placement>& placement);

using PlacementStore = store::DocumentStore<std::optional<Placement>>;

struct WindowState {
    static constexpr std::string_view kStateName = "WindowState";
    std::shared_ptr<PlacementStore> document;
    bool pending_maximize = false; // main thread only; set by restore, taken by window_reveal
};

// Process-wide flags; main thread only. Capture does nothing while either is set.
extern bool fullscreen_active;
extern bool placement_hold;

// Captures the window's placement when it is visible, normal or maximized, and changed.
void record_window_state(shell::App& app, shell::Window& window);
// Replaces the stored placement and marks window.json dirty.
void store_placement(PlacementStore& document, const Placement& placement);
// One capture 300 ms from now, on the main thread.
void schedule_recapture(shell::App& app);
// No placement from now on (the next save writes `null`); nothing when WindowState is not
// managed.
void forget_placement(shell::App& app);
// Reads window.json, starts its saver and manages WindowState.
void load_placement(shell::App& app, const std::filesystem::path& data_dir);
// Applies the saved placement to the still hidden window when `remember` is on, the placement
// is in range and its top band meets a monitor; a saved maximized state waits for the reveal.
void restore_placement(shell::App& app, shell::Window& window, bool remember,
                       const std::vector<Rect>& monitors);
// window_state_hold's body: suspends capture, or releases it with a capture 300 ms later.
void hold(shell::App& app, bool on);
// The exit handler's step: writes window.json when it has unsaved changes.
void save_window(shell::App& app);

} // namespace winstate
