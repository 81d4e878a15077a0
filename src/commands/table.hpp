#pragma once
// The commands the page may call: each row's name, mode and argument kinds, known when the
// program is built so that a body registered for a name that is not a row does not compile.
#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace lib {

enum class Mode : std::uint8_t { Sync, Async };

enum class Kind : std::uint8_t {
    State,  // a managed state; `type` is its state name
    Window, // the calling web view's window
    String,
    Boolean,
    Number,  // any JSON number, as double
    Integer, // a non-negative integer, as uint64
    StringList,
    Path,       // a string naming a file or folder: no NUL byte
    PathList,   // an array of such strings
    Value,      // any JSON value, null included
    Record,     // an object of the record named by `type`, read by its owner
    RecordList, // an array of such objects
    Choice,     // one of the strings in `type`, separated by '|'
};

struct ArgSpec {
    std::string_view key;
    Kind kind = Kind::Value;
    std::string_view type;
    bool optional = false;
};

// Rows hold their arguments in place so that the table is a constant; a row with more does not
// compile.
inline constexpr std::size_t kMaxArgs = 6;

struct CommandSpec {
    std::string_view name;
    Mode mode = Mode::Sync;
    std::array<ArgSpec, kMaxArgs> arg_table{};
    std::uint8_t arg_count = 0;

    constexpr std::span<const ArgSpec> args() const { return {arg_table.data(), arg_count}; }
};

