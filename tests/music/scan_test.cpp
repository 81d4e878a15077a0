/*
 * Exercises the music folder scan against real files in a temporary directory and checks what
 * comes out: the returned snapshot, the progress events, the log lines and the index file on disk.
 * A test lays out a library, scans it, and often changes something and scans again. State carries
 * over between the scans of one test through the app's MusicState and index.json, which is how
 * kept songs are told from new ones. Two tests use an app of their own, to pause a scan midway or
 * to make the index unreadable. Thread counts and duration texts are checked directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/uri.hpp"
#include "music/scan.hpp"
#include "music/track.hpp"
#include "shell/fake.hpp"
#include "tests/music/fixture.hpp"
#include "tests/support/gate.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_music;

// Flattens an event to one comparable line, such as "music-scan read 0/3". The payload must hold
// all three keys, since a const json cannot insert a missing one.
std::string event_text(const std::pair<std::string, nlohmann::ordered_json>& e) {
    return e.first + " " + e.second["stage"].get<std::string>() + " " +
           std::to_string(e.second["done"].get<int>()) + "/" +
           std::to_string(e.second["total"].get<int>());
}

// GoogleTest builds a new fixture object for each test, so directory, app and state start empty;
// only the source MP3 is shared.
class Scan : public ::testing::Test {
  protected:
    // The MP3 is made once and then serves as the source of the songs in every test, so no test
    // may change it.
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        ASSERT_TRUE(plain_mp3(*shared_ / "plain.mp3", 0.5));
    }
    static void TearDownTestSuite() { delete shared_; }

    // The log goes into the test's own directory, so log() finds no lines of other tests. The
    // MusicState must be registered before the first scan or state() call.
    void SetUp() override {
        ASSERT_TRUE(qlog::configure({dir / "quen.log", false}));
        app.states().manage(std::make_shared<music::MusicState>(dir / "data" / "music"));
    }
    // Runs before the members are destroyed, so the log is reset while its directory still exists.
    void TearDown() override { qlog::reset(); }

    // A tagged MP3 at `rel` below the library folder.
    fs::path song(const std::string& rel, const std::string& title = "") {
        // Without a title the file gets no tag, and the scan falls back to the file name: "b/Track
        // 2.mp3" is listed as "Track 2".
        fs::path out = lib() / rel;
        wrap(*shared_ / "plain.mp3", out,
             title.empty() ? "" : id3v2({latin1_frame("TIT2", title)}));
        return out;
    }
    fs::path lib() const { return dir / "lib"; }
    fs::path index() const { return dir / "data" / "music" / "index.json"; }
    music::MusicState& state() { return *app.state<music::MusicState>(); }

    // Returns a copy, so a test can hold on to the first snapshot and compare it after a second
    // scan.
    music::LibrarySnapshot scan(std::vector<std::string> folders, unsigned processors = 2) {
        return *music::scan_folders(app, folders, music::ScanConfig{processors});
    }
    // Takes the events out of the app, so a second call shows only what was sent since the first.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const auto& e : app.take_events())
            out.push_back(event_text(e));
        return out;
    }
    // Cuts the library folder off by length, leaving "/a.MP3". It fits only songs whose path
    // starts with lib().
    std::vector<std::string> paths(const music::LibrarySnapshot& s) {
        std::vector<std::string> out;
        for (const auto& song : s.songs)
            out.push_back(song.path.substr(lib().string().size()));
        return out;
    }
    // Flushes first so that lines still buffered are in the file. The text covers the whole test
    // so far, including earlier scans.
    std::string log() {
        qlog::flush();
        return read_text(dir / "quen.log");
    }

    // Declared before `app`, and so destroyed after it.
    TempDir dir;
    shell::FakeApp app;
    static TempDir* shared_;
};
TempDir* Scan::shared_ = nullptr;

TEST_F(Scan, NaturalOrderEventsAndTheIndexFile) {
    song("b/Track 10.mp3", "Ten");
    song("b/Track 2.mp3");
    song("a.MP3");
    write_text(lib() / "notes.txt", "x");
    // The missing folder stays in the snapshot's folder list, yet the log below counts one folder,
    // not two.
    auto snapshot = scan({lib().string(), "/does/not/exist"});
    // Digits compare as numbers, so 2 comes before 10. The upper-case extension is accepted and
    // the text file ignored.
    EXPECT_EQ(paths(snapshot),
              (std::vector<std::string>{"/a.MP3", "/b/Track 2.mp3", "/b/Track 10.mp3"}));
    EXPECT_EQ(snapshot.songs[2].title, "Ten");
    EXPECT_EQ(snapshot.songs[1].title, "Track 2");
    EXPECT_EQ(snapshot.folders, (std::vector<std::string>{lib().string(), "/does/not/exist"}));
    EXPECT_GT(snapshot.scannedAt, 0);
    auto ev = events();
    // How many read events come in between is left open, so the sequence is checked from both
    // ends.
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev.front(), "music-scan walk 0/0");
    EXPECT_EQ(ev[1], "music-scan read 0/3");
    EXPECT_EQ(ev[ev.size() - 2], "music-scan read 3/3");
    EXPECT_EQ(ev.back(), "music-scan done 0/0");
    EXPECT_EQ(read_text(index()), music::index_text(snapshot.songs));
    EXPECT_NE(log().find("music scan: 3 songs in 1 folders, "), std::string::npos);
    EXPECT_EQ(state().load_index().songs, snapshot.songs);
}

TEST_F(Scan, AnEmptyId3v2FrameLosesNoTag) {
    // The empty TENC frame comes first: a parser that stopped at it would lose both later frames,
    // and the title would become "File Name".
    wrap(*shared_ / "plain.mp3", lib() / "File Name.mp3",
         id3v2({frame("TENC", ""), latin1_frame("TIT2", "Title"), latin1_frame("TALB", "Album")}));
    auto snapshot = scan({lib().string()});
    ASSERT_EQ(snapshot.songs.size(), 1u);
    EXPECT_EQ(snapshot.songs[0].title, "Title");
    EXPECT_EQ(snapshot.songs[0].album, "Album");
}

TEST_F(Scan, AnUnchangedRescanKeepsEverySongAndLeavesTheIndexAlone) {
    song("x.mp3");
    auto first = scan({lib().string()});
    EXPECT_EQ(events(), (std::vector<std::string>{"music-scan walk 0/0", "music-scan read 0/1",
                                                  "music-scan read 1/1", "music-scan done 0/0"}));
    // An old modification time shows whether the index was written again, which comparing the
    // bytes alone would miss.
    struct timespec old_time[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, index().c_str(), old_time, 0), 0);
    std::string before = read_text(index());
    // Lets the clock move on, so a song wrongly treated as new would get a different `added`.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto second = scan({lib().string()});
    EXPECT_EQ(second.songs, first.songs);
    // The read total counts only files that need reading; the unchanged song is taken over, hence
    // 0/0.
    EXPECT_EQ(events(), (std::vector<std::string>{"music-scan walk 0/0", "music-scan read 0/0",
                                                  "music-scan done 0/0"}));
    EXPECT_EQ(read_text(index()), before);
    struct stat st {};
    ASSERT_EQ(::stat(index().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_NE(log().find(" (no change)\n"), std::string::npos);
}

TEST_F(Scan, ChangedFilesKeepAddedMovedOnesAreNew) {
    fs::path a = song("a.mp3", "A");
    fs::path b = song("b.mp3", "B");
    auto first = scan({lib().string()});
    ASSERT_EQ(first.songs.size(), 2u);
    // Changed content: read again, `added` kept.
    wrap(*shared_ / "plain.mp3", a, id3v2({latin1_frame("TIT2", "A2")}));
    // Makes the modification time differ for certain, however quickly the two writes follow each
    // other.
    struct timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
    // Moved: a new song.
    fs::create_directories(lib() / "sub");
    // A rename keeps size and modification time, so the path alone makes this a new song. The
    // pause after it makes its `added` strictly later.
    fs::rename(b, lib() / "sub" / "b.mp3");
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto second = scan({lib().string()});
    ASSERT_EQ(second.songs.size(), 2u);
    EXPECT_EQ(second.songs[0].title, "A2");
    EXPECT_EQ(second.songs[0].added, first.songs[0].added);
    EXPECT_EQ(second.songs[1].path, (lib() / "sub" / "b.mp3").string());
    EXPECT_GT(second.songs[1].added, first.songs[1].added);
}

TEST_F(Scan, KeptAndNewSongsComeOutInNaturalOrderWhateverTheIndexOrder) {
    for (const char* name : {"t10.mp3", "t2.mp3", "t1.mp3", "d/t3.mp3"})
        song(name, name);
    auto first = scan({lib().string()});
    // An index written in another order (by hand, or by an older build) is put in order.
    music::LibrarySnapshot reversed = *state().library();
    std::reverse(reversed.songs.begin(), reversed.songs.end());
    state().replace_library(reversed);
    song("t05.mp3", "new");
    song("d/t20.mp3", "new");
    auto second = scan({lib().string()});
    // Old and new songs are merged into one order: t05 counts as 5 and lands between t2 and t10.
    EXPECT_EQ(paths(second), (std::vector<std::string>{"/d/t3.mp3", "/d/t20.mp3", "/t1.mp3",
                                                       "/t2.mp3", "/t05.mp3", "/t10.mp3"}));
    // Songs kept from the first scan must be equal in full to their old entries; the two added
    // ones are told apart by their title.
    for (const auto& s : second.songs) {
        if (s.title != "new") {
            EXPECT_NE(std::find(first.songs.begin(), first.songs.end(), s), first.songs.end())
                << s.path;
        }
    }
}

TEST_F(Scan, EmptyOrMissingFoldersGiveAnEmptyLibraryAndWriteIt) {
    song("a.mp3");
    scan({lib().string()});
    // A scan replaces the library rather than adding to it, so the song found before is gone from
    // the index too.
    auto snapshot = scan({"/does/not/exist"});
    EXPECT_TRUE(snapshot.songs.empty());
    EXPECT_EQ(read_text(index()), R"({"version":1,"songs":[]})");
    EXPECT_NE(log().find("music scan: 0 songs in 0 folders, "), std::string::npos);
    auto again = scan({});
    EXPECT_TRUE(again.folders.empty());
}

TEST_F(Scan, OverlappingRootsLinksAndSkippedFolders) {
    song("Pop/p.mp3");
    song("top.mp3");
    song(".git/hidden.mp3");
    song("$RECYCLE.BIN/r.mp3");
    song("system volume INFORMATION/s.mp3");
    // The leading dot leaves out folders such as .git, but not a file.
    song("x/._song.mp3");
    fs::create_directories(dir / "elsewhere");
    wrap(*shared_ / "plain.mp3", dir / "elsewhere" / "far.mp3", "");
    // Links met during the walk are not followed, neither to a folder nor to a file, so far.mp3
    // and alias.mp3 stay out.
    fs::create_directory_symlink(dir / "elsewhere", lib() / "linked");
    fs::create_symlink(lib() / "top.mp3", lib() / "alias.mp3");
    // Pop lies inside the library folder, so p.mp3 is reachable from both roots; it must be listed
    // once, whichever root comes first.
    for (auto order : {std::vector<std::string>{lib().string(), (lib() / "Pop").string()},
                       std::vector<std::string>{(lib() / "Pop").string(), lib().string()}}) {
        auto snapshot = scan(order);
        EXPECT_EQ(paths(snapshot),
                  (std::vector<std::string>{"/Pop/p.mp3", "/top.mp3", "/x/._song.mp3"}));
    }
    // A requested folder that is itself a link is walked.
    fs::create_directory_symlink(lib(), dir / "lib-link");
    // Paths keep the folder as it was requested, with the link's name in them instead of its
    // target.
    auto via_link = scan({(dir / "lib-link").string()});
    EXPECT_EQ(via_link.songs.size(), 3u);
    EXPECT_EQ(via_link.songs[0].path, (dir / "lib-link" / "Pop" / "p.mp3").string());
}

TEST_F(Scan, FolderImagesFromTheWalkMatchAReaderOfItsOwn) {
    song("a/1.mp3");
    write_text(lib() / "a" / "folder.png", "png");
    write_text(lib() / "a" / "x.jpg", "jpg");
    song("b/1.mp3");
    write_text(dir / "real.jpg", "jpg");
    fs::create_symlink(dir / "real.jpg", lib() / "b" / "Cover.JPG"); // a linked image counts
    write_text(lib() / "b" / "front.webp", "webp");
    song("c/1.mp3"); // no image
    song("d/e/1.mp3");
    write_text(lib() / "d" / "cover.jpg", "jpg"); // the parent's image is not the song's
    auto snapshot = scan({lib().string()});
    ASSERT_EQ(snapshot.songs.size(), 4u);
    for (const auto& s : snapshot.songs) {
        struct stat st {};
        ASSERT_EQ(::stat(s.path.c_str(), &st), 0);
        // Rebuilds the entry from the file itself and reads it with an empty cache, so the
        // expected image does not come from the scan's walk.
        music::ScanEntry entry{s.path, static_cast<std::uint64_t>(st.st_size), s.modified, false};
        music::FolderCoverCache fresh;
        EXPECT_EQ(s.art, music::read_track(entry, fresh, 0).art) << s.path;
    }
    // folder.png wins over x.jpg, and Cover.JPG over front.webp.
    EXPECT_EQ(snapshot.songs[0].art, music::folder_image_key(lib() / "a" / "folder.png"));
    EXPECT_EQ(snapshot.songs[1].art, music::folder_image_key(lib() / "b" / "Cover.JPG"));
    EXPECT_FALSE(snapshot.songs[2].art);
    EXPECT_FALSE(snapshot.songs[3].art);
}

TEST_F(Scan, CaseVariantFoldersAreDifferentFolders) {
    song("m/rock/a.mp3");
    song("m/Rock/b.mp3");
    auto snapshot = scan({(lib() / "m").string()});
    // Ordering ignores case, so a.mp3 and b.mp3 decide; by bytes, "Rock" would come before "rock".
    // The test needs a file system that tells the two folders apart.
    EXPECT_EQ(paths(snapshot), (std::vector<std::string>{"/m/rock/a.mp3", "/m/Rock/b.mp3"}));
}

TEST_F(Scan, LyricsSidecarsMatchByStemAndStaySticky) {
    song("Song.mp3");
    song("other.mp3");
    song("third.mp3");
    write_text(lib() / "song.LRC", "[00:01]la");
    write_text(lib() / "other.mp3.lrc", "x");
    auto first = scan({lib().string()});
    ASSERT_EQ(first.songs.size(), 3u);
    // Case is ignored in the order as well: other, Song, third.
    EXPECT_TRUE(first.songs[1].lyrics);  // Song.mp3 beside song.LRC
    EXPECT_FALSE(first.songs[0].lyrics); // other.mp3.lrc is not other.lrc
    // Removing the sidecar keeps the flag of an unchanged song; adding one sets it.
    fs::remove(lib() / "song.LRC");
    write_text(lib() / "THIRD.lrc", "x");
    auto second = scan({lib().string()});
    EXPECT_TRUE(second.songs[1].lyrics);
    EXPECT_TRUE(second.songs[2].lyrics);
}

TEST_F(Scan, NamesThatAreNotUtf8AreListedAsFileUrisOfTheirBytes) {
    song("ok.mp3");
    // Neither name is valid UTF-8: 0xFF never occurs in it, and 0xE9 would need continuation bytes
    // after it.
    wrap(*shared_ / "plain.mp3", lib() / "bad\xFF.mp3", "");
    song("Caf\xE9/in.mp3", "In");
    auto snapshot = scan({lib().string()});
    ASSERT_EQ(snapshot.songs.size(), 3u);
    std::vector<std::string> files;
    // Turns both forms, plain path and file URI, back into the bytes of the name on disk.
    for (const auto& s : snapshot.songs)
        files.push_back(uri::local_path(s.path));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{(lib() / "Caf\xE9/in.mp3").string(),
                                               (lib() / "bad\xFF.mp3").string(),
                                               (lib() / "ok.mp3").string()}));
    EXPECT_EQ(snapshot.songs[0].path, (lib() / "ok.mp3").string()); // UTF-8 stays a plain path
    // The index keeps the same texts, so a rescan takes every song over unchanged.
    EXPECT_EQ(state().load_index().songs, snapshot.songs);
    auto again = scan({lib().string()});
    EXPECT_EQ(again.songs, snapshot.songs);
    EXPECT_NE(log().find("music scan: 3 songs in 1 folders, "), std::string::npos);
    EXPECT_NE(log().find("(no change)"), std::string::npos);
}

TEST_F(Scan, ReaderThreadsFollowTheProcessorCount) {
    // Zero processors gives 4 threads; the other samples show a floor of 2 and a ceiling of 8.
    EXPECT_EQ(music::reader_threads(0), 4u);
    EXPECT_EQ(music::reader_threads(1), 2u);
    EXPECT_EQ(music::reader_threads(3), 3u);
    EXPECT_EQ(music::reader_threads(16), 8u);
    EXPECT_GE(music::available_processors(), 1u);
    for (int i = 0; i < 20; ++i)
        song("many/" + std::to_string(i) + ".mp3", "T" + std::to_string(i));
    for (unsigned processors : {0u, 1u, 16u}) {
        // Clears both the file and the state, so each round reads all 20 songs again instead of
        // taking them over.
        fs::remove(index());
        state().replace_library({});
        auto snapshot = scan({lib().string()}, processors);
        ASSERT_EQ(snapshot.songs.size(), 20u);
        // Position 10 holds T10 only in natural order; sorted as plain text it would be T18.
        EXPECT_EQ(snapshot.songs[10].title, "T10");
    }
}

// Holds the scan that sends the first event there, inside its turn, until let go.
class HoldingApp : public shell::FakeApp {
  public:
    void emit(std::string_view event, const shell::OrderedJson& payload) override {
        FakeApp::emit(event, payload); // recorded first: a scan let in meanwhile shows after it
        // The exchange lets exactly one event block, even if several threads emit at once; later
        // ones pass straight through.
        if (first_.exchange(false)) {
            held.release();
            let_go.wait();
        }
    }
    // `held` tells the test that the first event has arrived; `let_go` lets that scan continue.
    testgate::Gate held, let_go;

  private:
    std::atomic<bool> first_{true};
};

TEST_F(Scan, QueuedScansRunOneAfterAnother) {
    for (int i = 0; i < 30; ++i)
        song(std::to_string(i) + ".mp3");
    HoldingApp holding;
    holding.states().manage(std::make_shared<music::MusicState>(dir / "data" / "music"));
    const std::vector<std::string> folders{lib().string()};
    // The first scan stops at its walk event; the second lets it go once it has queued, or
    // once it has run in the first one's turn.
    auto a = std::async(std::launch::async, [&] { music::scan_folders(holding, folders, {2}); });
    // The second scan must not start earlier, or it might send the first event and be the one
    // held.
    holding.held.wait();
    auto b = std::async(std::launch::async, [&] {
        music::ScanConfig config{2};
        config.on_queued = [&] { holding.let_go.release(); };
        music::scan_folders(holding, folders, config);
        // Covers a scan that never reports being queued; without this the first one would wait
        // forever.
        holding.let_go.release();
    });
    a.get();
    b.get();
    std::vector<std::string> ev;
    for (const auto& e : holding.take_events())
        ev.push_back(event_text(e));
    // A walk event never comes between another scan's walk and done.
    int open = 0;
    // `open` is the number of scans between walk and done. Two overlapping scans would give walk,
    // walk, and the second walk would find it at 1.
    for (const auto& e : ev) {
        if (e == "music-scan walk 0/0") {
            EXPECT_EQ(open, 0) << fmt::format("{}", ev);
            ++open;
        }
        if (e == "music-scan done 0/0")
            --open;
    }
    EXPECT_EQ(open, 0);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "music-scan done 0/0"), 2);
}

TEST_F(Scan, AnUnreadableIndexIsNeverOverwritten) {
    write_text(index(), R"({"version":1,"songs":[]})");
    shell::FakeApp other;
    // The reader fails with EIO although the file exists, which is not the same as having no index
    // yet. The scan still returns its song, but leaves the file as it was.
    other.states().manage(std::make_shared<music::MusicState>(
        dir / "data" / "music",
        [](const fs::path&) -> std::expected<std::string, int> { return std::unexpected(EIO); }));
    song("a.mp3");
    auto snapshot = *music::scan_folders(other, {lib().string()}, {});
    EXPECT_EQ(snapshot.songs.size(), 1u);
    EXPECT_EQ(read_text(index()), R"({"version":1,"songs":[]})");
}

TEST(ScanDuration, ReadsLikeItsUnit) {
    using std::chrono::nanoseconds;
    // The largest unit that gives at least 1 is used, and trailing zeros are dropped: 812,300,000
    // ns becomes 812.3ms, while 1,000,000,001 ns keeps all nine decimals.
    EXPECT_EQ(music::format_duration(nanoseconds(3'520'000'000)), "3.52s");
    EXPECT_EQ(music::format_duration(nanoseconds(812'300'000)), "812.3ms");
    EXPECT_EQ(music::format_duration(nanoseconds(950'000)), "950µs");
    EXPECT_EQ(music::format_duration(nanoseconds(40)), "40ns");
    EXPECT_EQ(music::format_duration(nanoseconds(1'000'000'001)), "1.000000001s");
    EXPECT_EQ(music::format_duration(nanoseconds(2'000'000'000)), "2s");
}

} // namespace
