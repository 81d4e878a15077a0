/*
 * Turns audio files into Song records and finds the cover image and lyrics sidecar that go with
 * them. In scan_tracks, reader threads claim items from one shared ReadBatch, collect their Songs
 * privately and append them under a lock at the end. read_track starts from what the path and stat
 * data give, lays the chosen tag over that, and settles the cover: a folder image wins over an
 * embedded picture. The cover keys depend on path and time, or on picture bytes, so changing how
 * either is computed changes the keys of unchanged covers.
 */
#include "music/track.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <memory>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"

namespace music {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::string path_text(const fs::path& path) {
    return uri::path_text(path.native());
}

// The extension after the last '.', where a leading '.' does not count; empty when none.
std::string_view extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

// Times before 1970 become 0, the value folder_image_key also uses when stat fails. Nanoseconds
// are cut, not rounded: 1700000000 s and 123999999 ns give 1700000000123.
std::int64_t mtime_millis(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0))
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Conjoining jamo, compatibility jamo and precomposed syllables.
bool is_hangul(char32_t c) {
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3131 && c <= 0x318E) ||
           (c >= 0xAC00 && c <= 0xD7A3);
}

// An unsigned decimal below 2^32: an optional '+', then digits only.
std::optional<std::uint32_t> parse_count(std::string_view s) {
    // from_chars takes no '+' itself.
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Checking the end refuses trailing text: "3/12" gives none rather than 3. 4294967296 is out
    // of range and gives none too.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The year item (or the recording date when there is no year item): four digits after
// leading white space.
std::optional<std::uint32_t> own_year(const tags::Tag& tag) {
    // Only a missing or non-text year item leads to the recording date. A year item with unusable
    // text gives none here, and year_of then goes on to date_year.
    const tags::Item* item = tag.first(tags::Key::Year);
    if (!item || !item->text)
        item = tag.first(tags::Key::RecordingDate);
    if (!item || !item->text)
        return std::nullopt;
    std::string_view s = text::trim(*item->text);
    if (s.size() < 4 || !std::all_of(s.begin(), s.begin() + 4, ascii_digit))
        return std::nullopt;
    // stoul cannot throw here, as four digits were just checked: "2004-05-01" gives 2004.
    return static_cast<std::uint32_t>(std::stoul(std::string(s.substr(0, 4))));
}

// The first date item whose first four bytes read as a number.
std::uint32_t date_year(const tags::Tag& tag) {
    // Unlike own_year, this does not trim, and an unusable item only moves the search on to the
    // next key.
    for (auto key :
         {tags::Key::RecordingDate, tags::Key::ReleaseDate, tags::Key::OriginalReleaseDate}) {
        const tags::Item* item = tag.first(key);
        if (!item || !item->text || item->text->size() < 4)
            continue;
        const std::string& s = *item->text;
        // The fourth byte must end a character: the fifth may not be a continuation byte.
        if (s.size() > 4 && (static_cast<unsigned char>(s[4]) & 0xC0) == 0x80)
            continue;
        if (auto year = parse_count(std::string_view(s).substr(0, 4)))
            return *year;
    }
    return 0;
}

// A year of 0 counts as absent: with year "0000" and release date "1998-03-01" the result is 1998.
std::uint32_t year_of(const tags::Tag& tag) {
    if (auto year = own_year(tag); year && *year != 0)
        return *year;
    return date_year(tag);
}

// Looks at the first item of the key only; when that one is not text, later items with the same
// key are not tried.
std::optional<std::string> text_item(const tags::Tag& tag, tags::Key key) {
    const tags::Item* item = tag.first(key);
    if (!item || !item->text)
        return std::nullopt;
    return item->text;
}

std::string fixed_or_empty(const tags::Tag& tag, tags::Key key) {
    auto value = text_item(tag, key);
    return value ? fix_tag_text(*value) : std::string();
}

// Expects a Song from default_song: a blank title leaves the file stem in place, while the other
// text fields become empty when the tag lacks them. A track or disc text that is not a plain
// number gives 0.
void fill_from_tag(Song& song, const tags::Tag& tag) {
    if (auto title = text_item(tag, tags::Key::Title)) {
        std::string fixed = fix_tag_text(*title);
        if (!fixed.empty())
            song.title = std::move(fixed);
    }
    song.artist = fixed_or_empty(tag, tags::Key::TrackArtist);
    song.album = fixed_or_empty(tag, tags::Key::AlbumTitle);
    song.albumArtist = fixed_or_empty(tag, tags::Key::AlbumArtist);
    song.genre = fixed_or_empty(tag, tags::Key::Genre);
    if (auto track = text_item(tag, tags::Key::TrackNumber))
        song.track = parse_count(*track).value_or(0);
    if (auto disc = text_item(tag, tags::Key::DiscNumber))
        song.disc = parse_count(*disc).value_or(0);
    song.year = year_of(tag);
}

// Falls back to the first tag in the reader's order when none has the primary kind. The pointer
// leads into `track` and must not outlive it.
const tags::Tag* chosen_tag(const tags::Track& track) {
    for (const tags::Tag& tag : track.tags)
        if (tag.kind == track.primary)
            return &tag;
    return track.tags.empty() ? nullptr : &track.tags.front();
}

} // namespace

