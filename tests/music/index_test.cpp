/*
 * Checks the song index as text and as a file: a strict reader is given nearly valid documents,
 * the writer is compared byte for byte, and MusicState loads index.json from a temporary folder.
 * The reader and writer tests stay in memory. The load tests first write the file and often set
 * its modification time, which serves as the scan time, and then ask a new state for the library.
 * A state reads its file once and keeps the result, so the file has to be in place before the
 * first load. Warnings are checked through a log file in the same folder.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "music/music.hpp"
#include "tests/music/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_music;

// One complete, valid song in object form. The refusal cases change a single detail of it, so a
// refusal has only one possible cause.
const std::string kSong =
    R"({"path":"/m/a.mp3","title":"A","artist":"","album":"","albumArtist":"","track":3,"disc":0,)"
    R"("year":2019,"genre":"","duration":215.0,"size":10,"modified":5,"added":7,"art":null,"lyrics":false})";

std::string with(const std::string& from, const std::string& to) {
    std::string s = kSong;
    auto at = s.find(from);
    // A pattern that isn't in kSong is reported here, and replace() then throws std::out_of_range
    // for npos. A mistyped case therefore can't pass by testing the unchanged song.
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
}

// The text is put in unchecked, so a broken song stays broken, and an empty string gives a valid
// index without songs.
std::string doc(const std::string& songs) {
    return R"({"version":1,"songs":[)" + songs + "]}";
}

// The array form has no keys: its 15 values follow the order of the members in kSong. The only
// thing wrong here is the quoted duration; the "15 values" case below has the number 215 and is
// accepted.
const std::string kArray = R"(["/m/a.mp3","A","","","",3,0,2019,"","215",10,5,7,null,false])";

TEST(IndexReader, AcceptsAndRefusesAsTheFormatSays) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Unknown members are skipped and a missing art key is allowed, but a missing lyrics key is
    // not. The version has to be present, though 2 is accepted as well as 1. Whole-number fields
    // refuse 3.0, and 4294967296 is one more than 32 bits can hold. One bad song refuses the whole
    // index, so a damaged file never loads in part.
    const std::vector<Case> cases = {
        {"object form", doc(kSong), true},
        {"surrounding white space", " \t\r\n" + doc(kSong) + "\n", true},
        {"byte-order mark", "\xEF\xBB\xBF" + doc(kSong), false},
        {"trailing byte", doc(kSong) + "x", false},
        {"empty file", "", false},
        {"duplicate key", doc(with(R"("disc":0,)", R"("disc":0,"disc":1,)")), false},
        {"duplicate after null", doc(with(R"("art":null,)", R"("art":null,"art":"ab",)")), false},
        {"year null", doc(with(R"("year":2019)", R"("year":null)")), false},
        {"track 3.0", doc(with(R"("track":3)", R"("track":3.0)")), false},
        {"size -1", doc(with(R"("size":10)", R"("size":-1)")), false},
        {"track above u32", doc(with(R"("track":3)", R"("track":4294967296)")), false},
        {"no art key", doc(with(R"("art":null,)", "")), true},
        {"no lyrics key", doc(with(R"(,"lyrics":false)", "")), false},
        {"extra keys", doc(with(R"("lyrics":false)", R"("lyrics":false,"rating":[1,{}])")), true},
        {"version 2 and extra members", R"({"version":2,"songs":[],"more":{"x":1}})", true},
        {"version missing", R"({"songs":[]})", false},
        {"index as array", R"([1,[]])", true},
        {"index array of three", R"([1,[],3])", false},
        {"15 values", doc(R"(["/m/a.mp3","A","","","",3,0,2019,"",215,10,5,7,null,false])"), true},
        {"14 values", doc(R"(["/m/a.mp3","A","","","",3,0,2019,"",215,10,5,7,null])"), false},
        {"16 values", doc(R"(["/m/a.mp3","A","","","",3,0,2019,"",215,10,5,7,null,false,1])"),
         false},
        {"duration as text", doc(kArray), false},
        {"one bad song among good ones", doc(kSong + "," + with("\"A\"", "1")), false},
    };
    for (const Case& c : cases) {
        auto read = music::read_index(c.text);
        EXPECT_EQ(read.has_value(), c.valid) << c.name << ": " << (read ? "" : read.error());
    }
}

TEST(IndexReader, ReadsValuesIncludingWholeDurationsAndMissingArt) {
    // One list may mix both forms. In the array, "x", "y" and "z" are artist, album and album
    // artist, followed by track 1, disc 2 and year 3. The first song's duration is written as 215,
    // without a fraction, and must still be read as a floating-point value.
    auto read = music::read_index(
        doc(with(R"("duration":215.0)", R"("duration":215)") + "," +
            R"(["/m/b.mp3","B","x","y","z",1,2,3,"g",1.5,4,5,6,"00ff00ff00ff00ff",true])"));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->songs.size(), 2u);
    EXPECT_EQ(read->songs[0].duration, 215.0);
    EXPECT_EQ(read->songs[0].track, 3u);
    EXPECT_FALSE(read->songs[0].art);
    EXPECT_EQ(read->songs[1].art, "00ff00ff00ff00ff");
    EXPECT_TRUE(read->songs[1].lyrics);
    EXPECT_EQ(read->songs[1].albumArtist, "z");
}

TEST(SongWriter, WritesEveryKeyCompactlyInOrder) {
    std::string out;
    music::write_song({}, out);
    EXPECT_EQ(out, "[]");

    music::Song song;
    song.path = "/m/\"q\"\\\n\x01.mp3";
    song.title = "안녕 Café";
    song.track = 3;
    song.year = 2019;
    song.duration = 215;
    // The largest unsigned 64-bit value: passed through a double it would lose its last digits.
    // The -1 for added checks in the same way that times are signed.
    song.size = 18446744073709551615ULL;
    song.modified = 5;
    song.added = -1;
    music::Song second = song;
    second.duration = 0.1;
    second.art = "e71fa21a0541574b";
    second.lyrics = true;
    // A byte that isn't UTF-8 is written as U+FFFD, so the output is always valid JSON text. The
    // original path can't be restored from it, which is why it is replaced before the round trip
    // below.
    second.path = "bad \xFF utf-8";
    out.clear();
    music::write_song({song, second}, out);
    EXPECT_EQ(
        out, R"([{"path":"/m/\"q\"\\\n\u0001.mp3","title":"안녕 Café","artist":"","album":"",)"
             R"("albumArtist":"","track":3,"disc":0,"year":2019,"genre":"","duration":215.0,)"
             R"("size":18446744073709551615,"modified":5,"added":-1,"art":null,"lyrics":false},)"
             R"({"path":"bad � utf-8","title":"안녕 Café","artist":"","album":"","albumArtist":"",)"
             R"("track":3,"disc":0,"year":2019,"genre":"","duration":0.1,)"
             R"("size":18446744073709551615,"modified":5,"added":-1,"art":"e71fa21a0541574b",)"
             R"("lyrics":true}])");

    // Characters to escape before, across and after eight-byte boundaries.
    second.artist = "0123456789\"abcdefgh\\ijklmnop\x1fqrstuvwxyz 노래 ok\"";
    // Counted from the start of the artist, the quote is byte 10, the backslash byte 19 and 0x1f
    // byte 28, so each falls in a different block of eight. The last quote is the final byte of
    // the text.
    out.clear();
    music::write_song({second}, out);
    EXPECT_NE(out.find(R"("artist":"0123456789\"abcdefgh\\ijklmnop\u001fqrstuvwxyz 노래 ok\"",)"),
              std::string::npos)
        << out;

    // What the writer writes, the reader reads back unchanged (the replaced path aside).
    second.path = "/m/b.mp3";
    auto back = music::read_index(music::index_text({song, second}));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->songs, (std::vector<music::Song>{song, second}));
}

// The logger is shared by the whole process, so each test points it at a file of its own and
// resets it afterwards. The reset comes in TearDown, before the directory with the log file is
// removed.
class IndexLoad : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(qlog::configure({dir / "quen.log", false})); }
    void TearDown() override { qlog::reset(); }
    fs::path music() const { return dir / "music"; }
    fs::path index() const { return music() / "index.json"; }
    std::string log() {
        // Lines the logger still holds would be missing from the file without this, and a check
        // for an empty log would prove nothing.
        qlog::flush();
        return read_text(dir / "quen.log");
    }
    // Returns the time in the milliseconds that scannedAt uses: 1'700'000'000 s gives
    // 1'700'000'000'250. The 250 ms would be lost if the code kept only whole seconds.
    std::int64_t set_mtime(std::int64_t seconds) {
        struct timespec times[2] = {{seconds, 250'000'000}, {seconds, 250'000'000}};
        EXPECT_EQ(::utimensat(AT_FDCWD, index().c_str(), times, 0), 0);
        return seconds * 1000 + 250;
    }
    TempDir dir;
};

TEST_F(IndexLoad, NoIndexGivesAnEmptyLibraryWithoutAWord) {
    music::MusicState state(music());
    auto snapshot = state.load_index();
    EXPECT_TRUE(snapshot.songs.empty());
    EXPECT_TRUE(snapshot.folders.empty());
    EXPECT_EQ(snapshot.scannedAt, 0);
    // A missing index is the normal first run: nothing needs protecting, so it may be written, and
    // nothing is logged.
    EXPECT_TRUE(state.index_writable());
    EXPECT_EQ(log(), "");
}

TEST_F(IndexLoad, AValidIndexGivesItsSongsAndItsWriteTime) {
    write_text(index(), doc(with(R"("art":null)", R"("art":"1111111111111111")")));
    // The time is set after the write, because writing the file would change it again.
    auto when = set_mtime(1'700'000'000);
    music::MusicState state(music());
    auto snapshot = state.load_index();
    ASSERT_EQ(snapshot.songs.size(), 1u);
    EXPECT_EQ(snapshot.scannedAt, when);
    // Loading also registers the covers, so a picture can be found by its key without a new scan.
    EXPECT_EQ(state.art_source("1111111111111111"), "/m/a.mp3");
    // Loaded once: later changes of the file are not read again in this run.
    write_text(index(), doc(""));
    EXPECT_EQ(state.load_index().songs.size(), 1u);
}

TEST_F(IndexLoad, ACorruptIndexIsWarnedCopiedAndKeptOnDisk) {
    // Three kinds of damage: an empty file, a byte-order mark before a valid document, and a song
    // with a null year.
    for (std::string bad :
         {std::string(), "\xEF\xBB\xBF" + doc(""), doc(with(R"("year":2019)", R"("year":null)"))}) {
        write_text(index(), bad);
        auto when = set_mtime(1'600'000'000);
        music::MusicState state(music());
        auto snapshot = state.load_index();
        EXPECT_TRUE(snapshot.songs.empty());
        // The file's time is still reported although none of its songs could be used.
        EXPECT_EQ(snapshot.scannedAt, when);
        // The .bak name is the same in each round, so the copy has to replace the one before it.
        EXPECT_EQ(read_text(index().string() + ".bak"), bad);
        EXPECT_EQ(read_text(index()), bad);
        EXPECT_NE(log().find("[store][WARN] " + index().string() + " is corrupt ("),
                  std::string::npos);
        EXPECT_NE(log().find("); keeping a .bak and using defaults"), std::string::npos);
        // The damaged text is kept in the copy, so writing a new index loses nothing.
        EXPECT_TRUE(state.index_writable());
    }
}

TEST_F(IndexLoad, AnUnreadableIndexIsWarnedAndMarkedNotToBeWritten) {
    write_text(index(), doc(kSong));
    // The read error is injected: taking away the file's permissions would not stop a test that
    // runs as root.
    music::MusicState state(music(), [](const fs::path&) -> std::expected<std::string, int> {
        return std::unexpected(EACCES);
    });
    EXPECT_TRUE(state.load_index().songs.empty());
    // A file that can't be read may still hold a good library, so it must not be overwritten.
    // There is no .bak either, as no bytes were read to copy.
    EXPECT_FALSE(state.index_writable());
    EXPECT_NE(log().find("can't be read (Permission denied"), std::string::npos);
    EXPECT_FALSE(fs::exists(index().string() + ".bak"));
}

// A library past the other documents' 64 MiB cap is still there after a restart, with the
// dates the songs were added.
TEST_F(IndexLoad, AThreeHundredThousandSongIndexLoadsAfterARestart) {
    // To pass 64 MiB, 300'000 songs need about 224 bytes each, which the long names and paths
    // provide. The divisions make 600 artists and 25'000 albums of 12 tracks.
    constexpr std::size_t kSongs = 300'000;
    std::vector<music::Song> songs(kSongs);
    for (std::size_t i = 0; i < kSongs; ++i) {
        auto& s = songs[i];
        const std::string n = std::to_string(i);
        s.artist = "Artist of the library " + std::to_string(i / 500);
        s.album = "An album with a longer name " + std::to_string(i / 12);
        s.albumArtist = s.artist;
        s.title = "Song number " + n + " of the big library";
        s.path = "/home/listener/Music/" + s.artist + "/" + s.album + "/" + s.title + ".flac";
        s.genre = "Rock";
        s.track = static_cast<std::uint32_t>(i % 12 + 1);
        s.year = 2001;
        s.duration = 215.5;
        s.size = 31'000'000 + i;
        s.modified = 1'700'000'000'000 + static_cast<std::int64_t>(i);
        s.added = 1'600'000'000'000 + static_cast<std::int64_t>(i);
        s.art = "e71fa21a0541574b";
    }
    write_text(index(), music::index_text(songs));
    // Keeps the test meaningful: if the written form became shorter and fell under the cap, the
    // load would no longer prove anything.
    ASSERT_GT(fs::file_size(index()), store::kMaxDocumentBytes);
    music::MusicState state(music());
    auto library = state.library();
    ASSERT_EQ(library->songs.size(), kSongs) << log();
    // The last song shows that the end of the file wasn't cut off. Song 123'456 must keep its own
    // added time, 1'600'000'123'456, and not get the time of this load.
    EXPECT_EQ(library->songs.back(), songs.back());
    EXPECT_EQ(library->songs[123'456].added, songs[123'456].added);
    EXPECT_TRUE(state.index_writable());
    EXPECT_EQ(log(), "");
}

TEST_F(IndexLoad, ConcurrentFirstCallersReadTheFileOnce) {
    write_text(index(), doc(kSong));
    // Atomic because either thread may be the one that runs the reader.
    std::atomic<int> reads{0};
    music::MusicState state(music(), [&](const fs::path& p) {
        ++reads;
        // The pause keeps the first read going while the second caller arrives. Without a shared
        // lock or flag both would find nothing loaded, and the count would be 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return store::read_file(p);
    });
    // The async policy forces real threads. The default one may put off the work until get(),
    // which would run the two loads one after the other.
    auto a = std::async(std::launch::async, [&] { return state.load_index(); });
    auto b = std::async(std::launch::async, [&] { return state.load_index(); });
    EXPECT_EQ(a.get().songs, b.get().songs);
    EXPECT_EQ(reads.load(), 1);
}

TEST(ArtSources, TheFirstRegisteredPathKeepsItsKey) {
    music::MusicState state("/nowhere");
    music::Song a, b;
    a.path = "/m/a.mp3";
    a.art = "k";
    b.path = "/m/b.mp3";
    b.art = "k";
    // Both songs carry the same cover key. Within one call the first song wins, and the second
    // call, with b alone, must not replace it.
    state.remember_art_sources({a, b});
    state.remember_art_sources({b});
    EXPECT_EQ(state.art_source("k"), "/m/a.mp3");
    // An unknown key gives no path, not an empty one.
    EXPECT_FALSE(state.art_source("other"));
}

} // namespace
