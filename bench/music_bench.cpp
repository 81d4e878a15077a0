// The music scan and the library index at library sizes: a first scan of 10,000 files against
// the I/O floor (read(2) and cat) and against python3-mutagen reading the same tags and
// durations, an unchanged rescan, and a 50,000-song index against nlohmann's plain parse.
// Figures are printed, never asserted.
//
// The library is made once (ffmpeg, then TagLib varies the tags) in $QUEN_MUSIC_BENCH_DIR,
// else /var/tmp/quen-music-bench-<uid>, and kept between runs.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "music/music.hpp"
#include "music/scan.hpp"
#include "shell/fake.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Makes or reuses a tagged music library, times several ways of reading it, and separately times a
// generated song index. The library is built once and marked complete, so later runs go straight
// to measuring. The scan part reads the same files with plain reads, cat, the music scanner and
// optionally mutagen, then feeds the first scan's songs into the rescan. The index part needs no
// audio files and works in its own temporary directory.
constexpr int kFolders = 1000;
// Together with the folder count this gives 10,000 files. Changing either has no effect on a
// library that is already marked complete; its directory has to be removed first.
constexpr int kPerFolder = 10;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of this process (all threads), user and system.
double cpu_seconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    // Joins whole seconds and microseconds: 2 s and 500,000 µs become 2.5.
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(use.ru_utime) + secs(use.ru_stime);
}

fs::path library_dir() {
    // A variable that is set but empty counts as unset and falls through to the default path,
    // where the user id keeps the libraries of different users apart.
    if (const char* dir = std::getenv("QUEN_MUSIC_BENCH_DIR"); dir && *dir)
        return dir;
    return fs::path("/var/tmp") / fmt::format("quen-music-bench-{}", ::getuid());
}

struct Format {
    const char* ext;
    const char* options;
};
constexpr Format kFormats[] = {
    {"mp3", "-c:a libmp3lame"},  {"flac", "-c:a flac"},      {"ogg", "-c:a libvorbis"},
    {"opus", "-c:a libopus"},    {"m4a", "-c:a aac"},        {"wav", "-c:a pcm_s16le"},
    {"aac", "-c:a aac -f adts"}, {"aiff", "-c:a pcm_s16be"},
};

// Returns true at once if the marker file exists. Otherwise everything in the directory is deleted
// and built anew, so the chosen path must not hold anything else. On an ffmpeg failure it returns
// false and leaves no marker, and the next run starts over.
bool make_library(const fs::path& dir) {
    if (fs::exists(dir / ".complete"))
        return true;
    fs::remove_all(dir);
    fs::create_directories(dir / "src");
    for (const Format& f : kFormats) {
        // Encodes one short tone per format. The 10,000 library files are copies of these seeds,
        // which saves an ffmpeg run for each of them.
        std::string cmd = fmt::format(
            "ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.4:sample_rate=22050 -ac 1 {} "
            "-metadata title=Seed -metadata artist=Seed '{}'",
            f.options, (dir / "src" / (std::string("seed.") + f.ext)).string());
        if (std::system(cmd.c_str()) != 0)
            return false;
    }
    // Runs on across folders, so every file gets its own song number. Ten folders share an artist:
    // folder 123 becomes "Artist 012/Album 0123".
    int n = 0;
    for (int folder = 0; folder < kFolders; ++folder) {
        fs::path sub = dir / "lib" / fmt::format("Artist {:03}", folder / 10) /
                       fmt::format("Album {:04}", folder);
        fs::create_directories(sub);
        for (int i = 0; i < kPerFolder; ++i, ++n) {
            // Cycles through the eight formats. For n = 13, 13 % 8 = 5 picks wav, and the file is
            // "04 Song 13.wav" in the second folder.
            const Format& f = kFormats[n % std::size(kFormats)];
            fs::path out = sub / fmt::format("{:02} Song {}.{}", i + 1, n, f.ext);
            fs::copy_file(dir / "src" / (std::string("seed.") + f.ext), out,
                          fs::copy_options::overwrite_existing);
            TagLib::FileRef ref(out.c_str());
            // A file that TagLib cannot open or that gives no tag stays in the library with the
            // tags of its seed.
            if (!ref.isNull() && ref.tag()) {
                ref.tag()->setTitle(fmt::format("Song {}", n));
                ref.tag()->setArtist(fmt::format("Artist {}", folder / 10));
                ref.tag()->setAlbum(fmt::format("Album {}", folder));
                ref.tag()->setTrack(static_cast<unsigned>(i + 1));
                ref.tag()->setYear(static_cast<unsigned>(1970 + n % 50));
                ref.save();
            }
        }
    }
    // Written last, so a run that was interrupted earlier leaves no marker and its partial library
    // is not reused.
    std::ofstream(dir / ".complete") << "ok\n";
    return true;
}