// stat follows links, so a linked image is keyed by its target's time. A new modification time
// gives a new key, and a failed stat still gives one, with time 0.
std::string folder_image_key(const fs::path& image) {
    struct stat st {};
    std::int64_t t = ::stat(image.c_str(), &st) == 0 ? mtime_millis(st) : 0;
    return cover_cache_key(path_text(image), t);
}

std::string_view file_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string file_stem(std::string_view name) {
    // Without this case the last-dot rule would turn ".." into ".".
    if (name == "..")
        return std::string(name);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name);
    return std::string(name.substr(0, dot));
}

// Repairs EUC-KR text whose bytes were once read as Latin-1. Each character up to U+00FF is turned
// back into one byte and the bytes are decoded as EUC-KR: "°¡" becomes B0 A1, which is "가".
// Whenever a check fails, the trimmed input is returned unchanged.
std::string fix_tag_text(std::string_view input) {
    std::string_view trimmed = text::trim(input);
    bool all_latin1 = true, any_high = false;
    std::string latin1;
    for (std::size_t pos = 0; pos < trimmed.size() && all_latin1;) {
        char32_t c = unicode::next_char(trimmed, pos);
        // The byte pushed below for such a character is cut short, but it is never used: the loop
        // ends and the input is returned.
        if (c > 0xFF)
            all_latin1 = false;
        any_high = any_high || c >= 0x80;
        latin1.push_back(static_cast<char>(c));
    }
    if (!all_latin1 || !any_high)
        return std::string(trimmed);
    auto decoded = encoding::decode_euc_kr_fatal(latin1);
    if (!decoded)
        return std::string(trimmed);
    // Accented Western text may also decode without an error, so only a result with Hangul in it
    // is accepted.
    bool hangul = false;
    for (std::size_t pos = 0; pos < decoded->size() && !hangul;)
        hangul = is_hangul(unicode::next_char(*decoded, pos));
    if (!hangul)
        return std::string(trimmed);
    std::string_view result = *decoded;
    // NULs go first so that the final trim reaches white space behind them.
    while (!result.empty() && result.front() == '\0')
        result.remove_prefix(1);
    while (!result.empty() && result.back() == '\0')
        result.remove_suffix(1);
    return std::string(text::trim(result));
}

// FNV-1a over a sample of the bytes, to bound the work on large pictures. Below 131072 bytes the
// step is 1 and every byte counts; 1000000 bytes give step 15 and 66667 sampled bytes.
std::string picture_key(std::string_view bytes) {
    const std::uint64_t n = bytes.size();
    const std::uint64_t step = std::max<std::uint64_t>(1, n / 65536);
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint64_t i = 0; i < n; i += step) {
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 0x100000001b3ULL;
    }
    // Mixing in the length separates pictures of different sizes whose samples hash alike.
    return hash::to_key(h ^ std::rotl(n, 32));
}

// Paths that differ only in letter case share a key. The hashed text looks like
// "/music/a/cover.jpg|1700000000123".
std::string cover_cache_key(std::string_view path, std::int64_t value) {
    return hash::fnv1a64_key(unicode::to_lower_full(path) + "|" + std::to_string(value));
}

