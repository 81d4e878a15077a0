/*
 * Keeps the playlists and play counts in one document, held by a store that the commands reach
 * through the application's state. Each command that changes it works on the document under the
 * store's lock and marks the store dirty afterwards. Replacing the lists and clearing the counts
 * save at once and report a failure, while a recorded play is left to the saver. `manage_state`
 * loads the file, starts that saver and registers the state, so it has to run before any command.
 * The file is read through the JSON records but written by hand in `file_text`.
 */
#include "music/playlists.hpp"
#include "commands/bodies.hpp"
#include "music/commands.hpp"

#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "music/music.hpp"
#include "shell/app.hpp"

namespace playlists {

namespace {

lib::Reply null_or(const store::Status& saved) {
    if (!saved)
        return std::unexpected(saved.error());
    return nlohmann::ordered_json(nullptr);
}

// Trimmed before it is cut, so leading blanks do not use up the limit. A name of nothing but
// blanks becomes the default in the current language.
std::string clean_name(std::string_view name) {
    std::string_view cut = unicode::prefix_chars(text::trim(name), kNameLimit);
    return cut.empty() ? i18n::localize(i18n::msg::music::default_name) : std::string(cut);
}

// Keeps the first of equal paths and the order of the rest: a, blank, b, a becomes a, b. Blanks
// are only tested for, so a kept path is unchanged.
std::vector<std::string> clean_paths(std::vector<std::string> paths) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> kept;
    kept.reserve(paths.size());
    for (auto& path : paths) {
        if (text::trim(path).empty())
            continue;
        // The key is a view into `path`, so the set makes its own copy before the path is moved
        // away.
        if (seen.emplace(path_key(path)).second)
            kept.push_back(std::move(path));
    }
    return kept;
}

// One playlist of the pretty file form, two levels deep, after `lead`.
void write_playlist(const Playlist& list, std::string_view lead, std::string& out) {
    // `lead` is the opening bracket for the first playlist and a comma for later ones; the caller
    // closes the list.
    out += lead;
    out += "    {\n      \"id\": ";
    music::write_string(list.id, out);
    out += ",\n      \"name\": ";
    music::write_string(list.name, out);
    out += ",\n      \"created\": " + std::to_string(list.created) +
           ",\n      \"updated\": " + std::to_string(list.updated) + ",\n      \"paths\": ";
    if (list.paths.empty())
        out += "[]";
    for (std::size_t i = 0; i < list.paths.size(); ++i) {
        out += i == 0 ? "[\n        " : ",\n        ";
        music::write_string(list.paths[i], out);
    }
    if (!list.paths.empty())
        out += "\n      ]";
    out += "\n    }";
}

// Changes the document, then marks the store dirty once the document lock is released.
template <class F> decltype(auto) change(PlaylistsStore& store, F&& fn) {
    // The result is held in a variable so that the store can be marked before returning, which
    // means `fn` cannot return void. Commands without a result take the two steps themselves.
    decltype(auto) result = store.with_document(std::forward<F>(fn));
    store.mark_dirty();
    return result;
}

} // namespace

lib::Reply music_playlists(lib::Args& args) {
    // The JSON is built from a copy, so the live document may change meanwhile.
    PlaylistsDoc copy = args.state<PlaylistsState>().store->copy();
    return json::to_ordered(copy);
}

// Replaces the whole list: a playlist absent from the request is gone, while the play counts stay.
// A request that does not parse returns before anything is touched.
lib::Reply music_playlists_set(lib::Args& args) {
    auto received = args.record<std::vector<Playlist>>("playlists", [](const json::Json& v) {
        return json::from_value<std::vector<Playlist>>(v);
    });
    if (!received)
        return std::unexpected(received.error());
    auto& store = *args.state<PlaylistsState>().store;
    store.with_document([&](PlaylistsDoc& doc) {
        doc.playlists = clean_playlists(std::move(*received));
        doc.version = 1;
    });
    store.mark_dirty();
    return null_or(store.save());
}

// Does not save, so playing a song does not wait for the disk; the reply is the song's new count
// and time.
lib::Reply music_play_record(lib::Args& args) {
    auto path = args.str("path");
    auto& store = *args.state<PlaylistsState>().store;
    PlayStat stat = change(
        store, [&](PlaylistsDoc& doc) { return record_play(doc, path, music::now_millis()); });
    return json::to_ordered(stat);
}

// Forgets the counts of every song and leaves the playlists alone.
lib::Reply music_plays_clear(lib::Args& args) {
    auto& store = *args.state<PlaylistsState>().store;
    store.with_document([](PlaylistsDoc& doc) { doc.plays.clear(); });
    store.mark_dirty();
    return null_or(store.save());
}

const json::Record<Playlist>& Playlist::json_record() {
    // Built on the first call and shared by later ones, so the returned reference stays valid.
    // Only the id and the name are required.
    static const json::Record<Playlist> record{
        "Playlist",
        {json::field("id", &Playlist::id, json::Need::Required),
         json::field("name", &Playlist::name, json::Need::Required),
         json::field("created", &Playlist::created), json::field("updated", &Playlist::updated),
         json::field("paths", &Playlist::paths)},
        json::Positional{2, 5}};
    return record;
}

