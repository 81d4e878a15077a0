/*
 * Checks how music files on disk become song records: tag texts, numbers, genre, cover key, lyrics
 * flag and length. A file test builds its input from hand-made bytes or by running ffmpeg, passes
 * it through read(), which stats it and calls read_track, and compares the resulting fields; the
 * text and path helpers are checked directly against tables. The TrackFiles tests share one plain
 * MP3 and one PNG, made once for the suite, so they must only read those two and write into their
 * own temporary folder. ffmpeg has to be on the command path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "music/cached_file.hpp"
#include "music/tags.hpp"
#include "music/track.hpp"
#include "tests/music/fixture.hpp"
#include "tests/support/deep.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_music;

// "안녕" in EUC-KR, as a Latin-1 tag holds it.
const std::string kKoreanBytes = "\xBE\xC8\xB3\xE7";

// Builds the entry a folder scan would hand over, with the time in milliseconds cut to whole
// seconds. It uses EXPECT because the ASSERT macros return void and cannot stand in a function
// that returns a value.
music::ScanEntry entry_of(const fs::path& path, bool has_lrc = false) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {path, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1000LL, has_lrc};
}

// Each call starts with an empty cover cache, so nothing learned about a folder in one read can
// reach the next. The fixed 42 comes back as the song's added value, which the first TrackFiles
// test checks.
music::Song read(const fs::path& path, bool has_lrc = false) {
    music::FolderCoverCache covers;
    return music::read_track(entry_of(path, has_lrc), covers, 42);
}

TEST(CoverKeys, MatchTheirReferenceValues) {
    EXPECT_EQ(music::picture_key("abc"), "e71fa21a0541574b");
    EXPECT_EQ(music::cover_cache_key("D:\\Music\\Album\\Cover.jpg", 0), "1cfcf46104af4d25");
    // The path is lower-cased with the full Unicode mapping before hashing.
    EXPECT_EQ(music::cover_cache_key("/M/ÄLBUM/C.JPG", -5),
              music::cover_cache_key("/m/älbum/c.jpg", -5));
    // The modification time is part of the key, so a replaced image at the same path gets a new
    // one.
    EXPECT_NE(music::cover_cache_key("/m/c.jpg", 1), music::cover_cache_key("/m/c.jpg", 2));
    // Large pictures are sampled: a byte off the sample grid does not change the key.
    std::string big(65536 * 3, 'x');
    // The string is 196,608 bytes, three times 65,536. Byte 1 leaves the key alone and byte 3
    // changes it, which fits a sample taken every third byte.
    std::string changed = big;
    changed[1] = 'y';
    EXPECT_EQ(music::picture_key(big), music::picture_key(changed));
    changed[3] = 'y';
    EXPECT_NE(music::picture_key(big), music::picture_key(changed));
}

TEST(FixTagText, RepairsKoreanReadAsLatin1AndLeavesTheRest) {
    // Turns each byte into the UTF-8 form of the code point with the same number, which is what a
    // tag reader yields for a Latin-1 field. For 0xBE, the top two bits give 0xC0 | 2 = 0xC2 and
    // the low six give 0x80 | 0x3E = 0xBE, so one byte becomes the pair C2 BE.
    auto latin1 = [](const std::string& bytes) {
        std::string out;
        for (unsigned char b : bytes) {
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else {
                out.push_back(static_cast<char>(0xC0 | (b >> 6)));
                out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            }
        }
        return out;
    };
    struct Case {
        std::string in, out;
    };
    // Strings with a NUL in them are built with an explicit length, since the constructor from a
    // bare literal would stop at the NUL. The rows show that NULs, tabs and Unicode spaces are
    // trimmed at the ends, while the space inside "안녕 A" stays.
    const std::vector<Case> cases = {
        {latin1(kKoreanBytes), "안녕"},
        {"  " + latin1(kKoreanBytes + " A") + "\t", "안녕 A"},
        {latin1(std::string("\0", 1) + kKoreanBytes + std::string("\0", 1)), "안녕"},
        {"Café", "Café"},                         // not EUC-KR
        {latin1("\xA1\xA2"), latin1("\xA1\xA2")}, // EUC-KR, but no Hangul in it
        {"  plain  ", "plain"},
        {"\u3000안녕\u00A0", "안녕"}, // already Unicode: only trimmed
        {"   ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(music::fix_tag_text(c.in), c.out) << c.in;
}

TEST(FileStem, FollowsTheDotRules) {
    // Only the last dot splits the name, and a dot that leads the name starts no extension, so
    // ".mp3" stays whole while "a.b.flac" loses just ".flac".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"song.mp3", "song"}, {"a.b.flac", "a.b"}, {".mp3", ".mp3"},
        {"..", ".."},         {"track", "track"},  {"", ""},
    };
    for (const auto& [name, stem] : cases)
        EXPECT_EQ(music::file_stem(name), stem) << name;
    // The sidecar takes the stem and adds ".lrc", so a name without an extension gains one, and
    // ".hidden" keeps its full name because its leading dot is not an extension.
    EXPECT_EQ(music::sidecar_path("/m/Song.mp3"), fs::path("/m/Song.lrc"));
    EXPECT_EQ(music::sidecar_path("/m/track"), fs::path("/m/track.lrc"));
    EXPECT_EQ(music::sidecar_path("/m/.hidden"), fs::path("/m/.hidden.lrc"));
}

TEST(FolderCover, RanksNamesAndKeepsTheFirstOfEqualRank) {
    TempDir dir;
    auto make = [&](const std::string& folder, std::vector<std::string> names) {
        for (const auto& n : names)
            write_text(dir / folder / n, "x");
        return dir / folder;
    };
    // Gives a missing result a printable name, so that a failed comparison shows "(none)" or the
    // file name instead of an unreadable optional.
    auto name_of = [](const std::optional<fs::path>& p) {
        return p ? p->filename().string() : std::string("(none)");
    };
    // The cover name beats the folder name although it is passed second, and the capitals in "JPG"
    // do not matter.
    EXPECT_EQ(name_of(music::find_folder_cover(make("a", {"folder.png", "Cover.JPG", "x.jpg"}))),
              "Cover.JPG");
    // Between two album art files the large one is chosen, again not the first one passed.
    EXPECT_EQ(name_of(music::find_folder_cover(
                  make("b", {"AlbumArtSmall.jpg", "AlbumArt_{ABC}_Large.jpg"}))),
              "AlbumArt_{ABC}_Large.jpg");
    // Each name fails for its own reason: a GIF is not an accepted kind, ".bak" is the real
    // extension of the second, and "x" is not a cover name.
    EXPECT_EQ(name_of(music::find_folder_cover(make("c", {"cover.gif", "cover.jpg.bak", "x.png"}))),
              "(none)");
    EXPECT_EQ(name_of(music::find_folder_cover(make("d", {"albumart_small.webp", "front.jpeg"}))),
              "front.jpeg");
    // A folder that does not exist yields no cover and does not throw.
    EXPECT_FALSE(music::find_folder_cover(dir / "missing"));
}

// Fixture for tests that read whole files. The source MP3 and the PNG are made once because
// encoding is slow next to the tests themselves; a new fixture object, and with it a new dir, is
// made for each test, so file names may repeat between tests.
class TrackFiles : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. The folder is held by a raw pointer so that
    // its lifetime ends in TearDownTestSuite, not at some point during static destruction.
    static void SetUpTestSuite() {
        shared_ = new TempDir;
        ASSERT_TRUE(plain_mp3(*shared_ / "plain.mp3"));
        ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i color=red:s=8x8 "
                               "-frames:v 1 '" +
                               (*shared_ / "cover.png").string() + "'")
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() { delete shared_; }
    static fs::path plain() { return *shared_ / "plain.mp3"; }
    static fs::path png() { return *shared_ / "cover.png"; }

    // An MP3 with the given ID3v2 frames (none: no ID3v2 tag) and ID3v1 tag.
    fs::path mp3(const std::string& name, const std::vector<std::string>& frames,
                 const std::string& v1 = "") {
        // Puts the tags around the bytes of the shared MP3, so the audio is the same in each file
        // and only the tags differ. An empty frame list passes an empty string, because an ID3v2
        // header without frames would still count as a tag.
        fs::path out = dir / name;
        wrap(plain(), out, frames.empty() ? "" : id3v2(frames), v1);
        return out;
    }
    TempDir dir;
    static TempDir* shared_;
};
TempDir* TrackFiles::shared_ = nullptr;

TEST_F(TrackFiles, Id3v2TextsNumbersAndTheKoreanRepair) {
    // One tag covers several rules at once. The Korean bytes in a Latin-1 frame are repaired while
    // "Caf\xE9" is left as Latin-1, an album artist of blanks reads as empty, "3/12" gives the
    // number before the slash, and "+2" is accepted with its sign.
    auto song = read(
        mp3("Song One.mp3", {latin1_frame("TIT2", kKoreanBytes), latin1_frame("TPE1", "Caf\xE9"),
                             utf16_frame("TALB", u"앨범"), latin1_frame("TPE2", "  "),
                             latin1_frame("TRCK", "3/12"), latin1_frame("TPOS", "+2"),
                             latin1_frame("TYER", "1987"), latin1_frame("TCON", "Rock")}));
    EXPECT_EQ(song.title, "안녕");
    EXPECT_EQ(song.artist, "Café");
    EXPECT_EQ(song.album, "앨범");
    EXPECT_EQ(song.albumArtist, "");
    EXPECT_EQ(song.track, 3u);
    EXPECT_EQ(song.disc, 2u);
    EXPECT_EQ(song.year, 1987u);
    EXPECT_EQ(song.genre, "Rock");
    // The tolerance leaves room for encoder padding, since an MP3 is made of whole frames and
    // rarely lasts exactly the requested time.
    EXPECT_NEAR(song.duration, 1.0, 0.1);
    EXPECT_EQ(song.added, 42);
    EXPECT_FALSE(song.art);
    EXPECT_FALSE(song.lyrics);
}

TEST_F(TrackFiles, NumericId3v2GenresReadAsTheirNames) {
    // "(17)Britrock" reaches us as the fields "17" and "Britrock": the first is the genre.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"13", "Pop"},    {"(13)", "Pop"}, {"(17)Britrock", "Rock"}, {"Rock", "Rock"},
        {"1984", "1984"}, {"(13", "(13"},  {"80s", "80s"},
    };
    int n = 0;
    for (const auto& [text, want] : cases) {
        auto song = read(mp3("g" + std::to_string(n++) + ".mp3", {latin1_frame("TCON", text)}));
        EXPECT_EQ(song.genre, want) << text;
    }
}

TEST_F(TrackFiles, EverySpellingOfTheAlbumArtistComment) {
    int n = 0;
    // Three spellings in two containers make six files. The key is quoted for the shell because
    // one of the spellings has a space in it.
    for (const char* key : {"ALBUMARTIST", "ALBUM ARTIST", "ALBUM_ARTIST"})
        for (const char* ext : {".flac", ".ogg"}) {
            fs::path out = dir / ("a" + std::to_string(n++) + ext);
            ASSERT_TRUE(ffmpeg(std::string("-metadata '") + key + "=Various' -c:a " +
                                   (std::string(ext) == ".flac" ? "flac" : "libvorbis"),
                               out));
            EXPECT_EQ(read(out).albumArtist, "Various") << key << ext;
        }
}

TEST_F(TrackFiles, TrackAndYearTexts) {
    struct Case {
        std::string track, year, date;
        std::uint32_t want_track, want_year;
    };
    // A track is the leading number with an optional plus sign, so "12/" gives 12, while "A1" and
    // "-1" give 0. 4294967296 is 2^32, one more than the 32-bit field can hold, and also gives 0.
    // A year needs four leading characters that form a number: "2019-05-01" gives 2019 and "+995"
    // gives 995, but "87" gives 0.
    const std::vector<Case> cases = {
        {"03", "2019-05-01", "", 3, 2019},
        {"+7", "", "1987-03", 7, 1987},
        {"A1", "87", "", 0, 0},
        {"-1", "", "2001", 0, 2001},
        {"4294967296", "", "", 0, 0},
        {"12/", "", "+995", 12, 995},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> frames = {latin1_frame("TRCK", c.track)};
        // An empty text in the table means that the frame is left out altogether, which is not the
        // same input as a frame with empty text.
        if (!c.year.empty())
            frames.push_back(latin1_frame("TYER", c.year));
        if (!c.date.empty())
            frames.push_back(latin1_frame("TDRL", c.date));
        auto song = read(mp3("t" + std::to_string(n++) + ".mp3", frames));
        EXPECT_EQ(song.track, c.want_track) << c.track;
        EXPECT_EQ(song.year, c.want_year) << c.year << " / " << c.date;
    }
}

TEST_F(TrackFiles, AYearItemOfZerosLeavesTheYearToTheDates) {
    fs::path flac = dir / "y.flac";
    // Both items are present in the file, and "0000" must not count as a found year, or the date
    // would never be looked at.
    ASSERT_TRUE(ffmpeg("-metadata year=0000 -metadata date=1987-03 -c:a flac", flac));
    EXPECT_EQ(read(flac).year, 1987u);
    fs::path odd = dir / "z.flac";
    // A two-digit year is passed over in the same way, so the result is 1990 and not 87.
    ASSERT_TRUE(ffmpeg("-metadata year=87 -metadata date=1990 -c:a flac", odd));
    EXPECT_EQ(read(odd).year, 1990u);
}

TEST_F(TrackFiles, TheChosenTagIsNeverMergedWithOthers) {
    // The ID3v2 tag holds only a title and the ID3v1 tag holds everything. The artist and the year
    // must stay empty, because filling them from the second tag could mix the details of two
    // different songs.
    auto both = read(mp3("both.mp3", {latin1_frame("TIT2", "From v2")},
                         id3v1("From v1", "v1 artist", "v1 album", "1999", 5)));
    EXPECT_EQ(both.title, "From v2");
    EXPECT_EQ(both.artist, "");
    EXPECT_EQ(both.year, 0u);
    // The same ID3v1 tag on its own supplies all its fields, which shows that the blanks above
    // come from the choice of tag and not from an unreadable ID3v1 tag.
    auto only_v1 = read(mp3("v1.mp3", {}, id3v1("From v1", "v1 artist", "v1 album", "1999", 5)));
    EXPECT_EQ(only_v1.title, "From v1");
    EXPECT_EQ(only_v1.artist, "v1 artist");
    EXPECT_EQ(only_v1.album, "v1 album");
    EXPECT_EQ(only_v1.year, 1999u);
    EXPECT_EQ(only_v1.track, 5u);
    auto none = read(mp3("No Tags.mp3", {}));
    EXPECT_EQ(none.title, "No Tags");
    EXPECT_EQ(none.artist, "");
    EXPECT_NEAR(none.duration, 1.0, 0.1);
    // A title of nothing but blanks counts as missing, so the file stem takes its place.
    auto blank = read(mp3("blank.mp3", {latin1_frame("TIT2", " \t ")}));
    EXPECT_EQ(blank.title, "blank");
}

TEST_F(TrackFiles, LyricsFlagFromTagsOrSidecar) {
    // Lyrics that are only white space do not set the flag.
    EXPECT_FALSE(read(mp3("w.mp3", {lyrics_frame("  \n ")})).lyrics);
    EXPECT_TRUE(read(mp3("l.mp3", {lyrics_frame("la la")})).lyrics);
    // No .lrc file exists here: read_track goes by the flag in the scan entry, so whoever builds
    // the entry is responsible for it.
    EXPECT_TRUE(read(mp3("s.mp3", {}), true).lyrics);
}

TEST(Sidecars, OneRequestListsEachFolderOnce) {
    TempDir dir;
    fs::create_directories(dir / "album");
    write_text(dir / "album" / "One.LRC", "[00:01.00]one");
    write_text(dir / "album" / "two.lrc", "[00:01.00]two");
    // One finder stands for one request and remembers the folders it has listed. The match ignores
    // case, so "one.mp3" finds "One.LRC".
    music::SidecarFinder finder;
    EXPECT_EQ(finder.find(dir / "album" / "one.mp3"), dir / "album" / "One.LRC");
    EXPECT_EQ(finder.find(dir / "album" / "two.mp3"), dir / "album" / "two.lrc") << "exact name";
    // Made after the folder was listed: this request does not list it again, a new one does.
    write_text(dir / "album" / "Three.LRC", "[00:01.00]three");
    EXPECT_EQ(finder.find(dir / "album" / "three.mp3"), std::nullopt);
    // The free function sees the new file because it shares nothing with the finder above. The
    // name differs from "three.lrc" in case, so trying that one exact path on a case-sensitive
    // file system would miss it.
    EXPECT_EQ(music::find_sidecar(dir / "album" / "three.mp3"), dir / "album" / "Three.LRC");
    EXPECT_EQ(music::SidecarFinder().find(dir / "album" / "three.mp3"),
              dir / "album" / "Three.LRC");
    EXPECT_EQ(finder.find(dir / "gone" / "x.mp3"), std::nullopt);
}

TEST_F(TrackFiles, PicturesFrontCoverFirstEmptyOnesIgnored) {
    // Picture type 3 is the front cover and 4 the back cover. The first front picture has no bytes
    // and is skipped, and the second one still wins over the back cover that stands before it.
    auto song = read(mp3("p.mp3", {picture_frame(3, ""), picture_frame(4, "back-bytes"),
                                   picture_frame(3, "front-bytes")}));
    EXPECT_EQ(song.art, music::picture_key("front-bytes"));
    // Without a front cover, another picture is better than none.
    auto other = read(mp3("q.mp3", {picture_frame(4, "back-bytes")}));
    EXPECT_EQ(other.art, music::picture_key("back-bytes"));
    // Identical pictures in two files share one key.
    EXPECT_EQ(read(mp3("r.mp3", {picture_frame(3, "front-bytes")})).art, song.art);
}

TEST_F(TrackFiles, AFolderImageWinsOverEmbeddedPictures) {
    fs::path album = dir / "album";
    fs::create_directories(album);
    fs::path song_path = album / "a.mp3";
    wrap(plain(), song_path, id3v2({picture_frame(3, "front-bytes")}));
    write_text(album / "folder.jpg", "jpeg");
    // The key depends on the image's modification time, so the time is set to a known value. The
    // 1,500,000,000 seconds given here appear in the expected key as 1,500,000,000,000
    // milliseconds.
    struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (album / "folder.jpg").c_str(), times, 0), 0);
    auto song = read(song_path);
    EXPECT_EQ(song.art, music::cover_cache_key((album / "folder.jpg").string(), 1'500'000'000'000));
}

// A frame of no data, written by some taggers, does not end the tag: the frames after it
// are read, in either version and whatever follows.
TEST_F(TrackFiles, FramesAfterAnEmptyId3v2FrameAreRead) {
    // A size of 300 separates the two ways of writing frame sizes. Syncsafe bytes carry seven bits
    // each, so it is written 0 0 2 44 (2 * 128 + 44); plainly it is 0 0 1 44 (256 + 44). Reading
    // the plain form as syncsafe gives 172, which would land inside the frame's data.
    const std::string picture(300, 'p'); // a frame whose size is past one syncsafe byte
    auto text3 = [](const std::string& id, const std::string& text) {
        return latin1_frame(id, text);
    };
    // The NUL in front of the text is the ID3v2 encoding byte for Latin-1. Within this lambda,
    // plain is the flag for the size format and hides the fixture's function of that name.
    auto text4 = [](const std::string& id, const std::string& text, bool plain = false) {
        return frame24(id, std::string(1, '\0') + text, plain);
    };
    // The explicit length of 7 keeps the embedded NULs: the address "x" and its terminator, a
    // rating byte of 255, and a four-byte play counter of 1.
    auto popm = frame24("POPM", std::string("x\0\xFF\0\0\0\x01", 7));
    struct Case {
        const char* name;
        std::string tag;
        std::string title, artist;
        std::uint32_t track;
    };
    const std::vector<Case> cases = {
        {"v2.4, an empty TENC first",
         id3v2_of(4, {frame24("TENC", ""), popm, text4("TIT2", "Title"), text4("TPE1", "Artist"),
                      text4("TRCK", "7")}),
         "Title", "Artist", 7},
        {"v2.4, an empty frame between title and artist",
         id3v2_of(4, {text4("TIT2", "Title"), frame24("TENC", ""), text4("TPE1", "Artist")}),
         "Title", "Artist", 0},
        {"v2.3, two empty frames",
         id3v2_of(3, {frame("TENC", ""), text3("TIT2", "Title"), frame("TSSE", ""),
                      text3("TPE1", "Artist")}),
         "Title", "Artist", 0},
        {"v2.4 with plain sizes past 127, as iTunes writes them",
         id3v2_of(4, {frame24("TENC", "", true), frame24("PRIV", picture, true),
                      text4("TIT2", "Title", true), text4("TPE1", "Artist", true)}),
         "Title", "Artist", 0},
        {"v2.4 with padding after the frames",
         id3v2_of(4, {frame24("TENC", ""), text4("TIT2", "Title"), text4("TPE1", "Artist"),
                      std::string(64, '\0')}),
         "Title", "Artist", 0},
        {"no empty frame: read as ever",
         id3v2_of(4, {text4("TIT2", "Title"), frame24("PRIV", picture), text4("TPE1", "Artist")}),
         "Title", "Artist", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file. A title that was lost along with its frame would
        // come back as "Stem", so it cannot pass for the expected "Title".
        fs::path path = dir / "Stem.mp3";
        wrap(plain(), path, c.tag);
        auto song = read(path);
        EXPECT_EQ(song.title, c.title);
        EXPECT_EQ(song.artist, c.artist);
        EXPECT_EQ(song.track, c.track);
        EXPECT_NEAR(song.duration, 1.0, 0.1);
    }
    // The frames after an empty one carry their pictures too.
    fs::path path = dir / "Picture.mp3";
    wrap(plain(), path, id3v2_of(3, {frame("TENC", ""), picture_frame(3, picture)}));
    EXPECT_EQ(read(path).art, music::picture_key(picture));
}

// A Musepack header that does not read gives no length; real headers keep theirs.
TEST_F(TrackFiles, AJunkMusepackHeaderGivesNoLength) {
    // Braces build the string from four separate characters, low byte first, so zero bytes are
    // kept: 100 becomes 64 00 00 00 in hex.
    auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    struct Case {
        const char* name;
        std::string bytes;
        double duration;
    };
    // The expected length is (100 * 1,152 - 576) / 44,100 = 114,624 / 44,100, or about 2.599
    // seconds. The older SV5 header has no "MP+" mark; its version sits in the first word from bit
    // 11 up, hence 5 << 11.
    const std::vector<Case> cases = {
        {"17 bytes of text", "not a musepack!!\n", 0},
        {"17 bytes of binary junk",
         std::string("\x12\x9A\xFF\x03\xC4\x00\x7E\x55\x10\x20"
                     "\x30\x40\x50\x60\x70\x80\x90",
                     17),
         0},
        // 100 frames of 1,152 samples at 44.1 kHz, less the 576 of the last one.
        {"an SV7 header", "MP+\x07" + le32(100) + std::string(48, '\0'), 2.599},
        {"an SV5 header", le32(5u << 11) + le32(100) + std::string(48, '\0'), 2.599},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = dir / "a.mpc";
        write_text(path, c.bytes);
        auto song = read(path);
        EXPECT_EQ(song.title, "a");
        EXPECT_NEAR(song.duration, c.duration, 0.001);
    }
}

TEST_F(TrackFiles, EveryKindOfTheListAndTheRefusedOnes) {
    std::string meta = "-metadata title=Title -metadata artist=Artist -metadata album=Album "
                       "-metadata track=4/9 -metadata date=2003-01-02 ";
    struct Kind {
        const char* name;
        std::string options;
        bool tags;     // the title comes from the tags
        bool duration; // a duration is known
    };
    // A raw ADTS stream has no place for the metadata options, so its title is expected to be the
    // stem although its length is known. Files without readable tags are all named "a", which is
    // what the title check below relies on.
    const std::vector<Kind> kinds = {
        {"a.flac", meta + "-c:a flac", true, true},
        {"a.ogg", meta + "-c:a libvorbis", true, true},
        {"a.opus", meta + "-c:a libopus", true, true},
        {"a.spx", meta + "-c:a libspeex", true, true},
        {"a.m4a", meta + "-c:a aac", true, true},
        {"b.m4a", meta + "-c:a alac", true, true},
        {"a.wav", meta + "-c:a pcm_s16le -write_id3v2 1", true, true},
        {"a.aiff", meta + "-c:a pcm_s16be -write_id3v2 1", true, true},
        {"a.aac", "-c:a aac -f adts", false, true},
        {"a.wv", meta + "-c:a wavpack", true, true},
        {"a.mp3", meta + "-c:a libmp3lame", true, true},
        // Outside the reader's list: the stem as title, no duration.
        {"a.wma", meta + "-c:a wmav2", false, false},
        {"a.tta", meta + "-c:a tta", false, false},
        {"a.oga", meta + "-c:a flac", false, false},
    };
    for (const Kind& k : kinds) {
        fs::path path = dir / k.name;
        ASSERT_TRUE(ffmpeg(k.options, path)) << k.name;
        auto song = read(path);
        SCOPED_TRACE(k.name);
        EXPECT_EQ(song.title, k.tags ? "Title" : "a");
        if (k.tags) {
            EXPECT_EQ(song.artist, "Artist");
            EXPECT_EQ(song.album, "Album");
            EXPECT_EQ(song.track, 4u);
            EXPECT_EQ(song.year, 2003u);
        }
        // An unknown length has to be exactly zero, so it is compared without a tolerance.
        if (k.duration)
            EXPECT_NEAR(song.duration, 1.0, 0.1);
        else
            EXPECT_EQ(song.duration, 0.0);
    }
}

// An Ogg file's length is its audio stream's, by that stream's serial number, summed over the
// chains of a chained file; its tags are read from that stream alone.
TEST_F(TrackFiles, OggLengthsOfTheAudioStreamAcrossStreamsAndChains) {
    const std::string meta = "-metadata title=Title ";
    // Runs ffmpeg directly because these files need more than one input. The title follows the
    // inputs on the command line, which makes it an option of the output file.
    auto make = [&](const std::string& name, const std::string& inputs, const std::string& codecs) {
        const fs::path out = dir / name;
        const std::string command = "ffmpeg -nostdin -v error -y " + inputs + " " + meta + codecs +
                                    " '" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return out;
    };
    // Joins whole Ogg files byte for byte, which is how a chained stream is formed: each part
    // keeps its own header pages and its own serial number.
    auto chained = [&](const std::string& name, const std::vector<fs::path>& parts) {
        std::string joined;
        for (const auto& part : parts)
            joined += read_text(part);
        write_text(dir / name, joined);
        return dir / name;
    };
    auto write = [&](const std::string& name, const std::string& bytes) {
        write_text(dir / name, bytes);
        return dir / name;
    };
    const std::string tone3 = "-f lavfi -i sine=d=3", tone2 = "-f lavfi -i sine=d=2:f=880";
    const auto vorbis3 = make("v3.ogg", tone3, "-c:a libvorbis");
    const auto vorbis2 = make("v2.ogg", tone2, "-c:a libvorbis");
    const auto opus3 = make("o3.opus", tone3, "-c:a libopus");
    const auto opus2 = make("o2.opus", tone2, "-c:a libopus");
    const auto opus1 = make("o1.opus", "-f lavfi -i sine=d=1", "-c:a libopus");
    struct Case {
        fs::path path;
        double seconds;
    };
    // The order of the rows matters. A braced list is evaluated from first to last, and
    // "chain-mux.ogg" reads the "mux.ogg" that an earlier row has made. Chained lengths are sums,
    // such as 3 + 2 + 1 = 6 for the three Opus parts, while a second stream that runs for 5
    // seconds must not raise the 3 seconds of the first.
    const Case cases[] = {
        {vorbis3, 3},
        {opus3, 3}, // 48 kHz granules less the pre-skip
        // Two Vorbis streams page by page: the first is the audio.
        {make("mux.ogg", tone3 + " -f lavfi -i sine=d=5:f=880", "-map 0 -map 1 -c:a libvorbis"), 3},
        // Pictures that go on after the sound ends, and a picture stream that ends first.
        {make("av.ogg", tone3 + " -f lavfi -i testsrc=d=5:s=64x48:r=5",
              "-map 0 -map 1 -c:a libvorbis -c:v libtheora"),
         3},
        {make("av.opus.ogg", tone3 + " -f lavfi -i testsrc=d=1:s=64x48:r=5",
              "-map 0 -map 1 -c:a libopus -c:v libtheora"),
         3},
        {chained("chain.ogg", {vorbis3, vorbis2}), 5},
        {chained("chain.opus", {opus3, opus2, opus1}), 6},
        {chained("mixed.ogg", {opus2, vorbis3}), 5},
        {chained("chain-mux.ogg", {dir / "mux.ogg", vorbis2}), 5},
        // Bytes that are no page: before the first, between chains, and a tag at the end.
        {chained("junk.ogg", {write("junk-a", std::string(1000, 'x')), vorbis3,
                              write("junk-b", "OggS" + std::string(5000, '\x01')), vorbis2}),
         5},
        {chained("tagged.ogg", {vorbis3, write("id3v1", "TAG" + std::string(125, ' '))}), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        const auto song = read(c.path);
        EXPECT_EQ(song.title, "Title");
        EXPECT_NEAR(song.duration, c.seconds, 0.05);
    }
}

// A real first page, then 4 MiB of false page starts that each claim a page of 64 KiB. With
// a checksum of every claim the read took 34 s in this build; bounded by the size, 1.3 s
// (both at a load of about 20 on 8 cores).
TEST_F(TrackFiles, OggOfFalsePageStartsIsReadInBoundedTime) {
    const fs::path real = dir / "real.ogg";
    ASSERT_TRUE(ffmpeg("-c:a libvorbis", real));
    const std::string bytes = read_text(real);
    // An Ogg page header has 27 bytes, the last being the segment count. After the mark and 22
    // zeros, the first 0xFF claims 255 segments and the other 255 give each a size of 255, so the
    // page claims 27 + 255 + 65,025 = 65,307 bytes. The block itself has only 312 bytes, so about
    // 13,400 overlapping claims fit into 4 MiB.
    std::string fake = "OggS" + std::string(22, '\0') + std::string(256, '\xFF');
    fake += std::string(30, '\0');
    // The search starts at 4 to step over the first page's own mark, so the cut falls just before
    // the second page.
    std::string crafted = bytes.substr(0, bytes.find("OggS", 4));
    while (crafted.size() < (4u << 20))
        crafted += fake;
    write_text(dir / "crafted.ogg", crafted);
    const auto started = std::chrono::steady_clock::now();
    (void)read(dir / "crafted.ogg");
    // Only the time counts here, and the limit is wide because wall-clock time depends on how busy
    // the machine is.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

TEST_F(TrackFiles, RawAacKeepsItsId3TagsAndGetsItsLengthCounted) {
    fs::path raw = dir / "raw.aac";
    ASSERT_TRUE(ffmpeg("-c:a aac -f adts", raw, 2.0));
    fs::path tagged = dir / "tagged.aac";
    wrap(raw, tagged, id3v2({latin1_frame("TIT2", "Tagged")}));
    auto song = read(tagged);
    EXPECT_EQ(song.title, "Tagged");
    EXPECT_NEAR(song.duration, 2.0, 0.1);
    // Under another extension it is still recognised by its content.
    fs::path renamed = dir / "renamed.mp3";
    fs::copy_file(raw, renamed);
    EXPECT_NEAR(read(renamed).duration, 2.0, 0.1);

    // ID3v2 in front, APE and ID3v1 at the end, in the MPEG reader's order.
    auto le32 = [](std::uint32_t v) {
        std::string out;
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    // An APE item is the value's size, its flags, the key, a NUL and the value: 4 + 4 + 5 + 1 + 3
    // = 17 bytes. The 32-byte footer follows the items, and the size it stores covers the items
    // and the footer, here 49.
    std::string item = le32(3) + le32(0) + "TITLE" + std::string(1, '\0') + "Ape";
    std::string ape = item + "APETAGEX" + le32(2000) +
                      le32(static_cast<std::uint32_t>(item.size() + 32)) + le32(1) + le32(0) +
                      std::string(8, '\0');
    std::string back = id3v1("Back", "", "", "1999", 4);
    struct Case {
        const char* name;
        std::string front, back;
        std::vector<music::tags::TagKind> kinds;
        const char* title;
    };
    using K = music::tags::TagKind;
    // All three titles differ, so the title tells which tag was used. The ID3v1 tag must come
    // last, because it is looked for in the final 128 bytes of the file.
    const Case cases[] = {
        {"all.aac",
         id3v2({latin1_frame("TIT2", "Front")}),
         ape + back,
         {K::Id3v2, K::Ape, K::Id3v1},
         "Front"},
        {"ape.aac", "", ape, {K::Ape}, "Ape"},
        {"v1.aac", "", back, {K::Id3v1}, "Back"},
    };
    for (const Case& c : cases) {
        fs::path path = dir / c.name;
        wrap(raw, path, c.front, c.back);
        auto track = music::tags::read(path.string(), false);
        ASSERT_TRUE(track) << c.name;
        std::vector<K> kinds;
        for (const auto& tag : track->tags)
            kinds.push_back(tag.kind);
        EXPECT_EQ(kinds, c.kinds) << c.name;
        EXPECT_EQ(read(path).title, c.title) << c.name;
        EXPECT_NEAR(read(path).duration, 2.0, 0.1) << c.name;
    }
}

TEST_F(TrackFiles, EmbeddedCoversOfFlacAndMp4) {
    std::string picture = read_text(png());
    // Copying the video stream without encoding it keeps the PNG bytes unchanged in the container.
    // Otherwise the key of the embedded picture could not equal the key of the file.
    std::string attach = "-i '" + png().string() +
                         "' -map 0:a -map 1 -c:v copy "
                         "-disposition:v attached_pic ";
    fs::path flac = dir / "c.flac", m4a = dir / "c.m4a";
    ASSERT_TRUE(ffmpeg(attach + "-c:a flac", flac));
    ASSERT_TRUE(ffmpeg(attach + "-c:a aac", m4a));
    EXPECT_EQ(read(flac).art, music::picture_key(picture));
    EXPECT_EQ(read(m4a).art, music::picture_key(picture));
}

// Boxes and frames that hold boxes and frames, nested 200,000 deep: the reader must not follow
// them one call per level.
TEST_F(TrackFiles, TagsNestedTwoHundredThousandDeep) {
    // ID3v2 chapter frames, each holding the next; the innermost holds a title.
    const std::string title = latin1_frame("TIT2", "Deep");
    // A chapter frame begins with an element name that ends in NUL, followed by four 32-bit times
    // and offsets: 2 + 16 = 18 bytes. With its 10-byte frame header, each level adds 28 bytes.
    const std::string chapter_head = std::string("c\0", 2) + std::string(16, '\xFF');
    std::string chapters;
    chapters.reserve(testdeep::kDepth * (10 + chapter_head.size()) + title.size());
    for (std::size_t level = 0; level < testdeep::kDepth; ++level) {
        // The nest is written from the outside in, and only the sizes express the nesting. Each
        // level counts its own 18 bytes plus all levels inside it plus the title, but not its own
        // header, so the last one counts just 18 bytes and the title.
        auto inner = (testdeep::kDepth - level - 1) * (10 + chapter_head.size()) + title.size();
        chapters += "CHAP" + be32(static_cast<std::uint32_t>(chapter_head.size() + inner)) +
                    std::string(2, '\0') + chapter_head;
    }
    chapters += title;
    const std::string tag = id3v2({chapters, latin1_frame("TPE1", "Outer")});
    auto chaptered = read(mp3("chapters.mp3", {chapters, latin1_frame("TPE1", "Outer")}));
    // This artist frame comes after the whole nest at the top level, so it is found only if the
    // reader steps over the outermost chapter by its size.
    EXPECT_EQ(chaptered.artist, "Outer");
    EXPECT_NEAR(chaptered.duration, 1.0, 0.1);
    // The same tag in a WAV's "id3 " chunk and an AIFF's "ID3 " chunk.
    auto le32 = [](std::size_t v) {
        std::string out;
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    struct Riff {
        const char* name;
        const char* codec;
        const char* chunk;
        bool big_endian;
    };
    for (auto kind : {Riff{"deep.wav", "pcm_s16le", "id3 ", false},
                      Riff{"deep.aiff", "pcm_s16be", "ID3 ", true}}) {
        fs::path path = dir / kind.name;
        // Dropping ffmpeg's own metadata leaves the appended chunk as the only source of the
        // artist.
        ASSERT_TRUE(ffmpeg(std::string("-map_metadata -1 -c:a ") + kind.codec, path));
        auto size = [&](std::size_t v) { return kind.big_endian ? be32(v) : le32(v); };
        std::string bytes = read_text(path) + kind.chunk + size(tag.size()) + tag;
        // Chunks start on even offsets, so an odd one gets a pad byte that its own size field does
        // not count.
        if (tag.size() % 2)
            bytes.push_back('\0');
        // The outer size at offset 4 covers everything after the first 8 bytes. It is computed
        // after the padding, since the pad byte belongs to this total.
        bytes.replace(4, 4, size(bytes.size() - 8));
        write_text(path, bytes);
        auto song = read(path);
        EXPECT_EQ(song.artist, "Outer") << kind.name;
        EXPECT_NEAR(song.duration, 1.0, 0.1) << kind.name;
    }

    // MP4 boxes: "moov" inside "moov", after a valid file's own boxes.
    fs::path m4a = dir / "deep.m4a";
    ASSERT_TRUE(ffmpeg("-c:a aac -metadata title=Boxed", m4a));
    std::string boxes;
    boxes.reserve(testdeep::kDepth * 8);
    // Each box is nothing but its 8-byte header. The outermost claims 8 bytes for every level and
    // the innermost claims 8, so all of them end at the same place, the end of the file.
    for (std::size_t level = 0; level < testdeep::kDepth; ++level)
        boxes += be32(static_cast<std::uint32_t>((testdeep::kDepth - level) * 8)) + "moov";
    write_text(m4a, read_text(m4a) + boxes);
    EXPECT_EQ(read(m4a).title, "deep"); // refused whole, like a damaged file
    fs::path front = dir / "front.m4a";
    // The file type box is 20 bytes: size, "ftyp", brand, version and one compatible brand, four
    // bytes each. This time the nest is met right after it, with no readable song before it.
    write_text(front, be32(20) + "ftypM4A " + be32(0) + "M4A " + boxes);
    EXPECT_EQ(read(front).title, "front");
}

TEST_F(TrackFiles, ADamagedFileGetsTheDefaults) {
    // Zero bytes hold neither a tag nor an MPEG frame start. The lyrics flag still survives,
    // because it comes from the scan entry and not from the file's contents.
    write_text(dir / "Broken.mp3", std::string(4096, '\x00'));
    auto song = read(dir / "Broken.mp3", true);
    EXPECT_EQ(song.title, "Broken");
    EXPECT_EQ(song.duration, 0.0);
    EXPECT_TRUE(song.lyrics);
    EXPECT_FALSE(song.art);
}

TEST(CachedFile, ReadsTheSameBytesAsTheFileAnywhere) {
    // The process id keeps test runs that share the temporary folder from using the same file.
    const fs::path path = fs::temp_directory_path() / ("quen-cached-" + std::to_string(::getpid()));
    std::string bytes(3 * 1024 * 1024 + 123, '\0');
    // The i / 7 term stretches the pattern's period to 1,792 bytes. That number has a factor of 7,
    // so no power of two is a multiple of it, and a read displaced by a power of two returns
    // different bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    write_text(path, bytes);
    auto file = music::tags::CachedFile::open(path.string());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->length(), static_cast<long>(bytes.size()));
    using P = TagLib::IOStream::Position;
    constexpr long kBlock = music::tags::CachedFile::kBlock;
    const long size = static_cast<long>(bytes.size());
    struct Step {
        long offset;
        P from;
        unsigned long length;
        long expect_at; // where the bytes start; -1: no bytes
        unsigned long expect_length;
    };
    // The steps run in order on one open file, so later reads meet blocks that earlier ones have
    // cached. The last row also needs the one before it: its seek is refused, so the position is
    // still past the end and nothing can be read. After any other step it would return bytes.
    const Step steps[] = {
        {0, P::Beginning, 4, 0, 4},
        {kBlock - 3, P::Beginning, 10, kBlock - 3, 10},             // across a block edge
        {-128, P::End, 128, size - 128, 128},                       // the ID3v1 place
        {-10, P::End, 100, size - 10, 10},                          // held to the file's end
        {5, P::Beginning, 3 * kBlock + 1, 5, 3 * kBlock + 1},       // several blocks, some cached
        {100, P::Beginning, 2 * 1024 * 1024, 100, 2 * 1024 * 1024}, // straight from the file
        {size + 5, P::Beginning, 8, -1, 0},                         // past the end
        {-1, P::Beginning, 8, -1, 0},                               // refused: the position stays
    };
    for (const Step& step : steps) {
        file->seek(step.offset, step.from);
        long before = file->tell();
        TagLib::ByteVector got = file->readBlock(step.length);
        std::string text(got.data(), got.size());
        if (step.expect_at < 0) {
            EXPECT_TRUE(text.empty()) << step.offset;
            continue;
        }
        EXPECT_EQ(before, step.expect_at) << step.offset;
        EXPECT_EQ(text, bytes.substr(static_cast<std::size_t>(step.expect_at), step.expect_length))
            << step.offset;
        EXPECT_EQ(file->tell(), step.expect_at + static_cast<long>(step.expect_length));
    }
    // A relative seek counts from the current position, so 7 + 3 gives 10.
    file->seek(7);
    file->seek(3, P::Current);
    EXPECT_EQ(file->tell(), 10);
    EXPECT_TRUE(file->readOnly());
    fs::remove(path);
    // A folder or a FIFO is never opened (a FIFO would block the reader).
    EXPECT_FALSE(music::tags::CachedFile::open(fs::temp_directory_path().string()));
    fs::path fifo = path.string() + ".fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(music::tags::CachedFile::open(fifo.string()));
    fs::remove(fifo);
}

TEST(Adts, CountsRawBlocksOfEveryFrame) {
    // Two frames of 9 bytes at 44.1 kHz, the second with two raw blocks.
    auto header = [](int blocks) {
        // The 13-bit frame length is spread over three bytes: 0x80 adds nothing, 0x01 gives 8 and
        // the top bits of 0x3F give 1, so 9 bytes, the 7 of the header plus "xy". In 0x50 the rate
        // index is 4, which stands for 44,100 Hz. The low two bits of the last header byte hold
        // the number of blocks less one.
        std::string h = "\xFF\xF1\x50\x80\x01\x3F";
        h.push_back(static_cast<char>(0xFC | (blocks - 1)));
        return h + "xy";
    };
    auto length = music::tags::count_adts(header(1) + header(2));
    ASSERT_TRUE(length);
    // A raw block is 1,024 samples, so the result is (1 + 2) * 1,024 = 3,072; counting frames
    // instead of blocks would give 2,048.
    EXPECT_EQ(length->samples, 3u * 1024);
    EXPECT_EQ(length->rate, 44100u);
    // Data that does not begin with an ADTS frame yields no result, not a length of zero.
    EXPECT_FALSE(music::tags::count_adts("ID3"));
}

} // namespace
