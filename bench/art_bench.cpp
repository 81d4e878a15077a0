// The cover cache and the playlists: a cache hit through the scheme, cold thumbnails from
// 3000x3000 JPEG, PNG and WebP pictures, 200 distinct keys at once; play counts, a large
// music_playlists_set against write_atomic of the same bytes, path checks, and playlist-file
// decoding against reading the file; the peak heap of eight large covers decoded at once.
// Figures are printed, never asserted.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "music/art.hpp"
#include "music/commands.hpp"
#include "music/image.hpp"
#include "music/playlist_files.hpp"
#include "music/playlists.hpp"
#include "shell/fake.hpp"
#include "shell/scheme.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads through stream buffer iterators, so the bytes arrive unchanged. A file that can't be
// opened gives an empty string, not an error.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// std::system returns a wait status, which is 0 only when the shell ran and the command exited
// with 0.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The output's extension picks the image format unless the options name a codec. The options go in
// unquoted, so they can hold several arguments; the source and the path stand in single quotes and
// must not contain one.
bool picture(const std::string& source, const fs::path& out, const std::string& options = "") {
    return run(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i '{}' -frames:v 1 {} '{}'",
                           source, options, out.string()));
}

// Keeps the fastest run, the one least disturbed by other work on the machine. The body is called
// exactly `runs` times, so a body that takes a prepared item per call needs at least that many.
template <class F> double best_of(int runs, F&& body) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        body();
        best = std::min(best, ms_since(start));
    }
    return best;
}

// The state is shared with the app, which has to manage it before it can be fetched into `state`.
struct Library {
    fs::path root;
    shell::FakeApp app;
    std::shared_ptr<music::MusicState> state;
};

// `count` folders, each with its own copy of the cover and a song: `count` distinct keys.
std::vector<std::string> folder_songs(Library& lib, const fs::path& cover, const fs::path& song,
                                      int count, const std::string& prefix) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
        fs::path folder = lib.root / fmt::format("{}{:03}", prefix, i);
        fs::create_directories(folder);
        // The copy is named "cover" plus the source's own extension, so big.png becomes cover.png
        // beside song.mp3.
        fs::copy_file(cover, folder / ("cover" + cover.extension().string()),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(song, folder / "song.mp3", fs::copy_options::overwrite_existing);
        paths.push_back((folder / "song.mp3").string());
    }
    // A song without art still adds an empty string, so the keys line up with the songs that
    // read_files returned.
    std::vector<std::string> keys;
    for (const auto& s : music::read_files(lib.state.get(), paths))
        keys.push_back(s.art.value_or(""));
    return keys;
}

