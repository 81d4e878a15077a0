/*
 * Brings the song list in line with what lies in the given folders, reading the tags of just the
 * new and changed files. A scan holds the state's scan lock from start to end: it walks the
 * folders into a list of audio files, matches them by path against the library in memory, and
 * hands the rest to reader threads that share one batch. Kept and freshly read songs are each
 * sorted by path and merged. The index file is then written if needed and the new library put in
 * place of the old. Progress leaves as "music-scan" events in the order walk, read, done.
 */
#include "music/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/endings.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "history/library.hpp"
#include "shell/app.hpp"

namespace music {

namespace {

using Clock = std::chrono::steady_clock;
// The least time between two "read" events, so many fast readers do not flood the page; the final
// count ignores it.
constexpr auto kReadEventGap = std::chrono::milliseconds(120);

constexpr auto kAudioExtensions = endings::select<endings::kListed, endings::Kind::Audio>();

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// An inode number is unique within one device alone, so both are needed to tell folders apart. The
// defaulted ordering is what lets std::set hold it.
struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

std::string_view extension_of(std::string_view name) {
    // A dot at the very start marks a hidden file, not an extension: ".mp3" gives none, "a.b.mp3"
    // gives "mp3" and "song." gives an empty text.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

// The starts of the audio formats the readers take, for a file whose name does not say.
struct Magic {
    // Offset from the start of the file. Offset plus length must stay within kMagicBytes (8 + 4 =
    // 12 at most now), or the entry could not match what is_audio_file reads.
    std::size_t at;
    std::string_view bytes;
};
constexpr auto kAudioMagic = std::to_array<Magic>({
    {0, "ID3"},
    {0, "fLaC"},
    {0, "OggS"},
    {0, "MAC "},
    {0, {"\x30\x26\xB2\x75", 4}}, // ASF (wma)
    {8, "WAVE"},
    {8, "AIFF"},
    {4, "ftyp"}, // MP4 (m4a, alac)
});
// The most of a file the magic numbers need.
constexpr std::size_t kMagicBytes = 12;

bool audio_content(std::string_view head) {
    // An MPEG audio frame opens with eleven set bits: FF FB passes, as FB & E0 is E0, while a
    // JPEG's FF D8 gives C0 and fails. The casts matter where char is signed, since FF would
    // compare as -1.
    const bool frame_sync = head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF &&
                            (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0;
    return frame_sync || std::ranges::any_of(kAudioMagic, [&](const Magic& m) {
               // The length test comes first because substr throws when the offset lies past the
               // end of a short file.
               return head.size() >= m.at + m.bytes.size() &&
                      head.substr(m.at).starts_with(m.bytes);
           });
}

} // namespace

bool is_audio_name(std::string_view name) {
    std::string_view ext = extension_of(name);
    // Anything over four bytes is turned away before the copy and the lookup.
    if (ext.empty() || ext.size() > 4 || !unicode::is_valid_utf8(ext))
        return false;
    std::string lower = text::ascii_lower(ext);
    return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), lower) !=
           kAudioExtensions.end();
}

bool is_audio_file(const std::string& path) {
    // Opened before the name is looked at, so a good extension on a file that cannot be opened
    // still gives false.
    auto file = fd::open_regular(path.c_str());
    if (!file)
        return false;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is taken
    // as the name.
    if (is_audio_name(path.substr(path.find_last_of('/') + 1)))
        return true;
    std::array<char, kMagicBytes> head{};
    // A short file fills part of the buffer; just the n bytes read are examined, and an empty file
    // or a read error counts as not audio.
    const ssize_t n = ::read(file->fd.get(), head.data(), head.size());
    return n > 0 && audio_content(std::string_view(head.data(), static_cast<std::size_t>(n)));
}

namespace {

// Asked about subfolders met during the walk, not about the folders the user chose: a chosen
// folder named ".music" is still listed.
bool skipped_folder(std::string_view name) {
    return name.starts_with('$') || name.starts_with('.') ||
           text::iequals_ascii(name, "System Volume Information");
}

std::int64_t mtime_millis(const struct stat& st) {
    // Times before 1970 become 0, not a negative number. Otherwise 5 s and 250,000,000 ns give
    // 5250.
    if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0))
        return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// `info` holds real values when `have_info` is true; otherwise it is all zero and must not be read
// as a size or time.
struct Candidate {
    std::string name;
    struct stat info;
    bool have_info;
};

// One folder's listing: subfolders to walk, audio candidates and lyrics stems.
class FolderWalk {
  public:
    // Keeps references to the caller's stack and result list, so both must outlive the walk;
    // `covers` may be null.
    FolderWalk(std::vector<fs::path>& stack, std::vector<ScanEntry>& out, FolderCoverCache* covers)
        : stack_(stack), out_(out), covers_(covers) {}

