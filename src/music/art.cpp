/*
 * Turns a cover key or a song path into a JPEG thumbnail kept on disk, and answers scheme and page
 * requests from that cache. A lookup tries the size's thumbnail first, then the key's "none"
 * marker, and only when both are absent goes through the gate to read a picture and scale it.
 * Failures fall into two kinds: a file that was read but gives no usable picture leaves a marker
 * and is not tried again while the marker stays, whereas a failed read, write or allocation leaves
 * nothing behind. The gate is the one piece of state in memory that requests share here;
 * everything else passes between them as files.
 */
#include "music/art.hpp"
#include "commands/bodies.hpp"
#include "music/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/text.hpp"
#include "music/image.hpp"
#include "music/pool.hpp"
#include "music/scan.hpp"
#include "music/tags.hpp"
#include "music/track.hpp"
#include "shell/app.hpp"
#include "shell/scheme.hpp"
#include "store/store.hpp"

namespace music {

namespace {

// Limits the extractions running at once to the processors this process may use; cache
// hits never enter it.
class Gate {
  public:
    Gate() {
        unsigned processors = available_processors();
        // A count of 0 would let nobody in and leave enter() waiting forever, so it becomes 4.
        limit_ = processors == 0 ? 4 : processors;
    }
    void enter() {
        std::unique_lock lock(mutex_);
        // The condition is tested again after each wake-up, so a spurious one, or a slot already
        // taken by another thread, just waits on.
        free_.wait(lock, [&] { return running_ < limit_; });
        ++running_;
        peak_ = std::max(peak_, running_);
    }
    void leave() {
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex. One slot came free, so one waiter is enough.
        free_.notify_one();
    }
    GateCounts counts() {
        std::lock_guard lock(mutex_);
        return {limit_, running_, peak_};
    }