// A front cover in a later tag beats another kind of picture in an earlier one, so the first
// non-empty picture is only held back until all tags are searched.
std::optional<std::string> pick_cover_picture(const std::vector<tags::Tag>& tags) {
    const tags::Picture* first = nullptr;
    for (const tags::Tag& tag : tags) {
        for (const tags::Picture& picture : tag.pictures) {
            if (picture.data.empty())
                continue;
            if (picture.type == 3)
                return picture.data;
            if (!first)
                first = &picture;
        }
    }
    if (!first)
        return std::nullopt;
    return first->data;
}

void FolderCoverPick::offer(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kImageExtensions{"jpg", "png", "jpeg", "webp"};
    std::string_view ext = extension(name);
    if (ext.empty() || !unicode::is_valid_utf8(ext))
        return;
    std::string lower_ext = text::ascii_lower(ext);
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), lower_ext) ==
        kImageExtensions.end())
        return;
    // Cuts the extension and its dot from the raw name before lower-casing, which may change the
    // byte length.
    std::string stem = unicode::to_lower_full(
        unicode::to_valid_utf8(name.substr(0, name.size() - ext.size() - 1)));
    // 99 is also the starting best_rank_, so an image with none of the names below is never
    // picked.
    int rank = 99;
    if (stem == "cover")
        rank = 0;
    else if (stem == "folder")
        rank = 1;
    else if (stem == "front")
        rank = 2;
    else if (stem == "album")
        rank = 3;
    else if (stem == "albumart")
        rank = 4;
    else if (stem == "albumartsmall")
        rank = 5;
    else if (stem.starts_with("albumart_"))
        rank = stem.ends_with("_small") ? 5 : 4;
    // Strictly lower, so among equal ranks the name offered first stays. The raw name is kept
    // because find_folder_cover builds the path from it.
    if (rank < best_rank_) {
        best_rank_ = rank;
        best_ = std::string(name);
    }
}

std::optional<fs::path> find_folder_cover(const fs::path& folder) {
    DirHandle dir(opendir(folder.c_str()));
    if (!dir)
        return std::nullopt;
    FolderCoverPick pick;
    while (const dirent* entry = readdir(dir.get()))
        pick.offer(entry->d_name);
    if (!pick.best())
        return std::nullopt;
    return folder / *pick.best();
}

std::optional<fs::path> FolderCoverCache::cover_of(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    auto it = covers_.find(folder.native());
    // A folder without an image is stored as well, as an empty optional, so it is not listed
    // again.
    if (it == covers_.end())
        it = covers_.emplace(folder.native(), find_folder_cover(folder)).first;
    return it->second;
}

// Replaces an earlier answer. A folder remembered before its first cover_of is not listed at all.
void FolderCoverCache::remember(const fs::path& folder, std::optional<fs::path> cover) {
    std::lock_guard lock(mutex_);
    covers_.insert_or_assign(folder.native(), std::move(cover));
}