// The I/O floor: each file's first 256 KiB read with read(2), one after another.
double read_floor(const std::vector<music::ScanEntry>& files) {
    std::vector<char> buffer(256 * 1024);
    auto start = Clock::now();
    for (const auto& e : files) {
        int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
        // Files that cannot be opened are skipped without a message, and the time spent on the
        // attempt still counts.
        if (fd < 0)
            continue;
        (void)!::read(fd, buffer.data(), buffer.size());
        ::close(fd);
    }
    return seconds_since(start);
}

// The time includes starting the shell. A failing command is reported on stderr, but its elapsed
// time is returned all the same.
double run_timed(const std::string& command) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return seconds_since(start);
}

std::vector<music::Song> synthetic_songs(std::size_t count) {
    std::vector<music::Song> songs(count);
    // Twelve songs make an album and 200 an artist. Song 605 belongs to artist 3 and album 50 and
    // is track 6, since 605 % 12 = 5.
    for (std::size_t i = 0; i < count; ++i) {
        music::Song& s = songs[i];
        s.path = fmt::format("/home/user/Music/Artist {}/Album {}/{:02} 노래 제목 {}.flac", i / 200,
                             i / 12, i % 12 + 1, i);
        s.title = fmt::format("노래 제목 {}", i);
        s.artist = fmt::format("Artist {}", i / 200);
        s.album = fmt::format("Album {}", i / 12);
        s.albumArtist = s.artist;
        s.track = static_cast<std::uint32_t>(i % 12 + 1);
        s.year = 2000 + static_cast<std::uint32_t>(i % 25);
        s.genre = "K-Pop";
        s.duration = 215.5 + static_cast<double>(i % 60);
        s.size = 30'000'000 + i;
        s.modified = 1'700'000'000'000 + static_cast<std::int64_t>(i);
        s.added = 1'700'000'100'000 + static_cast<std::int64_t>(i);
        // Every third song has no art. The others get a distinct value padded to 16 hex digits:
        // song 1 gives 0000000000001eef.
        if (i % 3)
            s.art = fmt::format("{:016x}", i * 7919);
        s.lyrics = i % 5 == 0;
    }
    return songs;
}

void scan_figures(const fs::path& dir, bool with_mutagen) {
    fs::path lib = dir / "lib";
    // This first walk also brings the directory data into the cache, so the timed walk below
    // measures a repeated one.
    auto files = music::walk_folders({lib});
    std::printf("library: %zu files in %d folders at %s\n", files.size(), kFolders,
                lib.string().c_str());
    auto walk_start = Clock::now();
    (void)music::walk_folders({lib});
    double walk = seconds_since(walk_start);
    // The result is dropped on purpose. All later readings, the scan included, then find the start
    // of each file in memory, which keeps the comparison from depending on who reads the disk
    // first.
    read_floor(files); // warms the page cache
    double floor = read_floor(files);
    // File names contain spaces, so find and xargs pass them separated by null bytes.
    double cat = run_timed(
        fmt::format("find '{}' -type f -print0 | xargs -0 cat > /dev/null", lib.string()));

    shell::FakeApp app;
    music::ScanProgress progress{app, {}, Clock::now() - std::chrono::seconds(1)};
    music::ScanConfig config{music::available_processors()};
    // CPU time is summed over all threads, so it can exceed the wall time when several readers
    // work at once.
    double cpu = cpu_seconds();
    auto start = Clock::now();
    // The empty list means there are no earlier songs to reuse, so this is a full first scan.
    auto songs = music::walk_and_read({lib}, {}, progress, config);
    double first = seconds_since(start);
    double first_cpu = cpu_seconds() - cpu;

    // The script fetches tags and length from each file to match what the scan reads. Files that
    // mutagen does not recognise come back as None and are passed over.
    std::string script = fmt::format("import os, mutagen\n"
                                     "n = 0\n"
                                     "for root, dirs, names in os.walk('{}'):\n"
                                     "    for name in names:\n"
                                     "        f = mutagen.File(os.path.join(root, name))\n"
                                     "        if f is not None:\n"
                                     "            t = f.tags; l = f.info.length\n"
                                     "            n += 1\n",
                                     lib.string());
    // Placed beside the library folder and not in it, so the rescan does not meet an additional
    // file. The temporary stream closes at the end of its statement, which puts the script on disk
    // before python starts.
    fs::path py = dir / "mutagen_read.py";
    std::ofstream(py) << script;
    double mutagen =
        with_mutagen ? run_timed(fmt::format("/usr/bin/python3 '{}'", py.string())) : 0;

    cpu = cpu_seconds();
    start = Clock::now();
    // Hands over the songs of the first scan, which lets unchanged files be matched against them.
    auto again = music::walk_and_read({lib}, songs, progress, config);
    double rescan = seconds_since(start);
    double rescan_cpu = cpu_seconds() - cpu;

    std::printf("first scan (%u reader threads): %.3f s (CPU %.3f s) for %zu songs\n",
                music::reader_threads(config.processors), first, first_cpu, songs.size());
    std::printf("  of which the walk alone:       %.3f s\n", walk);
    std::printf("  I/O floor read(2) 256 KiB each: %.3f s -> scan/floor %.2fx (goal <= 3x)\n",
                floor, first / floor);
    std::printf("  cat of every file:              %.3f s -> scan/cat %.2fx (goal <= 3x)\n", cat,
                first / cat);
    if (with_mutagen)
        std::printf(
            "  python3-mutagen:                %.3f s -> mutagen/scan %.1fx (goal >= 10x)\n",
            mutagen, mutagen / first);
    // The rate is based on the number of files walked: 10,000 files in 0.2 s just reach 50,000 per
    // second. The comparison covers the whole vectors, so a different order also counts as a
    // difference.
    std::printf("unchanged rescan: %.3f s (CPU %.3f s), %.0f files/s (goal >= 50,000), %s\n",
                rescan, rescan_cpu, static_cast<double>(files.size()) / rescan,
                again == songs ? "same songs" : "SONGS DIFFER");
}