    void list(const fs::path& folder, DIR* dir) {
        // Borrowed from `dir`, which still owns and closes it.
        int fd = dirfd(dir);
        std::vector<Candidate> candidates;
        std::unordered_set<std::string> lrc_stems;
        FolderCoverPick cover;
        while (const dirent* entry = readdir(dir)) {
            std::string_view raw = entry->d_name;
            if (raw == "." || raw == "..")
                continue;
            cover.offer(raw); // every entry, as a reader listing the folder would see it
            unsigned char type = entry->d_type;
            struct stat info {};
            bool have_info = false;
            // Some file systems leave the type out of the listing, so it is asked for here without
            // following links.
            if (type == DT_UNKNOWN) {
                if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                have_info = true;
                // Pipes, sockets and devices land on DT_REG here too; the S_ISREG test further
                // down drops them, as have_info is set.
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
            }
            if (type == DT_LNK)
                continue; // links are never followed, folder or file
            // The name's own bytes, UTF-8 or not: the song's path text keeps them.
            std::string name(raw);
            if (type == DT_DIR) {
                if (!skipped_folder(name))
                    stack_.push_back(folder / name);
            } else if (is_audio_name(name)) {
                // A listed regular file is taken as it is; its size and time are looked up
                // only when needed, a new file's by the reader threads.
                if (!have_info && type != DT_REG &&
                    fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;
                // A pipe named "x.mp3" ends here. A file listed as DT_REG without a stat must
                // bypass this test, since its zeroed mode would fail it.
                if ((have_info || type != DT_REG) && !S_ISREG(info.st_mode))
                    continue;
                candidates.push_back({std::move(name), info, have_info || type != DT_REG});
            } else if (name.size() >= 4 &&
                       text::iequals_ascii(std::string_view(name).substr(name.size() - 4),
                                           ".lrc")) {
                // Stored in lower case, so "Song.LRC" belongs to "song.mp3".
                lrc_stems.insert(unicode::to_lower_full(name.substr(0, name.size() - 4)));
            }
        }
        // Entries are built after the whole listing is read, because readdir has no fixed order
        // and a song may come before its .lrc file.
        for (Candidate& c : candidates) {
            ScanEntry entry;
            entry.path = folder / c.name;
            entry.stat_known = c.have_info;
            if (c.have_info) {
                entry.size = static_cast<std::uint64_t>(c.info.st_size);
                entry.modified = mtime_millis(c.info);
            }
            entry.has_lrc =
                !lrc_stems.empty() && lrc_stems.contains(unicode::to_lower_full(file_stem(c.name)));
            out_.push_back(std::move(entry));
        }
        if (covers_ && !candidates.empty()) {
            // Keyed as the readers ask: the parent of a file's path.
            fs::path key = (folder / "x").parent_path();
            // A folder with songs but no picture is recorded too, as nullopt.
            covers_->remember(key,
                              cover.best() ? std::optional(folder / *cover.best()) : std::nullopt);
        }
    }

  private:
    std::vector<fs::path>& stack_;
    std::vector<ScanEntry>& out_;
    FolderCoverCache* covers_;
};

// stat follows links, so a chosen folder may itself be a link, unlike the links met inside the
// walk. A missing path gives false.
bool is_folder(const std::string& text) {
    struct stat st {};
    return ::stat(text.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool names_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<Song> read_work(const std::vector<WorkItem>& work, FolderCoverCache& covers,
                            ScanProgress& progress, unsigned threads) {
    const std::size_t total = work.size();
    ReadBatch batch(work, covers, [&](std::size_t done, std::size_t) {
        report_read_progress(progress, done, total);
    });
    {
        // The inner block ends the jthreads' lives, which joins them; the results may be moved out
        // only after each reader has stopped writing to the batch.
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i)
            workers.emplace_back([&batch] { scan_tracks(batch); });
    }
    return std::move(batch.results);
}

bool path_less(const Song& a, const Song& b) {
    return library::natural_cmp(a.path, b.path) < 0;
}

// Natural order of the paths; each song is moved once, and a sorted list is only checked.
void sort_by_path(std::vector<Song>& songs) {
    if (std::is_sorted(songs.begin(), songs.end(), path_less))
        return;
    // Sorting indexes spares moving whole songs at each swap: paths b, c, a give the order 2, 0,
    // 1. Each index occurs once, so no song is moved from twice.
    std::vector<std::size_t> order(songs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return path_less(songs[a], songs[b]); });
    std::vector<Song> sorted;
    sorted.reserve(songs.size());
    for (std::size_t i : order)
        sorted.push_back(std::move(songs[i]));
    songs = std::move(sorted);
}

} // namespace

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, which can be fewer than the machine has. A
    // failed call gives 0, which reader_threads takes as unknown.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// 0 gives 4 threads, 1 gives 2, 6 gives 6 and 16 gives 8.
unsigned reader_threads(unsigned processors) {
    if (processors == 0)
        return 4;
    if (processors == 1)
        return 2;
    return std::min(processors, 8u);
}

std::vector<ScanEntry> walk_folders(const std::vector<fs::path>& folders,
                                    FolderCoverCache* covers) {
    std::vector<ScanEntry> entries;
    // Reversed because the stack is popped from its end: the first folder is listed first, with
    // its subfolders, before the second one.
    std::vector<fs::path> stack(folders.rbegin(), folders.rend());
    // Keyed by (device, inode): case-variant names are different folders here, and a bind
    // mount that loops is listed once.
    std::set<FileId> visited;
    FolderWalk walk(stack, entries, covers);
    while (!stack.empty()) {
        // Moved out before the listing, which pushes onto this same vector and could leave a
        // reference into it dangling.
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        DirHandle dir(opendir(folder.c_str()));
        if (!dir)
            continue;
        // Taken from the open handle, so the identity is that of the very folder about to be read.
        // With /m and /m/a both chosen, /m/a is listed once.
        struct stat st {};
        if (fstat(dirfd(dir.get()), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second)
            continue;
        walk.list(folder, dir.get());
    }
    return entries;
}

// A song of `old` whose file the walk does not meet is absent from the result. `old` must stay
// unchanged throughout, as the lookup points into it.
std::vector<Song> walk_and_read(const std::vector<fs::path>& folders, const std::vector<Song>& old,
                                ScanProgress& progress, const ScanConfig& config) {
    // The walk lists every folder anyway: it picks the folder images on the way.
    FolderCoverCache covers;
    std::vector<ScanEntry> entries = walk_folders(folders, &covers);

    // The keys are views of the paths inside `old`, not copies. Should a path occur twice there,
    // the later song wins.
    std::unordered_map<std::string_view, const Song*> by_path;
    by_path.reserve(old.size());
    for (const Song& song : old)
        by_path.insert_or_assign(song.path, &song);
    const std::int64_t now = now_millis();

    // Unchanged songs are taken in the old library's order, which is already sorted.
    std::vector<std::pair<std::size_t, bool>> kept; // old index, a sidecar now
    std::vector<WorkItem> work;
    for (ScanEntry& entry : entries) {
        auto it = by_path.find(uri::path_text(entry.path.native()));
        if (it == by_path.end()) {
            work.push_back({std::move(entry), now});
            continue;
        }
        if (!entry.stat_known && !fill_stat(entry))
            continue; // gone, or no longer a regular file
        // A reference, not a copy: its distance from old.data() gives the index. The size and the
        // time must both match to keep the song; a changed file is read again but keeps its
        // `added` time.
        const Song& known = *it->second;
        if (known.size == entry.size && known.modified == entry.modified)
            kept.emplace_back(static_cast<std::size_t>(&known - old.data()), entry.has_lrc);
        else
            work.push_back({std::move(entry), known.added});
    }
    std::sort(kept.begin(), kept.end());
    std::vector<Song> result;
    result.reserve(kept.size() + work.size());
    // A new sidecar leaves the audio file's size and time as they were, so it is added to the old
    // flag here without reading the song again.
    for (auto [index, has_lrc] : kept) {
        result.push_back(old[index]);
        result.back().lyrics = result.back().lyrics || has_lrc;
    }
    sort_by_path(result);

    // With nothing to read this is 0 of 0, which counts as the final report.
    report_read_progress(progress, 0, work.size());
    if (work.empty())
        return result;
    unsigned processors = config.processors;
    std::vector<Song> read = read_work(work, covers, progress, reader_threads(processors));
    // std::merge needs both lists sorted by the comparison it is given; for equal paths the kept
    // song comes first.
    sort_by_path(read);
    std::vector<Song> merged;
    merged.reserve(result.size() + read.size());
    std::merge(std::make_move_iterator(result.begin()), std::make_move_iterator(result.end()),
               std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()),
               std::back_inserter(merged), path_less);
    return merged;
}

// Called from several readers at once. The mutex guards the progress fields and is held through
// the emit, so the counts go out in rising order.
void report_read_progress(ScanProgress& progress, std::size_t done, std::size_t total) {
    // Readers never wait for each other here: while one checks or emits, the others go on,
    // and the last count always waits its turn.
    std::unique_lock lock(progress.mutex, std::defer_lock);
    if (done == total)
        lock.lock();
    else if (!lock.try_lock())
        return;
    auto now = Clock::now();
    // With events due at 0, 80 and 130 ms, the second is dropped and the third goes out.
    if (done != total && now - progress.last_event < kReadEventGap)
        return;
    // A reader that was held up must not report a count older than one already reported.
    if (progress.reported && done <= progress.last_done)
        return;
    progress.last_event = now;
    progress.last_done = done;
    progress.reported = true;
    emit_scan_event(progress.app, "read", done, total);
}

void emit_scan_event(shell::App& app, std::string_view stage, std::size_t done, std::size_t total) {
    nlohmann::ordered_json payload;
    payload["done"] = done;
    payload["total"] = total;
    payload["stage"] = stage;
    try {
        app.emit("music-scan", payload);
    } catch (...) {
        // A lost progress event is no reason to stop the scan.
    }
}

// 1,500,000 ns gives "1.5ms", 999 gives "999ns", and a negative time counts as zero.
std::string format_duration(std::chrono::nanoseconds elapsed) {
    std::uint64_t ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    struct Unit {
        std::uint64_t size;
        int digits;
        std::string_view name;
    };
    static constexpr std::array<Unit, 3> kUnits{
        {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}}};
    for (const Unit& unit : kUnits) {
        if (ns < unit.size)
            continue;
        std::string out = std::to_string(ns / unit.size);
        std::string fraction = std::to_string(ns % unit.size);
        // Leading zeros must come back: 1,050,000,000 ns leaves 50000000, padded to nine digits as
        // "050000000" and trimmed to "1.05s". The remainder is below the unit's size, so it never
        // has more digits than `digits` and the subtraction cannot wrap.
        fraction.insert(0, static_cast<std::size_t>(unit.digits) - fraction.size(), '0');
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
        if (!fraction.empty())
            out += "." + fraction;
        return out + std::string(unit.name);
    }
    return std::to_string(ns) + "ns";
}