void art_figures(const fs::path& work) {
    Library lib{work / "lib", {}, {}};
    fs::create_directories(work / "data" / "music" / "art");
    // The app must be given the state before the next line asks for it; the Library starts with a
    // null pointer there.
    lib.app.states().manage(std::make_shared<music::MusicState>(work / "data" / "music"));
    lib.state = lib.app.state<music::MusicState>();

    fs::path src = work / "src";
    fs::create_directories(src);
    if (!picture("testsrc2=s=3000x3000", src / "big.jpg", "-q:v 3") ||
        !picture("testsrc2=s=3000x3000", src / "big.png") ||
        !picture("testsrc2=s=3000x3000", src / "big.webp", "-c:v libwebp") ||
        !picture("testsrc2=s=1000x1000", src / "mid.jpg", "-q:v 3") ||
        !run(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i sine=d=0.3 -c:a libmp3lame '{}'",
                         (src / "song.mp3").string()))) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return;
    }

    for (const char* name : {"big.jpg", "big.png", "big.webp"}) {
        fs::path cover = src / name;
        // A fresh key per run, so every run is cold.
        auto keys = folder_songs(lib, cover, src / "song.mp3", 5, std::string("cold-") + name);
        // Each timed run takes the next key. The five runs below use up the five folders made
        // above, so a higher run count needs more folders too.
        std::size_t next = 0;
        double best = best_of(5, [&] { (void)music::art_file(*lib.state, keys[next++], 320); });
        // This skips the key and the cache, so the same cover can be used again. The file is read
        // inside the timed body, so the figure covers reading as well as decoding, scaling and
        // encoding.
        double decode_only =
            best_of(3, [&] { (void)music::image::thumbnail(read_all(cover), 320); });
        std::printf("cold 320 px from a 3000x3000 %s (%zu KB): %.1f ms (goal < 80 ms); "
                    "thumbnail alone %.1f ms\n",
                    cover.extension().c_str() + 1,
                    static_cast<std::size_t>(fs::file_size(cover) / 1024), best, decode_only);
    }

    // A hit through the scheme: two metadata reads, the file read, the response.
    auto hit_key = folder_songs(lib, src / "mid.jpg", src / "song.mp3", 1, "hit")[0];
    (void)music::art_file(*lib.state, hit_key, 320);
    // Names the same key and size as the art_file call above, which has already had its chance to
    // make the thumbnail. Another size here would time something other than a hit.
    std::string uri = "voduzer://art/" + hit_key + "/320";
    constexpr int kHits = 2000;
    auto start = Clock::now();
    for (int i = 0; i < kHits; ++i) {
        // The callback drops the response. Building a responder for each request is part of the
        // measured time.
        shell::SchemeResponder responder([](shell::SchemeResponse) {});
        music::serve_art(lib.app, uri, responder);
    }
    // The mean over all the requests, unlike the best-of figures above.
    std::printf("cache hit through serve_art: %.3f ms each (goal < 2 ms)\n",
                ms_since(start) / kHits);

    // 200 distinct keys requested at once, one thread each as the blocking pool would run them.
    auto keys = folder_songs(lib, src / "mid.jpg", src / "song.mp3", 200, "many");
    // The clock starts after the folders and songs are set up, so their copying and tag reading
    // are left out.
    start = Clock::now();
    // std::launch::async starts the jobs at once; a deferred job would not run until its get(),
    // one after another. The key is captured by value, while the library is shared by reference
    // and outlives the jobs.
    std::vector<std::future<bool>> jobs;
    for (const auto& key : keys)
        jobs.push_back(std::async(std::launch::async, [&, key] {
            return music::art_file(*lib.state, key, 320).has_value();
        }));
    // Waiting in order is enough, since the total ends with the slowest job. A failed thumbnail
    // lowers the count and does not stop the run.
    int made = 0;
    for (auto& job : jobs)
        made += job.get() ? 1 : 0;
    auto gate = music::gate_counts();
    std::printf("200 distinct keys at once (1000x1000 JPEG, 320 px): %.0f ms for %d thumbnails, "
                "gate limit %zu, peak %zu\n",
                ms_since(start), made, gate.limit, gate.peak);
}

