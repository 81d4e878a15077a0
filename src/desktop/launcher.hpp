#pragma once
// The launcher entry's playback progress. Docks that read the launcher-entry signal show it;
// the thumbnail buttons of other desktops have no counterpart here, so none are made.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <gio/gio.h>

#include "player/events.hpp"
#include "shell/app.hpp"

namespace launcher {

inline constexpr std::string_view kTarget = "desktop::launcher";
inline constexpr std::string_view kObjectPath = "/net/tarnwick/quen/launcher";

// Where the progress goes.
class Backend {
  public:
    virtual ~Backend() = default;
    virtual void set_progress_state(player::TimelineProgress state) = 0;
    virtual void set_progress_value(std::uint64_t completed, std::uint64_t total) = 0;
    // Ends one update that set anything: the back-end tells the desktop once per change.
    virtual void commit() {}
};

struct LauncherState {
    std::unique_ptr<Backend> backend;
    std::optional<player::TimelineSnapshot> applied; // none until the first update
    player::TimelineSnapshot current;
};

// Hands `current` to the back-end: the progress state when it changed, the value when there is
// a timeline and it changed, then commits; then records `current` as applied.
void update(LauncherState& state);

// com.canonical.Unity.LauncherEntry.Update for the desktop file, on the given connection, or on
// the session bus once it is connected (a change made before is sent then).
std::unique_ptr<Backend> launcher_entry(GDBusConnection* bus = nullptr);

// Setup's step, on the main thread: the state with the current snapshot, one update, and the
// published snapshots from then on.
void init(shell::App& app);

} // namespace launcher
