/*
 * Reads and writes the song library as JSON and holds its one in-memory copy. The writers append
 * compact text by hand to a caller's string, while reading goes through the field tables in the
 * two json_record functions, so keys must match on both sides. MusicState loads the index lazily,
 * under a mutex, and publishes it as a shared pointer to an immutable snapshot; readers keep their
 * snapshot while a replacement is swapped in. A second mutex guards the map from cover key to
 * source path, which loading fills.
 */
#include "music/music.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/unicode.hpp"
#include "base/uri.hpp"

namespace music {

// The table is a function-local static, built on first use and shared afterwards. `art` alone is
// not Required, being the one optional member.
const json::Record<Song>& Song::json_record() {
    using json::field;
    constexpr auto req = json::Need::Required;
    static const json::Record<Song> record{
        "Song",
        {field("path", &Song::path, req), field("title", &Song::title, req),
         field("artist", &Song::artist, req), field("album", &Song::album, req),
         field("albumArtist", &Song::albumArtist, req), field("track", &Song::track, req),
         field("disc", &Song::disc, req), field("year", &Song::year, req),
         field("genre", &Song::genre, req), field("duration", &Song::duration, req),
         field("size", &Song::size, req), field("modified", &Song::modified, req),
         field("added", &Song::added, req), field("art", &Song::art),
         field("lyrics", &Song::lyrics, req)},
        json::Positional{15, 15}};
    return record;
}

const json::Record<Index>& Index::json_record() {
    constexpr auto req = json::Need::Required;
    static const json::Record<Index> record{
        "Index",
        {json::field("version", &Index::version, req), json::field("songs", &Index::songs, req)},
        json::Positional{2, 2}};
    return record;
}

json::Result<Index> read_index(std::string_view text) {
    return json::from_text<Index>(text);
}

json::Result<std::vector<Song>> read_songs(std::string_view text) {
    return json::from_text<std::vector<Song>>(text);
}

// ---- Writing ------------------------------------------------------------------------

namespace {

// True when one of the eight bytes of `word` is a control character, '"' or '\\'.
constexpr bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    // Nonzero exactly when some byte of v is zero: subtracting 1 from 0x00 sets its top bit, and
    // ~v drops bytes whose top bit was already set. A borrow can mark a higher byte falsely, but
    // only above a real hit, so the yes-or-no answer stays exact.
    auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    // Subtracting 0x20 from each byte finds control characters the same way. UTF-8 bytes from 0x80
    // up are masked by ~word, so they pass as plain. XOR with a repeated quote or backslash turns
    // a match into a zero byte.
    return (((word - kOnes * 0x20) & ~word & kHigh) | zero_byte(word ^ (kOnes * '"')) |
            zero_byte(word ^ (kOnes * '\\'))) != 0;
}

void write_valid_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight plain bytes at a time.
        for (std::uint64_t word = 0; i + sizeof word <= text.size(); i += sizeof word) {
            // memcpy allows an unaligned read. Byte order does not matter, since the test only
            // asks whether any byte needs escaping. On a hit, i stays at the word's start and the
            // code below steps through single bytes.
            std::memcpy(&word, text.data() + i, sizeof word);
            if (needs_escape(word))
                break;
        }
        // The word steps can land exactly on the end, where text[i] would be out of range.
        if (i >= text.size())
            break;
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Plain bytes are copied in runs, not singly. For a"b the quote at i = 1 flushes a and
        // sets run to 2; the b goes out after the loop.
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(text.substr(run));
    out.push_back('"');
}

template <class I> void write_integer(I value, std::string& out) {
    // A 64-bit integer needs at most 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// Shortest form that reads back as the same double; whole numbers get ".0".
void write_double(double value, std::string& out) {
    // JSON has no form for NaN or infinity; they are written as 0.0.
    if (!std::isfinite(value))
        value = 0;
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
    out.append(digits);
    // 180 becomes 180.0, while 0.5 and 1e+22 already read as floating point and stay as they are.
    if (digits.find_first_of(".e") == std::string_view::npos)
        out += ".0";
}

// The key literals carry their own braces and commas, so adding, removing or moving a field means
// adjusting its neighbours' punctuation too.
void write_one(const Song& s, std::string& out) {
    auto text = [&](std::string_view key, std::string_view value) {
        out += key;
        write_string(value, out);
    };
    text("{\"path\":", s.path);
    text(",\"title\":", s.title);
    text(",\"artist\":", s.artist);
    text(",\"album\":", s.album);
    text(",\"albumArtist\":", s.albumArtist);
    out += ",\"track\":";
    write_integer(s.track, out);
    out += ",\"disc\":";
    write_integer(s.disc, out);
    out += ",\"year\":";
    write_integer(s.year, out);
    text(",\"genre\":", s.genre);
    out += ",\"duration\":";
    write_double(s.duration, out);
    out += ",\"size\":";
    write_integer(s.size, out);
    out += ",\"modified\":";
    write_integer(s.modified, out);
    out += ",\"added\":";
    write_integer(s.added, out);
    out += ",\"art\":";
    if (s.art)
        write_string(*s.art, out);
    else
        out += "null";
    out += s.lyrics ? ",\"lyrics\":true}" : ",\"lyrics\":false}";
}

} // namespace

void write_string(std::string_view text, std::string& out) {
    // Valid text is written straight from the view; only invalid text pays for a repaired copy.
    // The escaper passes high bytes through unchanged, so it relies on this check.
    if (unicode::is_valid_utf8(text))
        write_valid_string(text, out);
    else
        write_valid_string(unicode::to_valid_utf8(text), out);
}

