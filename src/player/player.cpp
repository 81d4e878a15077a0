/*
 * Brings up the libmpv engine on its own thread and lets other threads wait for it. start() marks
 * the state as starting and spawns player_init, which finds the library, builds the options,
 * creates the instance, publishes it or an error, and then wakes the waiters. with_mpv is the
 * waiting side: it triggers a deferred start, waits up to its timeout and reads what was
 * published. Separate mutexes guard the starting flag, the deferred start with its held steps, and
 * the error text.
 */
#include "player/player.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include <glib.h>

#include "base/diag.hpp"
#include "base/log.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "platform/fonts.hpp"
#include "player/events.hpp"
#include "store/storage.hpp"

namespace player {

namespace {

namespace fs = std::filesystem;

// Fragments of an executable path that mean "not installed, run from an unpacked archive".
constexpr std::array<std::string_view, 3> kArchiveHints{"/temp/", "/tmp/", ".zip"};

struct FixedOption {
    std::string_view name, value;
};

// Values in braces are filled in by build_mpv_options.
constexpr auto kStartOptions = std::to_array<FixedOption>({
    {"vo", "{vo}"},
    {"hwdec", "auto-safe"},
    {"idle", "yes"},
    {"force-window", "{force-window}"},
    {"keep-open", "yes"},
    {"background", "#000000"}, // "background-color" only from mpv 0.38
    {"osc", "no"},
    {"osd-level", "0"},
    {"input-default-bindings", "no"},
    {"input-vo-keyboard", "no"},
    {"input-cursor", "no"},
    {"cursor-autohide", "no"},
    {"config", "no"},
    // Their overlays open only by the engine's own key bindings, which are off.
    {"load-stats-overlay", "no"},
    {"load-osd-console", "no"},
    {"terminal", "no"},
    {"video-sync", "display-resample"},
    {"hr-seek", "default"},
    {"hr-seek-framedrop", "yes"},
    {"audio-pitch-correction", "yes"},
    {"volume-max", "150"},
    {"audio-fallback-to-null", "yes"},
    {"cache", "yes"},
    {"demuxer-max-bytes", "512MiB"},
    {"demuxer-max-back-bytes", "128MiB"},
    {"demuxer-readahead-secs", "20"},
    {"network-timeout", "15"},
    // Entries of a list (a playlist file, a server's M3U) open only what their origin may.
    {"load-unsafe-playlists", "no"},
    // Reconnects only where the server takes byte ranges: a stream without them starts again
    // from its first byte, which feeds a cut file's start to the demuxer over and over. Radio
    // and live loads add streamed reconnects for themselves (player::kLiveLoadOptions).
    {"stream-lavf-o", "reconnect=1,reconnect_delay_max=5"},
    // With reconnects, a segment read to its end over a kept connection is fetched again up to
    // three times; a fresh connection per segment ends it cleanly.
    {"demuxer-lavf-o", "http_persistent=0"},
    {"sub-auto", "fuzzy"},
    {"sub-file-paths", "subs:Subs:SUBS:subtitles:Subtitles:sub:Sub:자막"},
    {"sub-font", "{sub-font}"},
    {"sub-bold", "yes"},
    {"sub-border-size", "3"},
    {"sub-codepage", "cp949"},
    {"sub-use-margins", "no"},
    {"sub-margin-y", "36"},
    {"slang", "{slang}"},
    {"alang", "ko,kor,ja,jpn,en,eng"},
    {"screenshot-directory", "{screenshots}"},
    {"screenshot-format", "png"},
    {"watch-later-directory", "{watch-later}"},
    {"ytdl", "yes"},
    {"gpu-shader-cache-dir", "{shaders}"},
});

std::string path_text(const fs::path& p) {
    return mpv::valid_utf8(p.string());
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return p;
}

// Falls back to a child of HOME when GLib knows no such folder, and to an empty path when HOME is
// unset or empty too; callers have to check for that.
fs::path user_folder(GUserDirectory which, std::string_view home_child) {
    if (const char* dir = g_get_user_special_dir(which); dir != nullptr && *dir != '\0')
        return dir;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home) / home_child;
    return {};
}

} // namespace

// Has to run before the thread that does the start exists: a with_mpv call that found the flag
// still false would return at once instead of waiting.
void PlayerState::mark_starting() {
    std::lock_guard lock(starting_mutex);
    starting = true;
}

void PlayerState::finish_starting() {
    {
        // The flag changes under the mutex the waiters test it with, so a waiter cannot check it,
        // miss the notify and then sleep on.
        std::lock_guard lock(starting_mutex);
        starting = false;
    }
    starting_cv.notify_all();
}

void PlayerState::defer_start(std::function<void()> start) {
    std::lock_guard lock(deferred_mutex);
    deferred_start = std::move(start);
}