const json::Record<PlayStat>& PlayStat::json_record() {
    static const json::Record<PlayStat> record{
        "PlayStat",
        {json::field("count", &PlayStat::count, json::Need::Required),
         json::field("last", &PlayStat::last, json::Need::Required)},
        json::Positional{2, 2}};
    return record;
}

const json::Record<PlaylistsDoc>& PlaylistsDoc::json_record() {
    static const json::Record<PlaylistsDoc> record{
        "PlaylistsDoc",
        {json::field("version", &PlaylistsDoc::version),
         json::field("playlists", &PlaylistsDoc::playlists),
         json::field("plays", &PlaylistsDoc::plays)},
        json::Positional{0, 3}};
    return record;
}

json::Result<PlaylistsDoc> read_doc(std::string_view text) {
    return json::from_text<PlaylistsDoc>(text);
}

// Writes the fields one by one, so a field added to a record must be added here too or it is lost
// at the next save. The result must stay readable by `read_doc`. Empty collections become [] and
// {} on one line, and there is no final newline.
std::string file_text(const PlaylistsDoc& doc) {
    std::string out = "{\n  \"version\": " + std::to_string(doc.version) + ",\n  \"playlists\": ";
    if (doc.playlists.empty())
        out += "[]";
    for (std::size_t i = 0; i < doc.playlists.size(); ++i)
        write_playlist(doc.playlists[i], i == 0 ? "[\n" : ",\n", out);
    if (!doc.playlists.empty())
        out += "\n  ]";
    out += ",\n  \"plays\": ";
    if (doc.plays.empty())
        out += "{}";
    bool first = true;
    for (const auto& [path, stat] : doc.plays) {
        // True once only, so the first entry opens the brace and later ones begin with a comma.
        out += std::exchange(first, false) ? "{\n    " : ",\n    ";
        music::write_string(path, out);
        out += ": {\n      \"count\": " + std::to_string(stat.count) +
               ",\n      \"last\": " + std::to_string(stat.last) + "\n    }";
    }
    if (!doc.plays.empty())
        out += "\n  }";
    out += "\n}";
    return out;
}

// Paths compare byte for byte, so names that differ only in case are two songs. The view borrows
// its argument. `record_play` uses the path itself as its key, so a change here reaches only the
// removal of duplicates.
std::string_view path_key(std::string_view path) {
    return path;
}

std::vector<Playlist> clean_playlists(std::vector<Playlist> received) {
    std::unordered_set<std::string> seen_ids;
    std::vector<Playlist> kept;
    kept.reserve(received.size());
    for (auto& playlist : received) {
        // The first playlist with an id wins. The id is trimmed only for the test, so "a" and " a"
        // are different ids. The set copies it before the playlist is moved.
        if (text::trim(playlist.id).empty() || !seen_ids.insert(playlist.id).second)
            continue;
        playlist.name = clean_name(playlist.name);
        playlist.paths = clean_paths(std::move(playlist.paths));
        kept.push_back(std::move(playlist));
    }
    return kept;
}

// Returns a copy, which the caller can use once the lock is released.
PlayStat record_play(PlaylistsDoc& doc, std::string_view path, std::int64_t now) {
    auto it = doc.plays.find(path);
    if (it == doc.plays.end())
        it = doc.plays.emplace(std::string(path), PlayStat{}).first;
    PlayStat& stat = it->second;
    // Stops at the largest count, where one more play would wrap it to 0.
    if (stat.count != UINT32_MAX)
        ++stat.count;
    // A clock set back does not lower the time: with 2000 stored, a play at 1500 leaves 2000.
    stat.last = std::max(stat.last, now);
    return stat;
}

void manage_state(shell::App& app, const fs::path& data_dir) {
    auto loaded = store::load_playlists(data_dir);
    auto doc = std::make_shared<PlaylistsStore>(
        data_dir / "music" / kFileName, std::move(loaded.document), file_text, loaded.writable());
    // The saver and the application state share one store, so the pointer is moved only after the
    // saver has it.
    store::start_saver(doc, kSaveDebounce);
    app.states().manage(std::make_shared<PlaylistsState>(PlaylistsState{std::move(doc)}));
}

} // namespace playlists

namespace store {

Loaded<playlists::PlaylistsDoc> load_playlists(const fs::path& data_dir,
                                               const ByteReader& read_bytes) {
    // The path must match the one `manage_state` gives the store, or saves would go to a file that
    // is not read back. The fallback is an empty document.
    return load_document<playlists::PlaylistsDoc>(
        data_dir / "music" / playlists::kFileName, playlists::read_doc,
        [] { return playlists::PlaylistsDoc{}; }, read_bytes);
}

Status save_playlists(playlists::PlaylistsState& state) {
    return state.store->save();
}

} // namespace store