namespace table {

constexpr ArgSpec state(std::string_view key, std::string_view type) {
    return {key, Kind::State, type, false};
}
constexpr ArgSpec win() {
    return {"window", Kind::Window, {}, false};
}
constexpr ArgSpec arg(std::string_view key, Kind kind, std::string_view type = {}) {
    return {key, kind, type, false};
}
constexpr ArgSpec opt(std::string_view key, Kind kind, std::string_view type = {}) {
    return {key, kind, type, true};
}
constexpr CommandSpec cmd(std::string_view name, Mode mode, std::initializer_list<ArgSpec> args) {
    CommandSpec spec{name, mode, {}, 0};
    for (const ArgSpec& a : args)
        spec.arg_table[spec.arg_count++] = a;
    return spec;
}

inline constexpr auto kRows = std::to_array<CommandSpec>({
    cmd("app_launch_args", Mode::Sync, {state("state", "LaunchArgs")}),
    cmd("app_launch_action", Mode::Sync, {state("state", "LaunchArgs")}),
    cmd("log_open_folder", Mode::Sync, {}),
    cmd("licenses_open", Mode::Sync, {}),
    cmd("storage_usage", Mode::Async, {}),
    cmd("storage_clear", Mode::Async, {arg("kind", Kind::String)}),
    cmd("settings_get", Mode::Sync, {state("state", "SettingsState")}),
    cmd("settings_set", Mode::Sync, {state("state", "SettingsState"), arg("patch", Kind::Value)}),
    cmd("settings_stage", Mode::Sync, {state("state", "SettingsState"), arg("patch", Kind::Value)}),
    cmd("settings_export", Mode::Sync,
        {state("settings", "SettingsState"), state("marks", "MarksState"),
         arg("path", Kind::Path)}),
    cmd("settings_import", Mode::Sync,
        {state("settings", "SettingsState"), state("marks", "MarksState"),
         arg("path", Kind::Path)}),
    cmd("i18n_resolve", Mode::Sync, {arg("setting", Kind::String)}),
    cmd("mpv_command", Mode::Sync, {state("state", "PlayerState"), arg("args", Kind::StringList)}),
    cmd("mpv_command_async", Mode::Sync,
        {state("state", "PlayerState"), arg("args", Kind::StringList)}),
    cmd("mpv_set", Mode::Sync,
        {state("state", "PlayerState"), arg("name", Kind::String), arg("value", Kind::Value)}),
    cmd("mpv_get", Mode::Sync, {state("state", "PlayerState"), arg("name", Kind::String)}),
    cmd("mpv_observe", Mode::Sync, {state("state", "PlayerState"), arg("names", Kind::StringList)}),
    cmd("mpv_status", Mode::Sync, {state("state", "PlayerState")}),
    cmd("record_start", Mode::Sync, {state("state", "PlayerState"), arg("title", Kind::String)}),
    // A stop waits up to seconds for the stream to let go of its file: never on the IPC thread.
    cmd("record_stop", Mode::Async, {state("state", "PlayerState")}),
    cmd("record_status", Mode::Sync, {}),
    cmd("recordings_list", Mode::Sync, {}),
    cmd("recording_delete", Mode::Sync, {arg("path", Kind::Path)}),
    cmd("recordings_open_folder", Mode::Sync, {}),
    cmd("screenshot_save", Mode::Async,
        {state("state", "PlayerState"), arg("title", Kind::String), arg("time", Kind::Number)}),
    cmd("screenshot_copy", Mode::Async, {arg("path", Kind::Path)}),
    cmd("history_list", Mode::Sync, {state("state", "HistoryState"), opt("limit", Kind::Integer)}),
    cmd("history_upsert", Mode::Sync,
        {state("state", "HistoryState"), arg("item", Kind::Record, "HistoryInput")}),
    cmd("history_remove", Mode::Sync, {state("state", "HistoryState"), arg("id", Kind::String)}),
    cmd("history_clear", Mode::Sync, {state("state", "HistoryState")}),
    cmd("history_get", Mode::Sync, {state("state", "HistoryState"), arg("url", Kind::String)}),
    cmd("history_lookup", Mode::Sync,
        {state("state", "HistoryState"), arg("urls", Kind::StringList)}),
    cmd("history_position", Mode::Sync, {state("state", "HistoryState"), arg("url", Kind::String)}),
    cmd("bookmarks_get", Mode::Sync, {state("state", "MarksState"), arg("path", Kind::Path)}),
    cmd("bookmarks_set", Mode::Sync,
        {state("state", "MarksState"), arg("path", Kind::Path),
         arg("list", Kind::RecordList, "Bookmark")}),
    cmd("folder_skip_get", Mode::Sync, {state("state", "MarksState"), arg("folder", Kind::Path)}),
    cmd("folder_skip_set", Mode::Sync,
        {state("state", "MarksState"), arg("folder", Kind::Path),
         opt("skip", Kind::Record, "FolderSkip")}),
    cmd("library_scan", Mode::Async, {arg("folder", Kind::Path)}),
    cmd("library_next", Mode::Async, {arg("path", Kind::Path)}),
    cmd("library_previous", Mode::Async, {arg("path", Kind::Path)}),
    cmd("sub_cues", Mode::Async,
        {arg("path", Kind::Path), opt("mkvTrack", Kind::Integer), opt("codepage", Kind::String),
         opt("fps", Kind::Number)}),
    cmd("sub_prepare", Mode::Async, {arg("path", Kind::Path)}),
    cmd("smi_split", Mode::Async, {arg("path", Kind::Path)}),
    cmd("text_save", Mode::Sync, {arg("path", Kind::Path), arg("text", Kind::String)}),
    cmd("sub_fonts", Mode::Async, {}),
    cmd("system_fonts", Mode::Async, {}),
    cmd("music_library", Mode::Async, {state("state", "MusicState")}),
    cmd("music_scan", Mode::Async, {arg("folders", Kind::PathList)}),
    cmd("music_lyrics", Mode::Async, {arg("path", Kind::Path)}),
    cmd("music_default_folder", Mode::Sync, {}),
    cmd("music_art_file", Mode::Async, {arg("key", Kind::String)}),
    cmd("music_read_files", Mode::Async, {arg("paths", Kind::PathList)}),
    cmd("music_paths_exist", Mode::Async, {arg("paths", Kind::PathList)}),
    cmd("music_m3u_read", Mode::Async, {arg("path", Kind::Path)}),
    cmd("music_m3u_write", Mode::Async, {arg("path", Kind::Path), arg("text", Kind::String)}),
    cmd("music_playlists", Mode::Sync, {state("state", "PlaylistsState")}),
    cmd("music_playlists_set", Mode::Async,
        {state("state", "PlaylistsState"), arg("playlists", Kind::RecordList, "Playlist")}),
    cmd("music_play_record", Mode::Sync,
        {state("state", "PlaylistsState"), arg("path", Kind::Path)}),
    cmd("music_plays_clear", Mode::Async, {state("state", "PlaylistsState")}),
    cmd("ytdlp_status", Mode::Sync, {}),
    cmd("ytdlp_ensure", Mode::Async, {}),
    cmd("update_check", Mode::Async, {}),
    cmd("update_download", Mode::Async, {state("state", "UpdateState")}),
    cmd("update_install", Mode::Sync, {state("state", "UpdateState")}),
    cmd("radio_stations", Mode::Async, {state("kbox", "KboxState"), state("radio", "RadioState")}),
    cmd("radio_search", Mode::Async,
        {state("kbox", "KboxState"), state("radio", "RadioState"), arg("query", Kind::String),
         opt("country", Kind::String)}),
    cmd("live_channels", Mode::Async, {state("kbox", "KboxState")}),
    cmd("kbox_resolve", Mode::Async,
        {state("kbox", "KboxState"), arg("url", Kind::String), opt("fresh", Kind::Boolean)}),
    cmd("kbox_podcasts", Mode::Async, {state("kbox", "KboxState")}),
    cmd("kbox_replay", Mode::Async, {state("kbox", "KboxState")}),
    cmd("kbox_show_episodes", Mode::Async, {state("kbox", "KboxState"), arg("id", Kind::String)}),
    cmd("podcast_search", Mode::Async, {state("kbox", "KboxState"), arg("term", Kind::String)}),
    cmd("podcast_list", Mode::Sync, {state("state", "PodcastState")}),
    cmd("podcast_subscribe", Mode::Async,
        {state("state", "PodcastState"), arg("feedUrl", Kind::String)}),
    cmd("podcast_unsubscribe", Mode::Sync,
        {state("state", "PodcastState"), arg("feedUrl", Kind::String)}),
    cmd("podcast_refresh", Mode::Async, {state("state", "PodcastState")}),
    cmd("podcast_episodes", Mode::Async,
        {state("state", "PodcastState"), arg("feedUrl", Kind::String),
         opt("opened", Kind::Boolean)}),
    cmd("podcast_update", Mode::Sync,
        {state("state", "PodcastState"), arg("feedUrl", Kind::String),
         arg("patch", Kind::Record, "PodcastPatch")}),
    cmd("podcast_mark_episode", Mode::Sync,
        {state("state", "PodcastState"), arg("feedUrl", Kind::String),
         arg("episodeId", Kind::String), arg("patch", Kind::Record, "EpisodePatch")}),
    cmd("podcast_download", Mode::Sync,
        {arg("feedUrl", Kind::String), arg("episodeId", Kind::String)}),
    cmd("podcast_download_cancel", Mode::Sync,
        {state("state", "PodcastState"), arg("feedUrl", Kind::String),
         arg("episodeId", Kind::String)}),
    cmd("podcast_download_delete", Mode::Sync,
        {state("state", "PodcastState"), arg("feedUrl", Kind::String),
         arg("episodeId", Kind::String)}),
    cmd("podcast_downloads", Mode::Sync, {state("state", "PodcastState")}),
    cmd("subsearch_probe", Mode::Sync, {arg("media", Kind::Path)}),
    cmd("subsearch_search", Mode::Async,
        {state("settings", "SettingsState"), arg("media", Kind::Path), arg("query", Kind::String),
         arg("langs", Kind::StringList)}),
    cmd("subsearch_download", Mode::Async,
        {state("settings", "SettingsState"), arg("media", Kind::Path),
         arg("result", Kind::Record, "SubResult")}),
    cmd("clip_export", Mode::Async,
        {arg("path", Kind::Path), arg("start", Kind::Number), arg("end", Kind::Number),
         arg("mode", Kind::Choice, "copy|mp4|gif")}),
    cmd("thumbnail_at", Mode::Async,
        {state("state", "ThumbnailState"), arg("path", Kind::Path), arg("time", Kind::Number),
         opt("exact", Kind::Boolean)}),
    cmd("transcribe_status", Mode::Sync, {state("state", "TranscribeState")}),
    cmd("transcribe_start", Mode::Sync,
        {state("state", "TranscribeState"), arg("path", Kind::Path), arg("lang", Kind::String),
         arg("translate", Kind::Boolean), arg("model", Kind::String)}),
    cmd("transcribe_cancel", Mode::Sync,
        {state("state", "TranscribeState"), arg("jobId", Kind::Integer)}),
    cmd("window_reveal", Mode::Sync, {win(), state("state", "WindowState")}),
    cmd("window_set_fullscreen", Mode::Sync, {win(), arg("on", Kind::Boolean)}),
    cmd("window_state_hold", Mode::Sync, {win(), arg("on", Kind::Boolean)}),
    cmd("media_session_set", Mode::Sync, {arg("meta", Kind::Record, "UiMeta")}),
    cmd("reveal_in_explorer", Mode::Sync, {arg("path", Kind::Path)}),
    cmd("assoc_setup", Mode::Async, {}),
    cmd("assoc_status", Mode::Async, {}),
    cmd("assoc_register", Mode::Async, {}),
    cmd("assoc_unregister", Mode::Async, {}),
});

constexpr bool names_distinct() {
    for (std::size_t i = 0; i < kRows.size(); ++i)
        for (std::size_t j = i + 1; j < kRows.size(); ++j)
            if (kRows[i].name == kRows[j].name)
                return false;
    return true;
}
static_assert(names_distinct(), "two rows share a command name");

} // namespace table

