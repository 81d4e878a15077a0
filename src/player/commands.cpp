#include "player/commands.hpp"

#include "commands/dispatcher.hpp"
#include "player/gateway.hpp"
#include "player/recorder.hpp"
#include "player/shot.hpp"
#include "store/store.hpp"

namespace player {

namespace {

using lib::Args;
using lib::Reply;

Reply record_start(Args& a) {
    recorder::set_app_handle(a.app());
    auto mpv = with_mpv(a.state<PlayerState>());
    if (!mpv)
        return std::unexpected(mpv.error());
    return recorder::start_recording(a.app(), *mpv, a.str("title"));
}

Reply record_stop(Args& a) {
    recorder::set_app_handle(a.app());
    auto mpv = with_mpv(a.state<PlayerState>());
    if (!mpv)
        return std::unexpected(mpv.error());
    auto entry = recorder::stop_recording(*mpv, std::nullopt);
    return entry ? recorder::entry_json(*entry) : nlohmann::ordered_json();
}

Reply record_status(Args&) {
    auto& r = recorder::state();
    std::lock_guard lock(r.mutex);
    return recorder::snapshot(r.active);
}

// Where a local list opened in the engine goes flattened.
std::filesystem::path lists_dir(Args& a) {
    return store::data_dir(a.app()) / "cache" / "lists";
}

template <class Name> struct Row {
    Name name;
    Reply (*body)(Args&);
};

constexpr Row<lib::CommandName> kCommands[] = {
    {"mpv_get", [](Args& a) { return mpv_get(a.state<PlayerState>(), a.str("name")); }},
    {"mpv_observe",
     [](Args& a) { return mpv_observe(a.state<PlayerState>(), a.strings("names")); }},
    {"record_start", record_start},
    {"record_status", record_status},
    {"recordings_list",
     [](Args& a) { return recorder::recordings_list(store::data_dir(a.app())); }},
    {"recording_delete",
     [](Args& a) { return recorder::recording_delete(store::data_dir(a.app()), a.path("path")); }},
};

// These wait for libmpv, files and the main thread: they run on the blocking pool.
constexpr Row<lib::AsyncCommandName> kBlockingCommands[] = {
    {"record_stop", record_stop},
    {"screenshot_save",
     [](Args& a) {
         return shot::screenshot_save(a.state<PlayerState>(), a.str("title"), a.number("time"));
     }},
    {"screenshot_copy", [](Args& a) { return shot::screenshot_copy(a.app(), a.path("path")); }},
};

constexpr Row<lib::CommandName> kInlineCommands[] = {
    {"mpv_command",
     [](Args& a) { return mpv_command(a.state<PlayerState>(), a.strings("args"), lists_dir(a)); }},
    {"mpv_command_async",
     [](Args& a) {
         return mpv_command_async(a.state<PlayerState>(), a.strings("args"), lists_dir(a));
     }},
    {"mpv_set",
     [](Args& a) { return mpv_set(a.state<PlayerState>(), a.str("name"), a.value("value")); }},
    {"mpv_status", [](Args& a) { return mpv_status(a.state<PlayerState>()); }},
    {"recordings_open_folder", [](Args& a) { return recorder::recordings_open_folder(a.app()); }},
};

template <std::size_t N>
void register_rows(lib::Dispatcher& d, const Row<lib::CommandName> (&rows)[N]) {
    for (const auto& row : rows)
        d.set_handler(row.name, row.body);
}

} // namespace

void register_commands(lib::Dispatcher& dispatcher) {
    register_rows(dispatcher, kCommands);
    for (const auto& row : kBlockingCommands)
        dispatcher.set_blocking(row.name, row.body);
}
void register_inline_commands(lib::Dispatcher& dispatcher) {
    register_rows(dispatcher, kInlineCommands);
}

void on_exit(PlayerState& state) {
    const auto* mpv = state.instance.get();
    if (mpv == nullptr)
        return;
    recorder::finish_at_exit(*mpv);
    (void)mpv::command(**mpv, {"quit"});
}

} // namespace player
