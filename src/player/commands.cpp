/*
 * Answers the page's playback, recording and screenshot commands. Each body takes its named
 * arguments, the player state or the app handle out of Args and passes them to the player,
 * recorder or shot code, whose reply goes back. Starting and stopping a recording first need a
 * running engine and return its error otherwise. The exit step works on the player state directly,
 * without Args.
 */
#include "player/commands.hpp"
#include "commands/bodies.hpp"

#include "commands/dispatcher.hpp"
#include "player/gateway.hpp"
#include "player/recorder.hpp"
#include "player/shot.hpp"
#include "store/store.hpp"

namespace player {

namespace {

// Where a local list opened in the engine goes flattened.
std::filesystem::path lists_dir(lib::Args& a) {
    return store::data_dir(a.app()) / "cache" / "lists";
}

} // namespace

lib::Reply mpv_get_body(lib::Args& a) {
    return mpv_get(a.state<PlayerState>(), a.str("name"));
}

lib::Reply mpv_observe_body(lib::Args& a) {
    return mpv_observe(a.state<PlayerState>(), a.strings("names"));
}

lib::Reply record_start(lib::Args& a) {
    // The recorder gets the app handle before the engine is asked for, so it is set even when this
    // command then fails.
    recorder::set_app_handle(a.app());
    auto mpv = with_mpv(a.state<PlayerState>());
    if (!mpv)
        return std::unexpected(mpv.error());
    return recorder::start_recording(a.app(), *mpv, a.str("title"));
}

lib::Reply record_stop(lib::Args& a) {
    recorder::set_app_handle(a.app());
    auto mpv = with_mpv(a.state<PlayerState>());
    if (!mpv)
        return std::unexpected(mpv.error());
    auto entry = recorder::stop_recording(*mpv, std::nullopt);
    // When the recorder returns no entry, the page gets JSON null, not an error.
    return entry ? recorder::entry_json(*entry) : nlohmann::ordered_json();
}

lib::Reply record_status(lib::Args&) {
    auto& r = recorder::state();
    // The lock is held until the snapshot is built, so the active recording cannot change halfway
    // under this mutex.
    std::lock_guard lock(r.mutex);
    return recorder::snapshot(r.active);
}

lib::Reply recordings_list(lib::Args& a) {
    return recorder::recordings_list(store::data_dir(a.app()));
}

lib::Reply recording_delete(lib::Args& a) {
    return recorder::recording_delete(store::data_dir(a.app()), a.path("path"));
}

lib::Reply screenshot_save(lib::Args& a) {
    return shot::screenshot_save(a.state<PlayerState>(), a.str("title"), a.number("time"));
}

lib::Reply screenshot_copy(lib::Args& a) {
    return shot::screenshot_copy(a.app(), a.path("path"));
}

lib::Reply mpv_command_body(lib::Args& a) {
    return mpv_command(a.state<PlayerState>(), a.strings("args"), lists_dir(a));
}

lib::Reply mpv_command_async_body(lib::Args& a) {
    return mpv_command_async(a.state<PlayerState>(), a.strings("args"), lists_dir(a));
}

lib::Reply mpv_set_body(lib::Args& a) {
    return mpv_set(a.state<PlayerState>(), a.str("name"), a.value("value"));
}

lib::Reply mpv_status_body(lib::Args& a) {
    return mpv_status(a.state<PlayerState>());
}

lib::Reply recordings_open_folder(lib::Args& a) {
    return recorder::recordings_open_folder(a.app());
}

void on_exit(PlayerState& state) {
    const auto* mpv = state.instance.get();
    // The engine may never have been started; then there is no recording to finish and nothing to
    // quit.
    if (mpv == nullptr)
        return;
    // Must come before the quit command, as finishing the recording still uses the engine.
    recorder::finish_at_exit(*mpv);
    (void)mpv::command(**mpv, {"quit"});
}

} // namespace player