inline constexpr const auto& kCommands = table::kRows;

// The shortest and longest names, so recognition rejects other lengths at once.
inline constexpr std::size_t kMinName =
    std::ranges::min(kCommands, {}, [](const CommandSpec& c) { return c.name.size(); }).name.size();
inline constexpr std::size_t kMaxName =
    std::ranges::max(kCommands, {}, [](const CommandSpec& c) { return c.name.size(); }).name.size();

namespace table {
// Never defined: reaching it while the program is built is the compile error for a name that
// is not a row, or for an asynchronous body on a synchronous row.
void the_name_is_not_a_command_row();
void the_row_is_synchronous();

consteval std::size_t row_of(std::string_view name) {
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (kRows[i].name == name)
            return i;
    the_name_is_not_a_command_row();
    return kRows.size();
}
} // namespace table

// A command name checked against the table while the program is built.
class CommandName {
  public:
    consteval CommandName(const char* name) : row_(table::row_of(name)) {}
    consteval CommandName(std::string_view name) : row_(table::row_of(name)) {}

    constexpr std::size_t row() const { return row_; }
    constexpr const CommandSpec& spec() const { return kCommands[row_]; }
    constexpr std::string_view name() const { return spec().name; }

  private:
    std::size_t row_;
};

// The name of an asynchronous row: the only rows a blocking or deferred body may serve.
class AsyncCommandName : public CommandName {
  public:
    consteval AsyncCommandName(const char* name) : CommandName(name) { require_async(); }
    consteval AsyncCommandName(std::string_view name) : CommandName(name) { require_async(); }

  private:
    consteval void require_async() const {
        if (spec().mode != Mode::Async)
            table::the_row_is_synchronous();
    }
};

} // namespace lib