void PlayerState::start_if_deferred() {
    std::function<void()> start;
    {
        // Marked before the lock goes, so that a second caller waits for this start.
        std::lock_guard lock(deferred_mutex);
        // Taking the function out leaves null behind, so of several callers just one runs a given
        // start. It is called after the lock is released, because hold_until_start, start_held and
        // take_held lock the same mutex.
        start = std::exchange(deferred_start, nullptr);
        if (start)
            mark_starting();
    }
    if (start)
        start();
}

bool PlayerState::start_held() {
    std::lock_guard lock(deferred_mutex);
    return deferred_start != nullptr;
}

// Returns false without storing the step when no start is deferred; the caller then has to run it
// by other means. Test and push share one lock with start_if_deferred, so a step either gets in
// before the start is taken, and player_init finds it in take_held, or is turned down.
bool PlayerState::hold_until_start(Step step) {
    std::lock_guard lock(deferred_mutex);
    if (!deferred_start)
        return false;
    held.push_back(std::move(step));
    return true;
}

std::vector<PlayerState::Step> PlayerState::take_held() {
    std::lock_guard lock(deferred_mutex);
    return std::exchange(held, {});
}

// Gives the instance at once when it is published. Otherwise it may block the calling thread for
// up to `wait`, and a start that takes longer yields "player not ready" although it may still
// succeed later.
std::expected<mpv::InstanceRef, std::string> with_mpv(PlayerState& state,
                                                      std::chrono::milliseconds wait) {
    if (const auto* ready = state.instance.get())
        return *ready;
    state.start_if_deferred();
    {
        std::unique_lock lock(state.starting_mutex);
        // The predicate covers spurious wakeups and a start that ended before this line; with no
        // start under way it returns immediately.
        state.starting_cv.wait_for(lock, wait, [&] { return !state.starting; });
    }
    if (const auto* ready = state.instance.get())
        return *ready;
    std::lock_guard lock(state.start_error_mutex);
    return std::unexpected(state.start_error.value_or("player not ready"));
}

// The executable's folder comes first, then the resource folder if there is one. The result is
// empty when neither is known.
std::vector<fs::path> mpv_library_dirs(const std::optional<fs::path>& resource_dir) {
    std::vector<fs::path> dirs;
    if (auto exe = executable_path(); exe && exe->has_parent_path())
        dirs.push_back(exe->parent_path());
    if (resource_dir)
        dirs.push_back(*resource_dir);
    return dirs;
}

fs::path screenshot_fallback_dir() {
    fs::path pictures = user_folder(G_USER_DIRECTORY_PICTURES, "Pictures");
    if (pictures.empty())
        return fs::temp_directory_path() / "Quen";
    return pictures / "Quen";
}

fs::path music_dir() {
    return storage::music_folder().value_or(fs::path());
}

// The interface language leads, then Korean and English unless already named: index 2 gives
// "ja,jpn,ko,kor,en,eng", index 1 gives "en,eng,ko,kor". An index past the table counts as 0.
std::string subtitle_languages(std::uint8_t ui_language) {
    // The engine's codes of each interface language, by its index.
    constexpr std::array<std::string_view, 4> kCodes{"ko,kor", "en,eng", "ja,jpn", "zh,chi,zho"};
    constexpr std::array<std::uint8_t, 2> kAfter{0, 1}; // then Korean, then English
    const std::uint8_t first = ui_language < kCodes.size() ? ui_language : 0;
    std::string list(kCodes[first]);
    for (const auto index : kAfter)
        if (index != first)
            list.append(",").append(kCodes[index]);
    return list;
}

void follow_ui_language(PlayerState& state) {
    // Takes effect from the next file: the playing one keeps the track the user sees.
    if (const auto* mpv = state.instance.get())
        if (auto set =
                mpv::set_property(**mpv, "slang", subtitle_languages(i18n::ui_language.load()));
            !set)
            qlog::warn(kLog, "slang: {}", set.error());
}

mpv::Options build_mpv_options(const fs::path& data_dir, std::string_view video_output) {
    // Without a render context a forced window would fail the libmpv video output; the
    // video surface turns it on once its context exists.
    const bool surface = video_output == "libmpv";
    // Placeholders are matched as whole values, not inside longer text, so a new one in
    // kStartOptions needs a branch here or it reaches the engine with its braces.
    auto fill = [&](std::string_view value) -> std::string {
        if (value == "{vo}")
            return std::string(video_output);
        if (value == "{force-window}")
            return surface ? "" : "yes";
        if (value == "{screenshots}")
            return path_text(screenshot_fallback_dir());
        if (value == "{watch-later}")
            return path_text(data_dir / "watch_later");
        if (value == "{shaders}")
            return path_text(data_dir / "cache" / "shaders");
        if (value == "{sub-font}")
            return fonts::subtitle_font(fonts::kWindowsSubFont);
        if (value == "{slang}")
            return subtitle_languages(i18n::ui_language.load());
        return std::string(value);
    };
    mpv::Options options;
    for (const auto& row : kStartOptions) {
        auto value = fill(row.value);
        // An empty value drops the option, leaving the engine's default; this is how force-window
        // is left out for the libmpv output.
        if (value.empty())
            continue;
        options.emplace_back(row.name, std::move(value));
    }
    mpv::add_checked_tls(options);
    return options;
}