void write_song(const std::vector<Song>& songs, std::string& out) {
    out.push_back('[');
    for (std::size_t i = 0; i < songs.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        write_one(songs[i], out);
    }
    out.push_back(']');
}

std::string index_text(const std::vector<Song>& songs) {
    std::string out = "{\"version\":1,\"songs\":";
    // 320 bytes a song is an estimate to limit regrowth; longer songs still fit, as the string
    // grows.
    out.reserve(out.size() + songs.size() * 320);
    write_song(songs, out);
    out.push_back('}');
    return out;
}

std::string library_text(MusicState& state) {
    // The temporary shared pointer lives until the call returns, so the text is built without the
    // library mutex and a concurrent replacement cannot free the snapshot.
    return snapshot_text(*state.library());
}

std::string snapshot_text(const LibrarySnapshot& snapshot) {
    std::string out = "{\"songs\":";
    out.reserve(out.size() + snapshot.songs.size() * 320);
    write_song(snapshot.songs, out);
    out += ",\"folders\":[";
    for (std::size_t i = 0; i < snapshot.folders.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        write_string(snapshot.folders[i], out);
    }
    out += "],\"scannedAt\":";
    write_integer(snapshot.scannedAt, out);
    out.push_back('}');
    return out;
}

// ---- Times --------------------------------------------------------------------------

namespace {

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Times before the epoch are clamped: -5 ms gives 0.
    return ms > 0 ? ms : 0;
}

} // namespace

std::int64_t unix_millis(const fs::file_time_type& time) {
    // The file clock may have another epoch and tick than the system clock, hence the conversion
    // and then the cast.
    auto sys = std::chrono::file_clock::to_sys(time);
    return millis_since_epoch(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

std::int64_t now_millis() {
    return millis_since_epoch(std::chrono::system_clock::now());
}

// ---- State --------------------------------------------------------------------------

MusicState::MusicState(fs::path music_dir, IndexReader reader)
    : music_dir_(std::move(music_dir)),
      reader_(reader ? std::move(reader) : [](const fs::path& path) {
          // Used when the caller passes an empty reader.
          return store::read_file(path, kMaxIndexBytes);
      }) {}

// The caller must hold library_mutex_. A non-null library_ means loaded, so the file is read at
// most once after a successful load.
void MusicState::load_locked() {
    if (library_)
        return;
    fs::path path = index_path();
    auto loaded = store::load_document<Index>(
        path, read_index, [] { return Index{}; }, reader_);
    index_writable_ = loaded.writable();
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing; scannedAt is then 0.
    auto written = fs::last_write_time(path, ec);
    LibrarySnapshot snapshot;
    snapshot.songs = std::move(loaded.document.songs);
    snapshot.scannedAt = ec ? 0 : unix_millis(written);
    // Takes art_mutex_ while library_mutex_ is held. Code holding art_mutex_ must therefore never
    // ask for library_mutex_, or the two could deadlock.
    remember_art_sources(snapshot.songs);
    // Set last, so an exception earlier leaves library_ null and the next call loads again.
    library_ = std::make_shared<const LibrarySnapshot>(std::move(snapshot));
}

LibrarySnapshot MusicState::load_index() {
    // The copy is made after library() has released the mutex.
    return *library();
}

std::shared_ptr<const LibrarySnapshot> MusicState::library() {
    std::lock_guard lock(library_mutex_);
    load_locked();
    return library_;
}

void MusicState::ensure_loaded() {
    std::lock_guard lock(library_mutex_);
    load_locked();
}

std::shared_ptr<const LibrarySnapshot> MusicState::replace_library(LibrarySnapshot snapshot) {
    // Allocated before locking, so the mutex covers little more than the pointer swap. Cover keys
    // are not updated here; new songs need remember_art_sources as well.
    auto next = std::make_shared<const LibrarySnapshot>(std::move(snapshot));
    std::shared_ptr<const LibrarySnapshot> previous; // freed after the lock is left
    std::lock_guard lock(library_mutex_);
    previous = std::exchange(library_, next);
    return next;
}

bool MusicState::index_writable() {
    // Does not trigger a load: before one, this returns the initial true, so call ensure_loaded
    // first for a meaningful answer.
    std::lock_guard lock(library_mutex_);
    return index_writable_;
}

void MusicState::remember_art_sources(const std::vector<Song>& songs) {
    std::lock_guard lock(art_mutex_);
    // try_emplace keeps the first path for a key: when two songs share a cover, the earlier one
    // stays its source. Entries are not removed when songs go.
    for (const Song& song : songs)
        if (song.art)
            art_sources_.try_emplace(*song.art, uri::local_path(song.path));
}

std::optional<std::string> MusicState::art_source(std::string_view key) {
    std::lock_guard lock(art_mutex_);
    // The map is keyed by std::string without transparent lookup, so the view is copied to search.
    // The path is returned by value, so it stays valid once the lock is released.
    auto it = art_sources_.find(std::string(key));
    if (it == art_sources_.end())
        return std::nullopt;
    return it->second;
}

LibrarySnapshot load_index(MusicState& state) {
    return state.load_index();
}
void ensure_loaded(MusicState& state) {
    state.ensure_loaded();
}
void remember_art_sources(MusicState& state, const std::vector<Song>& songs) {
    state.remember_art_sources(songs);
}
std::optional<std::string> art_source(MusicState& state, std::string_view key) {
    return state.art_source(key);
}

} // namespace music