void playlist_figures(const fs::path& work) {
    shell::FakeApp app;
    fs::path data = work / "pdata";
    // The state is registered before it is fetched below, and the commands are bound before the
    // first invoke.
    playlists::manage_state(app, data);
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(music::kCommands);
    dispatcher.bind(playlists::kCommands);
    auto state = app.state<playlists::PlaylistsState>();

    // music_play_record's body: the document update and the dirty mark.
    constexpr int kPlays = 1'000'000;
    auto start = Clock::now();
    // The paths repeat every 5,000 plays, so each is recorded 200 times: the first 5,000 calls
    // bring new paths, the other 995,000 repeat known ones. Formatting the path is inside the
    // timing.
    for (int i = 0; i < kPlays; ++i) {
        state->store->with_document([&](playlists::PlaylistsDoc& doc) {
            return playlists::record_play(doc, fmt::format("/m/{}.mp3", i % 5000),
                                          1'700'000'000'000 + i);
        });
        state->store->mark_dirty();
    }
    double record = ms_since(start);
    // Milliseconds to calls per second: 2,000 ms would give 1,000,000 / 2 = 500,000.
    std::printf("music_play_record: %.0f calls/s (goal >= 200,000)\n", kPlays / (record / 1e3));

    std::vector<playlists::Playlist> lists;
    // 100,000 paths in all. Within a list the album number goes from 0 to 83, twelve songs to an
    // album.
    for (int p = 0; p < 100; ++p) {
        playlists::Playlist list{fmt::format("id-{}", p), fmt::format("Playlist {}", p), 1, 2, {}};
        for (int i = 0; i < 1000; ++i)
            list.paths.push_back(
                fmt::format("/home/user/Music/Artist {}/Album {}/{:02} Song.flac", p, i / 12, i));
        lists.push_back(std::move(list));
    }
    nlohmann::json argument = json::to_ordered(lists);
    // Each invoke moves its body away, so five copies are made before the clock starts. `argument`
    // itself stays whole for the direct runs below.
    std::vector<lib::Json> bodies(5, lib::Json{{"playlists", argument}});
    std::size_t next_body = 0;
    double set = best_of(5, [&] {
        shell::Invocation call;
        call.command = "music_playlists_set";
        call.body = std::move(bodies[next_body++]);
        // The callback refers to this local promise, so the body waits for the answer before it
        // returns. The time therefore spans the whole trip from invoke to reply, and the reply's
        // success flag is ignored.
        std::promise<void> done;
        call.responder = shell::Responder([&](bool, std::string) { done.set_value(); });
        dispatcher.invoke(std::move(call));
        done.get_future().wait();
    });
    // The same work without the dispatcher and its pool: read, clean, replace, save.
    double direct = best_of(5, [&] {
        auto read = json::from_value<std::vector<playlists::Playlist>>(argument);
        state->store->with_document([&](playlists::PlaylistsDoc& doc) {
            doc.playlists = playlists::clean_playlists(std::move(*read));
            doc.version = 1;
        });
        state->store->mark_dirty();
        (void)state->store->save();
    });
    // Taken after the runs above, so this is the text of the whole current document and not just
    // of the argument.
    std::string bytes = playlists::file_text(state->store->copy());
    fs::path plain = work / "plain.json";
    double write = best_of(5, [&] { (void)store::write_atomic(plain, bytes); });
    // The size is in decimal megabytes, unlike the MiB figures elsewhere.
    std::printf("music_playlists_set of 100 x 1,000 paths (%.1f MB): %.1f ms; write_atomic of the "
                "same bytes %.1f ms -> %.2fx (goal <= 3x)\n",
                static_cast<double>(bytes.size()) / 1e6, set, write, set / write);
    std::printf("  the same work called directly: %.1f ms -> %.2fx\n", direct, direct / write);

    std::vector<std::string> paths;
    for (int i = 0; i < 10'000; ++i) {
        // An even number always lands in an even folder, so 25 of the 50 folders exist, with 200
        // files each. A missing path also lacks its folder: 51 gives 01/51.mp3, and 01 is never
        // created.
        fs::path p = work / "exist" / fmt::format("{:02}", i % 50) / fmt::format("{}.mp3", i);
        if (i % 2 == 0) {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
        paths.push_back(p.string());
    }
    (void)playlists::paths_exist(paths); // warm
    double exist = best_of(5, [&] { (void)playlists::paths_exist(paths); });
    std::printf("music_paths_exist of 10,000 paths: %.0f paths/s (goal >= 200,000)\n",
                10'000 / (exist / 1e3));

    std::string utf8, euc;
    // The size is tested before a line is added. The line has 53 bytes, less than the 64 held
    // back, so the text ends just under 16 MiB; a longer line needs more room.
    while (utf8.size() < (16u << 20) - 64)
        utf8 += "/home/user/Music/가수/앨범/01 노래 제목.flac\n";
    // The bytes are not valid UTF-8, so plain UTF-8 decoding can't accept them. A hex escape takes
    // in every hex digit after it, so the character after the last escape of a run must not be
    // one; here it is a slash, a space or a dot.
    while (euc.size() < (16u << 20) - 64)
        euc += "/home/user/Music/\xB0\xA1\xBC\xF6/\xBE\xD9\xB9\xFC/01 \xB3\xEB\xB7\xA1.flac\n";
    for (auto [name, text] : {std::pair{"UTF-8", &utf8}, {"EUC-KR", &euc}}) {
        fs::path file = work / (std::string("list-") + name + ".m3u8");
        // The temporary stream closes at the end of this statement, so the whole text is written
        // before the read below, which warms the file cache for both timings.
        std::ofstream(file, std::ios::binary) << *text;
        (void)read_all(file);
        double read = best_of(5, [&] { (void)read_all(file); });
        double decode = best_of(5, [&] { (void)playlists::read_playlist_text(file.string()); });
        std::printf("music_m3u_read of 16 MiB %s: %.1f ms; reading the file %.1f ms -> %.2fx "
                    "(goal <= 3x)\n",
                    name, decode, read, decode / read);
    }
}

} // namespace

// The heap that glibc's allocations hold right now.
std::uint64_t heap_in_use() {
    // uordblks counts the bytes in use inside the arenas and hblkhd those in separately mapped
    // blocks. Large picture buffers usually get their own mapping, so the first number alone would
    // miss them.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The highest heap above the start seen while `body` runs.
template <class F> std::uint64_t peak_heap(F&& body) {
    const std::uint64_t base = heap_in_use();
    // The heap is polled about every 200 microseconds, so a shorter spike can be missed and the
    // result is a lower bound.
    std::atomic<bool> sampling{true};
    std::atomic<std::uint64_t> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            const std::uint64_t now = heap_in_use();
            // The first test keeps the unsigned subtraction from wrapping when the heap falls
            // below its start. The sampler alone writes the peak, so comparing and then storing
            // loses nothing.
            if (now > base && now - base > peak)
                peak = now - base;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    body();
    sampling = false;
    // Joining before the peak is read lets the last sample count.
    sampler.join();
    return peak;
}

// A grid of large covers filling: eight 4000x4000 PNGs decoded at once (one per processor),
// through the budgeted thumbnail and through the same steps without the budget.
void decode_memory_figures(const fs::path& work) {
    const fs::path png = work / "src" / "large.png";
    if (!picture("testsrc2=s=4000x4000", png)) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return;
    }
    const std::string bytes = read_all(png);
    namespace image = music::image;
    // Follows the decoded picture through the optional box reduction, the crop to 640 px and the
    // JPEG encoding. It has to keep step with image::thumbnail for the two peaks to be comparable.
    auto unbudgeted = [&] {
        auto decoded = image::decode(bytes, 640);
        if (!decoded)
            return false;
        auto g = image::plan(decoded->width, decoded->height, 640);
        // Moved rather than copied: a second full picture would raise the very peak being
        // measured.
        image::Rgb picture = std::move(decoded->picture);
        if (g.box)
            picture = image::box_resize(picture, g.box_width, g.box_height);
        return image::encode_jpeg(image::cover_crop(picture, g.scaled_width, g.scaled_height,
                                                    g.crop_x, g.crop_y, 640))
            .has_value();
    };
    // The waits are inside the measured body, so sampling goes on until all eight jobs are done.
    // The jobs share one copy of the PNG bytes, read before the base is taken.
    auto eight = [&](auto&& job) {
        return peak_heap([&] {
            std::vector<std::future<bool>> jobs;
            for (int i = 0; i < 8; ++i)
                jobs.push_back(std::async(std::launch::async, job));
            for (auto& j : jobs)
                (void)j.get();
        });
    };
    // Each call takes its own base, so heap still held after the first run is not charged to the
    // second.
    const std::uint64_t without = eight(unbudgeted);
    const std::uint64_t with = eight([&] { return image::thumbnail(bytes, 640).has_value(); });
    std::printf("8 concurrent 640 px thumbnails of a 4000x4000 PNG: peak heap %llu MiB within "
                "the %llu MiB decode budget (budget peak %llu MiB); %llu MiB without it\n",
                static_cast<unsigned long long>(with >> 20),
                static_cast<unsigned long long>(image::kDecodeBudget >> 20),
                static_cast<unsigned long long>(image::budget_counts().peak >> 20),
                static_cast<unsigned long long>(without >> 20));
}

int main() {
    std::string tmpl = (fs::temp_directory_path() / "quen-art-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
    fs::path work = ::mkdtemp(tmpl.data());
    // This goes first because it creates the src folder that decode_memory_figures writes its PNG
    // into.
    art_figures(work);
    decode_memory_figures(work);
    playlist_figures(work);
    fs::remove_all(work);
    return 0;
}