  private:
    std::mutex mutex_; // guards running_, peak_
    std::condition_variable free_;
    // Set in the constructor and not changed afterwards.
    std::size_t limit_ = 4;
    std::size_t running_ = 0;
    std::size_t peak_ = 0;
};

// Built on first use and shared by the whole process, so the limit spans art_file and
// song_cover_file together.
Gate& gate() {
    static Gate instance;
    return instance;
}

// Held from entering the gate to every way out, a throwing decoder included.
class GateTicket {
  public:
    GateTicket() { gate().enter(); }
    ~GateTicket() { gate().leave(); }
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
};

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty file, never through a link; a failure is ignored.
void write_marker(const fs::path& path) {
    fd::Unique fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
}

bool is_image_file(const fs::path& path) {
    static constexpr auto kExtensions =
        std::to_array<std::string_view>({"jpg", "jpeg", "png", "webp"});
    std::string ext = path.extension().string();
    if (ext.empty())
        return false;
    // The extension keeps its dot, hence substr(1): ".JPG" is compared as "JPG" and matches
    // without regard to case. The empty check above keeps substr(1) in range.
    for (auto accepted : kExtensions)
        if (text::iequals_ascii(std::string_view(ext).substr(1), accepted))
            return true;
    return false;
}

// The folder image when its key is the requested one, else the song's own file.
fs::path picture_file(const fs::path& song, std::string_view key) {
    if (auto cover = find_folder_cover(song.parent_path()))
        if (folder_image_key(*cover) == key)
            return *cover;
    return song;
}

// What reading a file for its picture gave: `read` is false when the file could not be read
// at all (gone, unplugged, unreadable), which says nothing about its picture.
struct PictureRead {
    bool read = false;
    std::optional<std::string> bytes; // none: no picture within the byte cap
};

PictureRead picture_bytes(const fs::path& file) {
    // picture_file may hand over a folder image, whose bytes are the picture itself; other files
    // are parsed for tags.
    if (is_image_file(file)) {
        auto regular = fd::open_regular_beside(file.c_str()); // a folder image
        if (!regular)
            return {};
        // Counts as read, so extract writes the marker instead of trying the big file at each
        // request. A file of exactly the cap still passes.
        if (regular->size > kPictureByteCap)
            return {true, std::nullopt};
        auto bytes = fd::read_all(regular->fd.get(), kPictureByteCap, regular->size);
        return bytes ? PictureRead{true, std::move(*bytes)} : PictureRead{};
    }
    auto track = tags::read(file.string(), true);
    if (!track)
        return {};
    auto picture = pick_cover_picture(track->tags);
    if (!picture || picture->size() > kPictureByteCap)
        return {true, std::nullopt};
    return {true, std::move(picture)};
}

std::optional<std::uint32_t> parse_size(std::string_view piece) {
    // from_chars takes no plus sign, so one is dropped here: "+96" gives 96, "++96" gives none.
    if (piece.starts_with('+'))
        piece.remove_prefix(1);
    if (piece.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The whole piece must be digits: "96px" stops early and 4294967296 overflows, and both give
    // none.
    if (error != std::errc() || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

// Steps after the gate: the thumbnail, or none with the marker written when the file was read
// and gives no usable picture. A file that could not be read or a failed write leaves no
// marker, so a later request tries again.
std::optional<fs::path> extract(const fs::path& song, std::string_view key, unsigned bucket,
                                const fs::path& thumb, const fs::path& marker,
                                const Thumbnailer& thumbnailer) {
    std::optional<std::string> jpeg;
    try {
        auto picture = picture_bytes(picture_file(song, key));
        if (!picture.read)
            return std::nullopt;
        if (picture.bytes)
            jpeg = thumbnailer(*picture.bytes, static_cast<int>(bucket));
    } catch (const std::bad_alloc&) {
        // Running out of memory says nothing about the picture, so no marker is written.
        return std::nullopt;
    }
    // Reached with no picture within the cap or with one the thumbnailer refused; both are lasting
    // answers.
    if (!jpeg) {
        write_marker(marker);
        return std::nullopt;
    }
    if (!store::write_atomic(thumb, *jpeg))
        return std::nullopt;
    return thumb;
}

} // namespace

// The key becomes part of a file name, and hexadecimal digits alone cannot add a path separator to
// it.
bool is_cover_key(std::string_view key) {
    if (key.size() != 16)
        return false;
    for (char c : key)
        if (text::hex_value(c) < 0)
            return false;
    return true;
}

// Rounds up to the next bucket, with 640 as the ceiling: 0 gives 96, 97 gives 320, 321 and 5000
// give 640.
unsigned size_bucket(std::uint32_t size) {
    if (size <= 96)
        return 96;
    return size <= 320 ? 320 : 640;
}

ArtRequest parse_art_uri(std::string_view uri) {
    std::string_view part;
    if (auto scheme = uri.find("://"); scheme != std::string_view::npos) {
        part = uri.substr(scheme + 3);
        part = part.substr(0, part.find("://"));
    }
    auto slash = part.find('/');
    std::string_view path =
        slash == std::string_view::npos ? std::string_view() : part.substr(slash + 1);
    auto cut = path.find_first_of("/?");
    ArtRequest request{std::string(path.substr(0, cut)), 320};
    if (cut != std::string_view::npos) {
        std::string_view rest = path.substr(cut + 1);
        // "?size=96" is not a bare number, so it keeps 320; "?96" gives 96.
        if (auto size = parse_size(rest.substr(0, rest.find_first_of("/?"))))
            request.size = *size;
    }
    return request;
}

std::optional<std::string> make_thumbnail(std::string_view bytes, int side) {
    return image::thumbnail(bytes, side);
}

namespace {

// The cached files of one key in one size's bucket.
struct CachedArt {
    unsigned bucket;
    fs::path thumb;
    fs::path marker;
};

// Size 200 falls in bucket 320, giving "<key>-320.jpg" and "<key>.none". The marker has no size in
// its name, so one failed extraction answers for all buckets that have no thumbnail yet.
CachedArt cached_art(MusicState& state, std::string_view key, std::uint32_t size) {
    const unsigned bucket = size_bucket(size);
    const fs::path folder = state.music_dir() / "art";
    return {bucket, folder / fmt::format("{}-{}.jpg", key, bucket),
            folder / fmt::format("{}.none", key)};
}

// The thumbnail made from the song's picture, unless another request made it meanwhile.
std::optional<fs::path> extract_once(const fs::path& song, std::string_view key,
                                     const CachedArt& art, const Thumbnailer& thumbnailer) {
    GateTicket ticket;
    // Looked up again because the wait for the ticket may have been long enough for another
    // request to finish this thumbnail.
    if (is_regular(art.thumb))
        return art.thumb;
    return extract(song, key, art.bucket, art.thumb, art.marker, thumbnailer);
}

// The key the library gives the song's cover: its folder image's, else its picture's.
std::optional<std::string> song_cover_key(const fs::path& song) {
    if (auto cover = find_folder_cover(song.parent_path()))
        return folder_image_key(*cover);
    auto picture = picture_bytes(song);
    // An unreadable file and one without a picture end alike here: with no key there is no marker
    // name to write to.
    if (!picture.bytes)
        return std::nullopt;
    return picture_key(*picture.bytes);
}

} // namespace

std::optional<fs::path> art_file(MusicState& state, std::string_view key, std::uint32_t size,
                                 const Thumbnailer& thumbnailer) {
    if (!is_cover_key(key))
        return std::nullopt;
    const CachedArt art = cached_art(state, key, size);
    if (is_regular(art.thumb))
        return art.thumb;
    if (is_regular(art.marker))
        return std::nullopt;
    auto song = state.art_source(key);
    // The source is asked for before loading, so a key already known does not wait for the
    // library.
    if (!song) {
        state.ensure_loaded();
        song = state.art_source(key);
    }
    if (!song)
        return std::nullopt;
    return extract_once(*song, key, art, thumbnailer);
}

std::optional<fs::path> song_cover_file(MusicState& state, const fs::path& song, std::uint32_t size,
                                        const Thumbnailer& thumbnailer) {
    std::optional<std::string> key;
    try {
        // The key comes from the files themselves, so this reads them before the cache can be
        // consulted, and outside the gate.
        key = song_cover_key(song);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!key)
        return std::nullopt;
    const CachedArt art = cached_art(state, *key, size);
    if (is_regular(art.thumb))
        return art.thumb;
    if (is_regular(art.marker))
        return std::nullopt;
    return extract_once(song, *key, art, thumbnailer);
}

shell::SchemeResponse art_found(std::string body) {
    return {.status = 200,
            .content_type = "image/jpeg",
            .headers = {{"Access-Control-Allow-Origin", "*"},
                        {"Content-Type", "image/jpeg"},
                        {"Cache-Control", "public, max-age=31536000, immutable"}},
            .body = std::move(body)};
}

// no-store keeps the web view from remembering a miss, since a failed read may succeed next time;
// a found cover may be kept for 31536000 seconds, 365 days.
shell::SchemeResponse art_missing() {
    return {.status = 404,
            .content_type = "",
            .headers = {{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}},
            .body = {}};
}

void serve_art(shell::App& app, std::string_view uri, shell::SchemeResponder& responder,
               const Thumbnailer& thumbnailer) {
    auto state = app.state<MusicState>();
    ArtRequest request = parse_art_uri(uri);
    std::optional<fs::path> path;
    if (state)
        path = art_file(*state, request.key, request.size, thumbnailer);
    if (path) {
        // A thumbnail that cannot be read back falls through to the 404, as does missing state;
        // the return above it keeps the answer single.
        if (auto bytes = store::read_file(*path)) {
            responder.respond(art_found(std::move(*bytes)));
            return;
        }
    }
    responder.respond(art_missing());
}

GateCounts gate_counts() {
    return gate().counts();
}

void music_art_file(lib::Args args, lib::Deferred answer) {
    auto state = args.state_ptr<MusicState>();
    // The file work runs on the pool, and the answer is JSON text: the thumbnail's path as a
    // string, or null.
    on_pool(std::move(answer), {"null", {}}, [state, key = args.str("key")] {
        std::optional<fs::path> path;
        if (state)
            path = art_file(*state, key, 320);
        std::string out = "null";
        if (path) {
            out.clear();
            write_string(path->native(), out);
        }
        return out;
    });
}

} // namespace music
