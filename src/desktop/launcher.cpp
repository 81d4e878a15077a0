/*
 * Shows playback progress on the desktop's launcher icon by broadcasting a D-Bus signal. Timeline
 * snapshots are posted to the main thread, where update compares them with the last applied one
 * and passes only differences to the back-end. The back-end stores the values in fields and sends
 * them together on commit, or once the session bus arrives if it is not there yet.
 */
#include "desktop/launcher.hpp"

#include "base/diag.hpp"
#include "base/glib.hpp"
#include "base/identity.hpp"
#include "base/log.hpp"

namespace launcher {
namespace {

using player::TimelineProgress;

class LauncherEntry final : public Backend {
  public:
    // A given connection gets a reference of its own, which the destructor releases. Without one
    // the session bus is requested asynchronously, so construction does not wait for it.
    explicit LauncherEntry(GDBusConnection* bus)
        : bus_(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr) {
        if (bus_)
            return;
        cancel_ = g_cancellable_new();
        g_bus_get(G_BUS_TYPE_SESSION, cancel_, &LauncherEntry::on_bus, this);
    }
    ~LauncherEntry() override {
        if (cancel_) {
            // The pending request still ends in on_bus after this, but with the cancelled error,
            // which returns before using the destroyed object.
            g_cancellable_cancel(cancel_);
            g_object_unref(cancel_);
        }
        if (bus_)
            g_object_unref(bus_);
    }
    LauncherEntry(const LauncherEntry&) = delete;
    LauncherEntry& operator=(const LauncherEntry&) = delete;

    void set_progress_state(TimelineProgress state) override {
        visible_ = state != TimelineProgress::None;
    }
    void set_progress_value(std::uint64_t completed, std::uint64_t total) override {
        // A position of 30000 in 120000 gives 0.25; the casts keep the division from truncating to
        // 0. A total of zero gives 0.0 instead of dividing by it.
        progress_ = total == 0 ? 0.0 : static_cast<double>(completed) / static_cast<double>(total);
    }
    void commit() override { send(); }

  private:
    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus) {
            // A cancelled call means the back-end is gone: touch nothing.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                qlog::debug(kTarget, "launcher entry: {}", error->message);
            g_error_free(error);
            return;
        }
        // Cast only after success, because a cancelled call can arrive when the object no longer
        // exists. The reference from g_bus_get_finish passes to bus_.
        auto* self = static_cast<LauncherEntry*>(data);
        self->bus_ = bus;
        if (self->pending_)
            self->send();
    }

    void send() {
        // Commits made before the bus arrives leave just this flag, so they merge into one signal
        // carrying the latest values.
        if (!bus_) {
            pending_ = true;
            return;
        }
        pending_ = false;
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(progress_));
        g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible_));
        // Docks match the entry to its launcher by the desktop file's id.
        const std::string app_uri = std::string("application://").append(identity::kDesktopId);
        GError* error = nullptr;
        // A null destination broadcasts the signal. g_variant_new uses up the builder and the call
        // takes the floating variant, so neither is freed here.
        if (!g_dbus_connection_emit_signal(
                bus_, nullptr, kObjectPath.data(), "com.canonical.Unity.LauncherEntry", "Update",
                g_variant_new("(sa{sv})", app_uri.c_str(), &props), &error)) {
            const glib::GErrorRef owned(error);
            qlog::debug(kTarget, "launcher entry: {}", owned->message);
        }
    }

    GDBusConnection* bus_ = nullptr;
    GCancellable* cancel_ = nullptr;
    double progress_ = 0;
    bool visible_ = false;
    bool pending_ = false;
};

// The process's one state, owned by the main thread.
std::unique_ptr<LauncherState>& main_slot() {
    // Another thread would see its own empty slot, so init and the posted updates must run on the
    // same thread.
    thread_local std::unique_ptr<LauncherState> slot;
    return slot;
}

} // namespace

// With nothing applied yet, the state is sent whatever it is. Later, a move from 30000 to 31000 in
// an unchanged state sends a new value and one commit; an identical snapshot sends nothing.
void update(LauncherState& state) {
    const auto& current = state.current;
    const auto& applied = state.applied;
    bool changed = false;
    if (!applied || applied->progress != current.progress) {
        state.backend->set_progress_state(current.progress);
        changed = true;
    }
    const bool timeline = current.progress != TimelineProgress::None && current.duration_ms != 0;
    // A changed state counts as a move too, so a bar that returns after None gets its value again
    // even at the same position.
    const bool moved = !applied || applied->progress != current.progress ||
                       applied->duration_ms != current.duration_ms ||
                       applied->position_ms != current.position_ms;
    if (timeline && moved) {
        state.backend->set_progress_value(current.position_ms, current.duration_ms);
        changed = true;
    }
    if (changed)
        state.backend->commit();
    state.applied = current;
}

std::unique_ptr<Backend> launcher_entry(GDBusConnection* bus) {
    return std::make_unique<LauncherEntry>(bus);
}

void init(shell::App& app) {
    (void)diag::panic_guard("launcher init", [&] {
        auto state = std::make_unique<LauncherState>();
        state->backend = launcher_entry();
        state->current = player::now_playing_timeline(*player::lock_now_playing());
        update(*state);
        main_slot() = std::move(state);
        // The snapshot is captured by value, so the posted task does not depend on the caller's
        // copy.
        player::install_timeline_poster([&app](player::TimelineSnapshot snapshot) {
            app.post_to_main([snapshot] {
                (void)diag::panic_guard("launcher", [&] {
                    if (auto& state = main_slot()) {
                        state->current = snapshot;
                        update(*state);
                    }
                });
            });
        });
    });
}

} // namespace launcher
