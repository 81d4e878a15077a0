#include "app/setup.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "app/launch.hpp"
#include "app/lib.hpp"
#include "app/setup/documents.hpp"
#include "backup/backup.hpp"
#include "base/diag.hpp"
#include "base/log.hpp"
#include "base/rt.hpp"
#include "clip/clip.hpp"
#include "clip/thumbnail.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/assoc.hpp"
#include "desktop/fullscreen.hpp"
#include "desktop/launcher.hpp"
#include "desktop/mpris.hpp"
#include "desktop/recent.hpp"
#include "desktop/show_in_folder.hpp"
#include "desktop/winstate.hpp"
#include "history/history.hpp"
#include "history/library.hpp"
#include "history/marks.hpp"
#include "i18n/i18n.hpp"
#include "music/art.hpp"
#include "music/commands.hpp"
#include "music/music.hpp"
#include "net/update.hpp"
#include "net/update_state.hpp"
#include "online/ytdlp.hpp"
#include "player/commands.hpp"
#include "podcast/podcast_dl.hpp"
#include "radio/states.hpp"
#include "settings/settings.hpp"
#include "store/storage.hpp"
#include "store/store.hpp"
#include "transcribe/transcribe.hpp"

namespace lib {
namespace fs = std::filesystem;

void manage_initial_states(shell::App& app) {
    app.states().manage(std::make_shared<player::PlayerState>());
    app.states().manage(std::make_shared<radio::RadioState>());
    app.states().manage(std::make_shared<kbox::KboxState>());
    app.states().manage(std::make_shared<update::UpdateState>());
}

void register_all_commands(Dispatcher& dispatcher) {
    for (Bodies table : kEveryTable)
        dispatcher.bind(table);
    settings::on_remember_window_off(winstate::forget_placement);
    storage::on_clear_podcasts([](shell::App& app) { podcast_dl::clear_downloads(app); });
}

fs::path webview_data_dir() {
    return store::data_dir(store::process_inputs()) / "webview";
}

namespace {

// "mpv-init" loads libmpv and creates the player off the main thread: at once when the launch
// asks for something to play, else when the engine is first needed.
void start_player(shell::App& app, std::function<void(const mpv::InstanceRef&)> on_created) {
    player::StartConfig config;
    config.on_created = std::move(on_created);
    config.data_dir = store::data_dir(app);
    config.library_dirs = player::mpv_library_dirs();
    config.tools_step = [dir = config.data_dir / "bin",
                         checker = ytdlp::installed_checker().value_or(std::filesystem::path())](
                            const mpv::MpvInstance& mpv) {
        ytdlp::hook_into_engine(mpv, dir, checker);
    };
    auto state = app.state<player::PlayerState>();
    state->defer_start([&app, state, config = std::move(config)]() mutable {
        if (!player::start(app, state, std::move(config)))
            diag::panic("failed to spawn thread");
    });
}

} // namespace

void warm_player(shell::App& app) {
    if (auto player = app.state<player::PlayerState>())
        player->start_if_deferred();
}

namespace {

std::vector<recent::HistoryEntry> history_entries(shell::App& app) {
    std::vector<recent::HistoryEntry> out;
    auto state = app.state<history::HistoryState>();
    if (!state || !state->store)
        return out;
    state->store->with_document([&](const history::History& history) {
        out.reserve(history.items.size());
        for (const auto& item : history.items)
            out.push_back({item.url, item.title});
    });
    return out;
}

// The media controls show covers of a few hundred pixels at most; the page's own covers have
// this size too, so both use one cached thumbnail.
constexpr std::uint32_t kMediaCoverSize = 320;

// A local file's cover for the media controls, from the music library's cover cache.
std::optional<std::string> media_cover(shell::App& app, const std::string& path) {
    auto state = app.state<music::MusicState>();
    if (!state)
        return std::nullopt;
    auto file = music::song_cover_file(*state, path, kMediaCoverSize);
    return file ? std::optional<std::string>(file->native()) : std::nullopt;
}

// window.json, then the saved placement onto the still hidden window.
void restore_window(shell::App& app) {
    winstate::load_placement(app, store::data_dir(app));
    auto settings = app.state<settings::SettingsState>();
    const bool remember = !settings || settings::current_settings(*settings).rememberWindow;
    if (shell::Window* window = app.main_window())
        winstate::restore_placement(app, *window, remember, winstate::monitors());
}

} // namespace

shell::Status setup(
    shell::App& app,
    const std::function<std::function<void(const mpv::InstanceRef&)>(shell::App&)>& video_surface) {
    diag::install_crash_hooks();
    if (auto ok = setup_documents(app); !ok)
        return ok;
    // The worker creates its folder itself, with its engine.
    app.states().manage(thumbnail::make_state(player::mpv_library_dirs(),
                                              store::data_dir(app) / "cache" / "thumbs"));
    transcribe::clean_work_root(store::data_dir(app));
    app.states().manage(transcribe::make_state(store::data_dir(app), player::mpv_library_dirs()));
    restore_window(app);
    auto started = std::chrono::steady_clock::now();
    mpris::init(app, [&app](const std::string& path) { return media_cover(app, path); });
    launcher::init(app);
    // The list and the labels follow the history and the language.
    history::on_change(recent::notify);
    i18n::on_language_change([&app] {
        recent::notify();
        // Off the caller's thread: a starting engine can keep the setter waiting.
        if (auto player = app.state<player::PlayerState>())
            rt::spawn_blocking([player] {
                diag::panic_guard("slang", [&] { player::follow_ui_language(*player); });
            });
    });
    recent::start(app, [&app] { return history_entries(app); });
    podcast_dl::start_background_loop(app);
    std::thread([] { assoc::refresh(); }).detach();
    // The tools' weekly checks need no engine, which may never start in this run.
    rt::spawn_blocking([&app] { diag::panic_guard("tools", [&] { ytdlp::startup(app); }); });
    // Last: while "mpv-init" loads libmpv it holds the loader's lock, and every thread started
    // meanwhile (these, and WebKit's) waits for it, with the main loop stopped.
    start_player(app, video_surface ? video_surface(app)
                                    : std::function<void(const mpv::InstanceRef&)>{});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    qlog::info("app", "setup: {} ms on the main thread", ms);
    show_window_watchdog(app);
    return {};
}

bool stop_player_at_exit(std::shared_ptr<player::PlayerState> player,
                         std::chrono::milliseconds limit) {
    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    try {
        std::thread([player = std::move(player), finished] {
            diag::set_thread_name("quen-exit");
            diag::panic_guard("exit", [&] { player::on_exit(*player); });
            finished->set_value();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    if (done.wait_for(limit) == std::future_status::ready)
        return true;
    qlog::warn("app", "the player did not stop within {} ms; exiting without it", limit.count());
    return false;
}

// A file to play starts the engine as soon as the web process has asked for the page, not
// before: while "mpv-init" loads libmpv it holds the dynamic loader's lock for about 100 ms, and
// the main thread, which the starting web process needs, waited for it, which held the page
// back by as long. Without a file the engine starts at the first input or engine call.
void on_page_requested(shell::App& app) {
    const auto launch = app.state<launch::LaunchArgs>();
    if (launch && launch->asks_to_play())
        warm_player(app);
}

void on_run_event(shell::App& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::PageRequested)
        return on_page_requested(app);
    if (event.kind != shell::RunEventKind::Exit)
        return;
    flush_documents(app);
    if (auto transcription = app.state<transcribe::TranscribeState>())
        transcribe::on_exit(*transcription);
    if (auto player = app.state<player::PlayerState>())
        (void)stop_player_at_exit(std::move(player), kPlayerExitLimit);
    qlog::flush();
}

} // namespace lib