std::shared_ptr<const LibrarySnapshot>
scan_folders(shell::App& app, const std::vector<std::string>& folders, const ScanConfig& config) {
    auto state = app.state<MusicState>();
    if (!state)
        throw std::runtime_error("the music state is not managed");
    // Tried first so that on_queued runs just when another scan is under way; then this one waits
    // its turn.
    std::unique_lock scan(state->scan_lock(), std::try_to_lock);
    if (!scan.owns_lock()) {
        if (config.on_queued)
            config.on_queued();
        scan.lock();
    }
    // The library in memory is never changed in place, so the scan reads it without a copy.
    std::shared_ptr<const LibrarySnapshot> before = state->library();
    // `before` keeps this vector alive to the end of the function, even after the state has moved
    // on to the new library.
    const std::vector<Song>& old = before->songs;

    std::vector<fs::path> roots;
    for (const std::string& folder : folders)
        if (std::string path = uri::local_path(folder); is_folder(path))
            roots.emplace_back(std::move(path));

    const auto started = Clock::now();
    // Set a second back, well past the event gap, so the first read report goes out at once.
    ScanProgress progress{app, {}, started - std::chrono::seconds(1)};
    emit_scan_event(app, "walk", 0, 0);

    std::vector<Song> songs = walk_and_read(roots, old, progress, config);
    // The order of the songs counts in this comparison as well as their content.
    const bool changed = songs != old;
    qlog::info(kTarget, "music scan: {} songs in {} folders, {}{}", songs.size(), roots.size(),
               format_duration(Clock::now() - started), changed ? "" : " (no change)");

    // An index.json that could not be read is never overwritten during the run.
    fs::path index = state->index_path();
    // An unchanged library is still written when its file is missing. The result is ignored: after
    // a failed write the new library still serves in memory.
    if ((changed || !names_file(index)) && state->index_writable())
        (void)store::write_atomic(index, index_text(songs));

    // Must come before the next line, which moves the songs away.
    state->remember_art_sources(songs);
    auto snapshot = state->replace_library({std::move(songs), folders, now_millis()});
    // Sent once the library is replaced, so a listener that asks for it on this event gets the new
    // one.
    emit_scan_event(app, "done", 0, 0);
    return snapshot;
}

} // namespace music
