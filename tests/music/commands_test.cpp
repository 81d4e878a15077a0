/*
 * Drives the music commands from end to end: a fixture test puts files in a temporary directory,
 * sends a named command with a JSON body through a dispatcher built on a fake app, and checks the
 * JSON that comes back. The songs are copies of one short MP3 behind hand-built tags, so the tag
 * bytes are known exactly. State lives in the app until start() replaces it; after that only what
 * was written to disk remains, which is how a restart is played. The last test stands outside the
 * fixture, since the default folder depends on environment variables and not on the data
 * directory.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "base/uri.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "music/commands.hpp"
#include "music/track.hpp"
#include "shell/fake.hpp"
#include "store/storage.hpp"
#include "tests/music/fixture.hpp"
#include "tests/support/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_music;
using Ordered = nlohmann::ordered_json;

// Each test gets its own directory, app and dispatcher. Only the plain MP3 is shared by the suite,
// because making it runs an ffmpeg process.
class Commands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        // This needs an ffmpeg with libmp3lame on the machine. The file carries no tags, so a tag
        // put in front of it by song() is the only one a reader can find.
        ASSERT_TRUE(plain_mp3(*shared_ / "plain.mp3", 0.5));
    }
    static void TearDownTestSuite() { delete shared_; }

    void SetUp() override { start(); }

    // A fresh process's view of the same data directory.
    void start() {
        // The dispatcher is built on *app, so the app comes first, and a restart has to rebuild
        // both. The data directory stays the same, so a second start() finds what the first run
        // saved.
        app = std::make_unique<shell::FakeApp>();
        music::manage_state(*app, dir / "data");
        dispatcher = std::make_unique<lib::Dispatcher>(*app);
        dispatcher->bind(music::kCommands);
        dispatcher->bind(playlists::kCommands);
    }
    testcall::Answer<Ordered> call(const std::string& command,
                                   lib::Json body = lib::Json::object()) {
        // The answer is parsed as ordered JSON, so a comparison of dump() checks the order of the
        // keys as well as their values.
        return testcall::call<Ordered>(*dispatcher, command, std::move(body));
    }
    fs::path song(const fs::path& path, const std::vector<std::string>& frames = {}) {
        // Without frames the front is empty and the song is a byte-for-byte copy of the plain MP3.
        // With frames, one ID3v2.3 tag holding them goes before the audio.
        wrap(*shared_ / "plain.mp3", path, frames.empty() ? "" : id3v2(frames));
        return path;
    }

    // Members are destroyed in reverse order: the dispatcher goes before the app it was built on,
    // and the directory goes last.
    TempDir dir;
    std::unique_ptr<shell::FakeApp> app;
    std::unique_ptr<lib::Dispatcher> dispatcher;
    static TempDir* shared_;
};
TempDir* Commands::shared_ = nullptr;

TEST_F(Commands, SetupMakesTheArtFolderAndReadsNoIndex) {
    EXPECT_TRUE(fs::is_directory(dir / "data" / "music" / "art"));
    auto library = call("music_library");
    ASSERT_TRUE(library.ok) << library.error;
    // With no index on disk the scan time is 0, and the library is an empty list and not an error.
    EXPECT_EQ(library.value.dump(), R"({"songs":[],"folders":[],"scannedAt":0})");
}

TEST_F(Commands, AScanFromTheBridgeAndTheLibraryAfterARestart) {
    fs::path lib = dir / "lib";
    // The title's bytes are EUC-KR for 안녕 in a frame that claims Latin-1, so the scan must see
    // past the declared encoding. This song is also written before a.mp3 but expected after it, so
    // the order of the answer doesn't follow the order of writing.
    song(lib / "b.mp3", {latin1_frame("TIT2", "\xBE\xC8\xB3\xE7"), picture_frame(3, "cover")});
    song(lib / "a.mp3");
    write_text(lib / "a.lrc", "[00:01]hello");
    auto scanned = call("music_scan", {{"folders", {lib.string()}}});
    ASSERT_TRUE(scanned.ok) << scanned.error;
    ASSERT_EQ(scanned.value["songs"].size(), 2u);
    EXPECT_EQ(scanned.value.begin().key(), "songs");
    const auto& b = scanned.value["songs"][1];
    EXPECT_EQ(b["title"], "안녕");
    // The expected key is computed from the same picture bytes that went into the frame, so the
    // test doesn't depend on how a key is formed.
    EXPECT_EQ(b["art"], music::picture_key("cover"));
    EXPECT_EQ(scanned.value["songs"][0]["lyrics"], true);
    EXPECT_EQ(scanned.value["folders"], Ordered::array({lib.string()}));

    // Only the first and last stages are pinned. How many progress events come between them is
    // left open.
    std::vector<std::string> stages;
    for (const auto& [name, payload] : app->take_events())
        stages.push_back(payload["stage"]);
    EXPECT_EQ(stages.front(), "walk");
    EXPECT_EQ(stages.back(), "done");

    auto lyrics = call("music_lyrics", {{"path", (lib / "a.mp3").string()}});
    ASSERT_TRUE(lyrics.ok);
    EXPECT_EQ(lyrics.value.dump(), R"({"text":"[00:01]hello","source":"lrc"})");

    // The scan time of a loaded library is the index file's modification time in milliseconds.
    // 1'700'000'000 s and 5'000'000 ns (5 ms) give the 1'700'000'000'005 expected below. The time
    // is set before the restarted app loads the file.
    struct timespec when[2] = {{1'700'000'000, 5'000'000}, {1'700'000'000, 5'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "data" / "music" / "index.json").c_str(), when, 0), 0);
    start();
    auto library = call("music_library");
    ASSERT_TRUE(library.ok) << library.error;
    EXPECT_EQ(library.value["songs"], scanned.value["songs"]);
    // The songs come back from the index, but the list of scanned folders doesn't: it is empty
    // until the next scan.
    EXPECT_EQ(library.value["folders"], Ordered::array());
    EXPECT_EQ(library.value["scannedAt"], 1'700'000'000'005);
}

// Names in Latin-1 ("café"), as old archives and other systems' copies have them: every song
// reaches the page through JSON, and each path the page sends back opens the same file.
TEST_F(Commands, SongsWhoseNamesAreNotUtf8TravelAsFileUrisAndOpenTheirFiles) {
    fs::path lib = dir / "lib";
    // A lone 0xE9 is é in Latin-1 but not valid UTF-8, so this name can't be put into a JSON
    // string as it is.
    const fs::path cafe = song(lib / "caf\xE9.mp3");
    const fs::path inside = song(lib / "Caf\xE9" / "Track.mp3", {latin1_frame("TIT2", "Inside")});
    song(lib / "plain.mp3");
    write_text(lib / "caf\xE9.lrc", "[00:01]bonjour");
    auto scanned = call("music_scan", {{"folders", {lib.string()}}});
    ASSERT_TRUE(scanned.ok) << scanned.error; // the answer parsed as strict JSON
    const auto& songs = scanned.value["songs"];
    ASSERT_EQ(songs.size(), 3u);
    // Keying by the decoded local path frees the checks from the order of the songs. Three entries
    // also prove that no two paths decode to the same file.
    std::map<std::string, Ordered> by_file;
    for (const auto& s : songs)
        by_file[uri::local_path(s["path"].get<std::string>())] = s;
    ASSERT_EQ(by_file.size(), 3u);
    ASSERT_TRUE(by_file.contains(cafe.string()));
    ASSERT_TRUE(by_file.contains(inside.string()));
    // A path that is valid UTF-8 is sent as plain text; the URI form is for names that can't be.
    EXPECT_EQ(by_file[(lib / "plain.mp3").string()]["path"], (lib / "plain.mp3").string());
    const std::string cafe_text = by_file[cafe.string()]["path"];
    EXPECT_TRUE(cafe_text.starts_with("file:///")) << cafe_text;
    EXPECT_EQ(by_file[inside.string()]["title"], "Inside");
    // This song has no tag, so its title comes from the file name. The test asks for valid UTF-8
    // with something after "caf", so the odd byte may be converted or replaced but not dropped.
    const std::string title = by_file[cafe.string()]["title"];
    EXPECT_TRUE(title.starts_with("caf") && title.size() > 3) << title;
    EXPECT_TRUE(g_utf8_validate(title.data(), static_cast<gssize>(title.size()), nullptr));
    EXPECT_EQ(by_file[cafe.string()]["lyrics"], true);

    auto lyrics = call("music_lyrics", {{"path", cafe_text}});
    ASSERT_TRUE(lyrics.ok);
    EXPECT_EQ(lyrics.value.dump(), R"({"text":"[00:01]bonjour","source":"lrc"})");
    // Here the URIs go back as arguments. The answers come in the order asked, and the first
    // repeats the path text exactly as it was sent.
    auto read =
        call("music_read_files", {{"paths", {cafe_text, by_file[inside.string()]["path"]}}});
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.value.size(), 2u);
    EXPECT_EQ(read.value[0]["path"], cafe_text);
    EXPECT_EQ(read.value[1]["title"], "Inside");
    // /etc/passwd is there on an ordinary Linux system and still gives false, so it takes more
    // than an existing file to get true. The %E9 in the second path checks that a missing file
    // with an undecodable name is a plain false too.
    auto exist =
        call("music_paths_exist",
             {{"paths", {cafe_text, "file:///does/not/exist%E9.mp3", "file:///etc/passwd"}}});
    EXPECT_EQ(exist.value.dump(), "[true,false,false]");

    // A restart reads the same paths from index.json, and a rescan finds every song unchanged.
    start();
    auto library = call("music_library");
    ASSERT_TRUE(library.ok) << library.error;
    EXPECT_EQ(library.value["songs"], songs);
    auto again = call("music_scan", {{"folders", {uri::path_text(lib.native())}}});
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.value["songs"], songs);
}

TEST_F(Commands, ReadFilesSkipsWhatIsNotAFileAndStopsAt5000Paths) {
    fs::path a = song(dir / "a" / "x.mp3", {latin1_frame("TIT2", "X")});
    write_text(dir / "a" / "x.lrc", "words");
    auto empty = call("music_read_files", {{"paths", lib::Json::array()}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), "[]");

    // The missing file and the directory drop out without an error, while the path given twice
    // gives two equal songs: duplicates are kept.
    auto mixed = call(
        "music_read_files",
        {{"paths", {a.string(), (dir / "missing.mp3").string(), dir.path().string(), a.string()}}});
    ASSERT_TRUE(mixed.ok);
    ASSERT_EQ(mixed.value.size(), 2u);
    EXPECT_EQ(mixed.value[0], mixed.value[1]);
    EXPECT_EQ(mixed.value[0]["title"], "X");
    EXPECT_EQ(mixed.value[0]["lyrics"], true);

    // A list's entry that is no audio file is no song: a private file, a text named like one.
    write_text(dir / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    // This copy has audio content but no extension, and is still read as a song. Together with the
    // passwd text it shows that the content decides and not the name.
    fs::copy_file(a, dir / "a" / "no-extension");
    auto listed =
        call("music_read_files",
             {{"paths", {(dir / "passwd").string(), (dir / "a" / "no-extension").string()}}});
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["title"], "X");

    // The cap counts paths and not songs. Of 6000 paths the first 5000 are looked at: 100
    // directories, which are skipped, and 4900 songs. Counting only the songs found would give
    // 5000.
    std::vector<std::string> many(100, dir.path().string());
    many.resize(6000, a.string());
    auto capped = call("music_read_files", {{"paths", many}});
    ASSERT_TRUE(capped.ok);
    EXPECT_EQ(capped.value.size(), 4900u);
}

TEST_F(Commands, ReadFilesReadsPastAnEmptyId3v2Frame) {
    fs::path a = dir / "e" / "File Name.mp3";
    // The TENC frame has a size of 0. A reader that took an empty frame for the end of the tag
    // would lose the title and artist behind it.
    wrap(*shared_ / "plain.mp3", a,
         id3v2({frame("TENC", ""), latin1_frame("TIT2", "Title"), latin1_frame("TPE1", "Artist")}));
    auto read = call("music_read_files", {{"paths", {a.string()}}});
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.value.size(), 1u);
    EXPECT_EQ(read.value[0]["title"], "Title");
    EXPECT_EQ(read.value[0]["artist"], "Artist");
}

TEST_F(Commands, ReadFilesRegistersCoverKeys) {
    fs::path a = song(dir / "c" / "y.mp3", {picture_frame(3, "pic")});
    auto read = call("music_read_files", {{"paths", {a.string()}}});
    ASSERT_TRUE(read.ok);
    // Reading loose files also records which file holds a cover, so the picture can be found later
    // by its key even though no scan has taken place.
    EXPECT_EQ(app->state<music::MusicState>()->art_source(music::picture_key("pic")), a.string());
}

TEST_F(Commands, LyricsDecodingAndFallBackToTags) {
    fs::path audio = song(dir / "l" / "Song.mp3", {lyrics_frame("  from the tag  ")});
    fs::path lrc = dir / "l" / "Song.lrc";
    // The lengths are given because the text holds zero bytes, at which a plain C string would
    // end. Each string is a two-byte mark and two two-byte characters, six bytes in all.
    std::string utf16le = std::string("\xFF\xFE", 2) + std::string("h\0i\0", 4);
    std::string utf16be = std::string("\xFE\xFF", 2) + std::string("\0h\0i", 4);
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
        std::string source;
    };
    // A mark settles the encoding, and a bad byte after the UTF-8 mark becomes U+FFFD. Without a
    // mark, valid UTF-8 is kept as it is, even with zero bytes in it, and the invalid bytes here
    // are read as EUC-KR. Sidecar text keeps its line breaks, while the tag's text loses its outer
    // spaces. A sidecar of white space alone counts as none. One literal is split before its "a",
    // which would otherwise be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"UTF-16 LE", utf16le, "hi", "lrc"},
        {"UTF-16 BE", utf16be, "hi", "lrc"},
        {"UTF-8 with mark", "\xEF\xBB\xBF\n안녕\n", "\n안녕\n", "lrc"},
        {"mark and broken UTF-8",
         "\xEF\xBB\xBF"
         "a\xFF",
         "a\xEF\xBF\xBD", "lrc"},
        {"EUC-KR", "\xBE\xC8\xB3\xE7", "안녕", "lrc"},
        {"ASCII UTF-16 without a mark", std::string("h\0i\0", 4), std::string("h\0i\0", 4), "lrc"},
        {"blank", "\n \r\n\t", "from the tag", "tag"},
    };
    for (const Case& c : cases) {
        // The same sidecar is rewritten for each case, so each call has to read the file again.
        write_text(lrc, c.bytes);
        auto answer = call("music_lyrics", {{"path", audio.string()}});
        ASSERT_TRUE(answer.ok) << c.name;
        EXPECT_EQ(answer.value["text"], c.text) << c.name;
        EXPECT_EQ(answer.value["source"], c.source) << c.name;
    }
    // A sidecar over the cap counts as unreadable: the tags answer.
    write_text(lrc, std::string(music::kSidecarLimit + 1, 'a'));
    EXPECT_EQ(call("music_lyrics", {{"path", audio.string()}}).value["source"], "tag");
    // A sidecar whose case differs from the audio file's is still found.
    fs::remove(lrc);
    write_text(dir / "l" / "SONG.lrc", "upper");
    EXPECT_EQ(call("music_lyrics", {{"path", audio.string()}}).value["text"], "upper");
}

TEST_F(Commands, LyricsNullWithoutAnyAndForFilesWithoutExtension) {
    fs::path bare = song(dir / "n" / "track");
    auto none = call("music_lyrics", {{"path", bare.string()}});
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.value.is_null());
    // For a song without an extension the sidecar's name is the whole file name with .lrc added.
    write_text(dir / "n" / "track.lrc", "paired");
    EXPECT_EQ(call("music_lyrics", {{"path", bare.string()}}).value["text"], "paired");
    EXPECT_TRUE(call("music_lyrics", {{"path", "/does/not/exist.mp3"}}).value.is_null());
}

// A FIFO named like a sidecar is passed over at once: opening it would wait for a writer.
TEST_F(Commands, AFifoSidecarIsNotAFile) {
    fs::path audio = song(dir / "f" / "Song.mp3", {lyrics_frame("from the tag")});
    // Song.lrc matches the song's name exactly, SONG.LRC only when case is ignored, so both kinds
    // of match meet a FIFO.
    for (const char* name : {"Song.lrc", "SONG.LRC"}) {
        fs::path fifo = dir / "f" / name;
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << name;
        EXPECT_FALSE(music::find_sidecar(audio)) << name;
        std::promise<Ordered> answered;
        auto lyrics = answered.get_future();
        // The read runs on its own thread so that a blocked open shows up as a timeout and doesn't
        // hang the whole test run.
        std::thread reader([&] { answered.set_value(music::read_lyrics(audio.string())); });
        const bool in_time = lyrics.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!in_time) // a writer end releases the blocked open, so the thread can be joined
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
        // The join comes before the assertion because a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the process.
        reader.join();
        ASSERT_TRUE(in_time) << name << ": the lyrics read waited on the FIFO";
        EXPECT_EQ(lyrics.get().dump(), R"({"text":"from the tag","source":"tag"})") << name;
        fs::remove(fifo);
    }
    // Nor does a FIFO beside a song without lyrics give it any.
    fs::path plain = song(dir / "f" / "Plain.mp3");
    ASSERT_EQ(::mkfifo((dir / "f" / "plain.lrc").c_str(), 0600), 0);
    auto read = call("music_read_files", {{"paths", {plain.string()}}});
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value[0]["lyrics"], false);
}

// A lyrics file that is a link out of the song's folder (planted in a shared or unpacked
// folder) is not read: the private file it names never reaches the page. A link that stays
// in the folder, or goes below it, still works, also through a linked folder.
TEST_F(Commands, ALinkedLyricsFileOutsideTheFolderIsNotRead) {
    fs::path secret = dir / "private" / "notes.txt";
    write_text(secret, "private text");
    // The owner can read the file, so it is not the file's permissions that keep its text out of
    // the answer.
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    write_text(dir / "s" / "words" / "inner.txt", "inner lyrics");
    write_text(dir / "s" / "beside.txt", "beside lyrics");
    fs::create_directory_symlink(dir / "s", dir / "linked");
    struct Case {
        const char* name;
        fs::path target; // what Song.lrc links to
        fs::path folder; // where the song is opened from
        std::string text;
    };
    // A relative target is resolved from the directory that holds the link, so
    // "../private/notes.txt" leaves dir/s and "beside.txt" stays in it. The last case opens the
    // song through dir/linked: the link's real target is then under dir/s, and a comparison with
    // the unresolved folder path would wrongly refuse it.
    const std::vector<Case> cases = {
        {"out of the folder", secret, dir / "s", "from the tag"},
        {"out, relative", "../private/notes.txt", dir / "s", "from the tag"},
        {"in the folder", "beside.txt", dir / "s", "beside lyrics"},
        {"below the folder", dir / "s" / "words" / "inner.txt", dir / "s", "inner lyrics"},
        {"in the folder, through a linked folder", "beside.txt", dir / "linked", "beside lyrics"},
    };
    fs::path audio = song(dir / "s" / "Song.mp3", {lyrics_frame("from the tag")});
    for (const Case& c : cases) {
        // This removes the link itself and not its target, and does nothing in the first round.
        // create_symlink fails if the name is still taken.
        fs::remove(dir / "s" / "Song.lrc");
        fs::create_symlink(c.target, dir / "s" / "Song.lrc");
        auto answer = call("music_lyrics", {{"path", (c.folder / "Song.mp3").string()}});
        ASSERT_TRUE(answer.ok) << c.name;
        EXPECT_EQ(answer.value["text"], c.text) << c.name;
    }
    // Nor does a song with only such a link count as having lyrics.
    fs::path plain = song(dir / "s" / "Plain.mp3");
    fs::create_symlink(secret, dir / "s" / "plain.lrc");
    auto read = call("music_read_files", {{"paths", {plain.string()}}});
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.value[0]["lyrics"], false);
}

TEST_F(Commands, ArgumentsAreCheckedByTheDispatcher) {
    auto bad = call("music_scan", {{"folders", "not a list"}});
    EXPECT_FALSE(bad.ok);
    // The whole message is pinned: it names the argument, the command, the value received and the
    // type expected.
    EXPECT_EQ(bad.error,
              "invalid args `folders` for command `music_scan`: invalid type: string \"not a "
              "list\", expected a sequence");
}

TEST(DefaultFolder, XdgMusicThenHomeMusicThenNull) {
    TempDir dir;
    fs::create_directories(dir / "home" / "Music");
    fs::create_directories(dir / "xdg-music");
    std::string home = (dir / "home").string();
    using storage::Need;
    // An existing XDG folder wins; if it is gone, Music under the home directory is next, and if
    // neither exists there is no folder. Need::Named, checked last, gives the XDG folder even
    // though it doesn't exist.
    EXPECT_EQ(storage::music_folder((dir / "xdg-music").c_str(), home.c_str(), Need::Existing),
              dir / "xdg-music");
    EXPECT_EQ(storage::music_folder((dir / "gone").c_str(), home.c_str(), Need::Existing),
              dir / "home" / "Music");
    EXPECT_FALSE(storage::music_folder((dir / "gone").c_str(), "/nowhere", Need::Existing));
    EXPECT_FALSE(storage::music_folder(nullptr, nullptr, Need::Existing));
    EXPECT_EQ(storage::music_folder((dir / "gone").c_str(), "/nowhere", Need::Named), dir / "gone");

    // The real lookup through a user-dirs.dirs file.
    write_text(dir / "config" / "user-dirs.dirs",
               "XDG_MUSIC_DIR=\"" + (dir / "xdg-music").string() + "\"\n");
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    // GLib keeps the special directories in memory once it has read them, so without this call an
    // earlier result could hide the file just written.
    g_reload_user_special_dirs_cache();
    EXPECT_EQ(music::default_folder(), (dir / "xdg-music").string());
    fs::remove(dir / "xdg-music");
    // The cache isn't reloaded here, so the XDG setting still names the removed folder. The home
    // folder is chosen because existence is tested on each call.
    EXPECT_EQ(music::default_folder(), (dir / "home" / "Music").string());

    // This app gets no music state: the command answers from the environment alone.
    shell::FakeApp app;
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(music::kCommands);
    dispatcher.bind(playlists::kCommands);
    auto answer = testcall::call<Ordered>(dispatcher, "music_default_folder");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, (dir / "home" / "Music").string());
    fs::remove(dir / "home" / "Music");
    // With both folders gone the command gives null and not a path that can't be opened.
    EXPECT_TRUE(testcall::call<Ordered>(dispatcher, "music_default_folder").value.is_null());
}

} // namespace