std::string load_failure_text(const std::optional<fs::path>& executable,
                              const std::string& load_error) {
    if (!executable) {
        qlog::error(kLog, "libmpv load failed: {}", load_error);
        return i18n::localize(i18n::msg::player::engine_not_found);
    }
    std::error_code ec;
    // The library is there but did not load, so the loader's own message says more than "not
    // found" would.
    if (fs::is_regular_file(executable->parent_path() / mpv::kLibraryName, ec))
        return load_error;
    qlog::error(kLog, "libmpv load failed: {}", load_error);
    std::string lower = executable->string();
    // Lowering ASCII letters lets the hints match any case: "/home/a/Quen.ZIP" contains ".zip"
    // once lowered.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    const bool archive = std::ranges::any_of(kArchiveHints, [&](std::string_view hint) {
        return lower.find(hint) != std::string::npos;
    });
    return i18n::localize(archive ? i18n::msg::player::from_archive
                                  : i18n::msg::player::engine_not_found);
}

// Runs on the start thread, and the order matters: held steps run before the instance is
// published, and publishing comes before finish_starting, so a woken waiter finds either the
// instance or the error.
void player_init(shell::App& app, PlayerState& state, StartConfig config) {
    const auto begun = std::chrono::steady_clock::now();
    // The empty error stands for a start that ended before it could give a reason; it is reported
    // below as "mpv init failed".
    std::expected<mpv::InstanceRef, std::string> created = std::unexpected(std::string());
    // Whatever happens below, waiters must be released: a start that throws still ends.
    diag::panic_guard("mpv-init", [&] {
        if (config.library_dirs.empty())
            config.library_dirs = mpv_library_dirs();
        auto api = mpv::find_mpv_library(config.library_dirs);
        if (!api) {
            created = std::unexpected(load_failure_text(executable_path(), api.error()));
            return;
        }
        auto options = build_mpv_options(config.data_dir, config.video_output);
        options.insert(options.end(), config.extra_options.begin(), config.extra_options.end());
        created = mpv::mpv_create_player(*api, options);
        if (!created)
            return;
        const auto& mpv = **created;
        mpv.api().request_log_messages(mpv.handle(), "warn");
        if (auto ok = observe_own_properties(mpv); !ok)
            qlog::warn(kLog, "media controls: {}", ok.error());
        if (config.on_created)
            config.on_created(*created);
        if (config.tools_step)
            config.tools_step(mpv);
        // Steps queued while the start was deferred run here, before state.instance is set, so
        // callers of with_mpv cannot get ahead of them.
        for (const auto& step : state.take_held())
            step(mpv);
    });
    if (created) {
        state.instance.set(*created);
        auto events = *created;
        try {
            // The detached thread holds its own InstanceRef but only a reference to app, which
            // must outlive it. If the thread cannot be spawned, the instance stays published
            // without this event pump.
            std::thread([&app, events] {
                diag::set_thread_name("mpv-events");
                mpv_event_pump(app, events);
            }).detach();
        } catch (const std::system_error& e) {
            qlog::error(kLog, "spawn mpv event thread: {}", e.what());
        }
    } else {
        std::string error = created.error().empty() ? "mpv init failed" : created.error();
        qlog::error(kLog, "mpv init failed: {}", error);
        // The error is stored before finish_starting, as with_mpv reads it right after waking.
        std::lock_guard lock(state.start_error_mutex);
        state.start_error = std::move(error);
    }
    qlog::info(kLog, "mpv init {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - begun)
                   .count());
    state.finish_starting();
}

// True means the thread was spawned, not that the engine works; that shows through with_mpv. The
// thread shares ownership of the state, so the caller may drop its pointer, while app is held by
// reference and must live on.
bool start(shell::App& app, std::shared_ptr<PlayerState> state, StartConfig config) {
    state->mark_starting();
    try {
        std::thread([&app, state, config = std::move(config)]() mutable {
            diag::set_thread_name("mpv-init");
            player_init(app, *state, std::move(config));
        }).detach();
        return true;
    } catch (const std::system_error&) {
        // No thread will run player_init, so the mark set above is cleared here; otherwise waiters
        // would sit out their whole timeout.
        state->finish_starting();
        return false;
    }
}

} // namespace player