bool fill_stat(ScanEntry& entry) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused here. The entry is left untouched
    // on failure.
    if (::lstat(entry.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    entry.modified = mtime_millis(st);
    entry.stat_known = true;
    return true;
}

Song default_song(const ScanEntry& entry, std::int64_t added, std::optional<std::string> art) {
    Song song;
    song.path = path_text(entry.path);
    song.title = file_stem(uri::display_basename(entry.path.native()));
    song.size = entry.size;
    song.modified = entry.modified;
    song.added = added;
    song.art = std::move(art);
    song.lyrics = entry.has_lrc;
    return song;
}

Song read_track(const ScanEntry& entry, FolderCoverCache& covers, std::int64_t added) {
    // Looked up before the tags, because embedded pictures are requested only when the folder has
    // no image.
    std::optional<fs::path> image = covers.cover_of(entry.path.parent_path());
    Song song = default_song(entry, added, std::nullopt);
    auto track = tags::read(entry.path.native(), !image);
    if (track) {
        if (const tags::Tag* tag = chosen_tag(*track))
            fill_from_tag(song, *tag);
        // The flag means what music_lyrics would find: any tag's lyrics, not the chosen one's.
        song.lyrics = entry.has_lrc || tag_lyrics(track->tags).has_value();
        song.duration = static_cast<double>(track->duration_ms) / 1000.0;
        if (!image)
            if (auto picture = pick_cover_picture(track->tags))
                song.art = picture_key(*picture);
    }
    // Outside the block above, so a file whose tags cannot be read still gets the folder's cover.
    if (image)
        song.art = folder_image_key(*image);
    return song;
}

void scan_tracks(ReadBatch& batch) {
    std::vector<Song> mine;
    const std::size_t total = batch.work.size();
    for (;;) {
        // Hands each index to exactly one thread. At the end every thread draws one index past the
        // list and stops.
        std::size_t index = batch.next.fetch_add(1);
        if (index >= total)
            break;
        // A copy, since the list is shared and const while fill_stat writes into the entry.
        WorkItem item = batch.work[index];
        // A fault in one file's reading must not end the process or lose the others.
        if (item.entry.stat_known || fill_stat(item.entry)) {
            try {
                mine.push_back(read_track(item.entry, batch.covers, item.added));
            } catch (...) {
                mine.push_back(default_song(item.entry, item.added, std::nullopt));
            }
        }
        // Skipped files count too, so `done` reaches `total`. The callback runs on the reader
        // threads: calls can overlap and their counts arrive out of order.
        std::size_t done = batch.done.fetch_add(1) + 1;
        if (batch.progress)
            batch.progress(done, total);
    }
    // Locked once per thread; the results therefore follow the order in which threads finish, not
    // the order of the work list.
    std::lock_guard lock(batch.results_mutex);
    for (Song& song : mine)
        batch.results.push_back(std::move(song));
}

// ---- Lyrics ---------------------------------------------------------------------------

std::optional<std::string> tag_lyrics(const std::vector<tags::Tag>& tags) {
    for (const tags::Tag& tag : tags) {
        const tags::Item* item = tag.first(tags::Key::Lyrics);
        if (!item || !item->text)
            continue;
        std::string fixed = fix_tag_text(*item->text);
        if (!fixed.empty())
            return fixed;
    }
    return std::nullopt;
}

fs::path sidecar_path(const fs::path& audio) {
    return audio.parent_path() / (file_stem(audio.filename().native()) + ".lrc");
}

// The caller must pass the stem already made valid UTF-8 and lower-cased, as matching_sidecar
// does; only the sidecar's name is converted here.
bool is_lyrics_name_of(std::string_view lrc_name, std::string_view audio_stem_lower) {
    if (lrc_name.size() < 4 || !text::iequals_ascii(lrc_name.substr(lrc_name.size() - 4), ".lrc"))
        return false;
    std::string stem = unicode::to_valid_utf8(lrc_name.substr(0, lrc_name.size() - 4));
    return unicode::to_lower_full(stem) == audio_stem_lower;
}

namespace {

// Sidecars are regular files only (a FIFO would block its reader), and a link counts only
// while it stays in the song's folder.
bool is_sidecar_file(const fs::path& path) {
    return fd::open_regular_beside(path.c_str()).has_value();
}

std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    // A bare file name has an empty parent path, which opendir would refuse; it means the current
    // folder.
    DirHandle dir(opendir(folder.empty() ? "." : folder.c_str()));
    if (!dir)
        return names;
    // Links and entries of unknown type stay in the list; is_sidecar_file decides on them later.
    while (const dirent* entry = readdir(dir.get()))
        if (entry->d_type != DT_DIR)
            names.emplace_back(entry->d_name);
    return names;
}

std::optional<fs::path> matching_sidecar(const fs::path& audio,
                                         const std::vector<std::string>& names) {
    std::string stem =
        unicode::to_lower_full(unicode::to_valid_utf8(file_stem(audio.filename().native())));
    for (const auto& name : names)
        if (is_lyrics_name_of(name, stem) && is_sidecar_file(audio.parent_path() / name))
            return audio.parent_path() / name;
    return std::nullopt;
}

} // namespace

std::optional<fs::path> find_sidecar(const fs::path& audio) {
    // An exact match avoids listing the folder.
    if (fs::path exact = sidecar_path(audio); is_sidecar_file(exact))
        return exact;
    return matching_sidecar(audio, entry_names(audio.parent_path()));
}

std::optional<fs::path> SidecarFinder::find(const fs::path& audio) {
    if (fs::path exact = sidecar_path(audio); is_sidecar_file(exact))
        return exact;
    const fs::path folder = audio.parent_path();
    // try_emplace puts in an empty list on the first request only. A folder that cannot be opened
    // keeps that empty list, and sidecars created after the listing are found only by their exact
    // name.
    auto [at, fresh] = names_.try_emplace(folder.native());
    if (fresh)
        at->second = entry_names(folder);
    return matching_sidecar(audio, at->second);
}

} // namespace music