void index_figures() {
    constexpr std::size_t kSongs = 50'000;
    auto songs = synthetic_songs(kSongs);
    // The same text goes into the index file and into the plain parse, so both handle identical
    // bytes.
    std::string text = music::index_text(songs);
    std::string tmpl = (fs::temp_directory_path() / "quen-music-index-XXXXXX").string();
    fs::path music_dir = ::mkdtemp(tmpl.data());
    std::ofstream(music_dir / "index.json", std::ios::binary) << text;

    auto start = Clock::now();
    auto plain = nlohmann::json::parse(text);
    double parse = seconds_since(start);

    music::MusicState state(music_dir);
    start = Clock::now();
    // Must run before the answers below, as it is the first load on a new state. It includes
    // reading the file, while the plain parse works on text already in memory.
    auto loaded = state.load_index();
    double first = seconds_since(start);

    // A later music_library answer, as the command gives it (best of three).
    std::string answer;
    // Starts above any realistic time so that the first run replaces it; the minimum then filters
    // out runs slowed by other work.
    double later = 1e9;
    for (int run = 0; run < 3; ++run) {
        start = Clock::now();
        answer = music::library_text(state);
        later = std::min(later, seconds_since(start));
    }

    std::printf("index of %zu songs (%.1f MB):\n", loaded.songs.size(),
                static_cast<double>(text.size()) / 1e6);
    std::printf("  first music_library (read + strict parse): %.1f ms; nlohmann parse %.1f ms "
                "-> %.2fx (goal <= 2x)\n",
                first * 1e3, parse * 1e3, first / parse);
    std::printf("  later answer (write %.1f MB): %.1f ms (goal < 150 ms)\n",
                static_cast<double>(answer.size()) / 1e6, later * 1e3);
    (void)plain;
    fs::remove_all(music_dir);
}

} // namespace

// Arguments pick the parts: "scan" (without mutagen), "index"; none runs everything.
int main(int argc, char** argv) {
    std::vector<std::string> parts(argv + 1, argv + argc);
    // With no arguments every part is wanted; otherwise a part runs only if it is named exactly.
    auto wanted = [&](std::string_view part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    if (wanted("scan")) {
        fs::path dir = library_dir();
        if (!make_library(dir)) {
            std::fprintf(stderr, "could not make the library in %s\n", dir.string().c_str());
            return 1;
        }
        // Mutagen is included only when no arguments were given. Naming both parts, "scan index",
        // still leaves it out.
        scan_figures(dir, parts.empty());
    }
    if (wanted("index"))
        index_figures();
    return 0;
}
