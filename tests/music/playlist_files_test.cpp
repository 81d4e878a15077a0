#include "music/playlist_files.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "music/commands.hpp"
#include "shell/fake.hpp"
#include "store/store.hpp"
#include "tests/music/fixture.hpp"
#include "tests/support/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_music;
using Ordered = nlohmann::ordered_json;

constexpr const char* kRefusal = "Not a playlist file (.m3u, .m3u8, .pls, .aimppl4)";
constexpr const char* kTooLarge = "The playlist file is too large (16 MB at most)";

// UTF-16 bytes of a text, without a byte-order mark.
std::string utf16(std::u16string_view text, bool big_endian) {
    std::string out;
    for (char16_t unit : text) {
        char hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
        out += big_endian ? hi : lo;
        out += big_endian ? lo : hi;
    }
    return out;
}

class PlaylistFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_language_ = i18n::ui_language;
        i18n::ui_language = 1;
        dispatcher = std::make_unique<lib::Dispatcher>(app);
        dispatcher->bind(music::kCommands);
        dispatcher->bind(playlists::kCommands);
    }
    void TearDown() override { i18n::ui_language = saved_language_; }
    testcall::Answer<Ordered> call(const std::string& command, lib::Json body) {
        return testcall::call<Ordered>(*dispatcher, command, std::move(body));
    }

    TempDir dir;
    shell::FakeApp app;
    std::unique_ptr<lib::Dispatcher> dispatcher;
    std::uint8_t saved_language_ = 0;
};

TEST(PlaylistNames, AcceptedExtensions) {
    struct Case {
        const char* path;
        bool accepted;
    };
    const Case cases[] = {
        {"/m/LIST.M3U8", true}, {"a.b.pls", true},  {"/m/x.AimPpl", true}, {"x.aimppl4", true},
        {"x.m3u", true},        {"/m/.m3u", false}, {"list.", false},      {"x.m3u ", false},
        {"..", false},          {"noext", false},   {"/m.m3u/x", false},   {"x.txt", false},
        {"x.m3u\xff", false},   {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playlists::is_playlist_path(c.path), c.accepted) << c.path;
}

TEST(PlaylistDecode, Table) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"#EXTM3U\r\n/a.mp3\n", "#EXTM3U\r\n/a.mp3\n"},
        {"\xEF\xBB\xBF/가.mp3", "/가.mp3"},
        // A UTF-8 mark before bytes that are not UTF-8: EUC-KR, not replacements.
        {"\xEF\xBB\xBF\xB0\xA1", "가"},
        // ... and a second mark then names the encoding of the rest.
        {std::string("\xEF\xBB\xBF\xFF\xFE\x00\xAC\x41\x00", 9), "가A"},
        {std::string("\xFF\xFE\x00\xAC\x41\x00", 6), "가A"},
        {std::string("\xFE\xFF\xAC\x00\x00\x41", 6), "가A"},
        {std::string("\xFF\xFE\x41\x00\x42", 5), "A\xEF\xBF\xBD"},
        {"\xB0\xA1 ok", "가 ok"},
        // UTF-16 without a mark, told by the zero bytes of its ASCII.
        {utf16(u"#EXTM3U\r\n/음악/가수 - 노래.mp3\r\n", false),
         "#EXTM3U\r\n/음악/가수 - 노래.mp3\r\n"},
        {utf16(u"#EXTM3U\n/Beyoncé/Déjà Vu.mp3\n", true), "#EXTM3U\n/Beyoncé/Déjà Vu.mp3\n"},
        // Latin-1, which as EUC-KR is mostly faults.
        {"/music/Beyonc\xE9/D\xE9j\xE0 Vu.mp3", "/music/Beyoncé/Déjà Vu.mp3"},
        {"\xB0", "°"},
        // Korean with one broken byte stays Korean.
        {"\xB0\xA1\xB3\xAA\xB4\xD9\xB6\xF3 \xB0\xA1\xB3\xAA\xB4\xD9\xB6\xF3 "
         "\xB0\xA1\xB3\xAA\xB4\xD9\xB6\xF3 \xB0",
         "가나다라 가나다라 가나다라 \xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playlists::decode_text(c.bytes), c.text) << testing::PrintToString(c.bytes);

    // One byte that is not UTF-8 makes the whole file EUC-KR, its UTF-8 "é" included.
    std::string mixed = "\xC3\xA9 \xB0\xA1";
    EXPECT_EQ(playlists::decode_text(mixed), encoding::decode(encoding::Encoding::EucKr, mixed));
    EXPECT_FALSE(playlists::decode_text(mixed).starts_with("\xC3\xA9"));
}

TEST_F(PlaylistFiles, ReadsWithinTheSizeLimitAndRefusesBeyondIt) {
    std::string exact(playlists::kPlaylistFileLimit, 'a');
    write_text(dir / "exact.m3u", exact);
    write_text(dir / "over.m3u", exact + "a");
    auto read = playlists::read_playlist_text((dir / "exact.m3u").string());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), exact.size());
    EXPECT_EQ(playlists::read_playlist_text((dir / "over.m3u").string()).error(), kTooLarge);

    auto answer = call("music_m3u_read", {{"path", (dir / "over.m3u").string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, kTooLarge);
    EXPECT_EQ(call("music_m3u_read", {{"path", (dir / "over.txt").string()}}).error, kRefusal);
}

TEST_F(PlaylistFiles, ReadAnswers) {
    write_text(dir / "k.m3u", "#EXTM3U\n\xB3\xEB\xB7\xA1.mp3\n");
    auto text = call("music_m3u_read", {{"path", (dir / "k.m3u").string()}});
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.value, "#EXTM3U\n노래.mp3\n");

    write_text(dir / "empty.pls", "");
    EXPECT_EQ(call("music_m3u_read", {{"path", (dir / "empty.pls").string()}}).value, "");

    // Refused by name before any file access.
    auto refused = call("music_m3u_read", {{"path", (dir / "missing.txt").string()}});
    EXPECT_EQ(refused.error, kRefusal);

    auto missing = call("music_m3u_read", {{"path", (dir / "missing.m3u").string()}});
    EXPECT_EQ(missing.error, "Couldn't read the file: No such file or directory (os error 2)");

    fs::create_directories(dir / "x.m3u");
    auto folder = call("music_m3u_read", {{"path", (dir / "x.m3u").string()}});
    EXPECT_FALSE(folder.ok);
    EXPECT_TRUE(folder.error.starts_with("Couldn't read the file: ")) << folder.error;

    i18n::ui_language = 0;
    EXPECT_EQ(call("music_m3u_read", {{"path", "a.mp3"}}).error,
              "재생 목록 파일(.m3u, .m3u8, .pls, .aimppl4)이 아니에요");
}

// A list planted as a link to a private file answers none of its lines; a FIFO named like a
// list never holds the read; a link to a list of its own folder still reads.
TEST_F(PlaylistFiles, ReadFollowsNoLinkOutOfItsFolder) {
    fs::create_directories(dir / "private");
    fs::create_directories(dir / "Music" / "album");
    write_text(dir / "private" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n");
    fs::create_symlink(dir / "private" / "id_ed25519", dir / "Music" / "album" / "key.m3u");
    fs::create_symlink("../../private/id_ed25519", dir / "Music" / "album" / "rel.m3u8");
    for (const char* name : {"key.m3u", "rel.m3u8"}) {
        auto answer = call("music_m3u_read", {{"path", (dir / "Music" / "album" / name).string()}});
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value.dump().find("secret"), std::string::npos);
        EXPECT_EQ(answer.error.find("secret"), std::string::npos);
    }
    ASSERT_EQ(::mkfifo((dir / "Music" / "pipe.m3u").c_str(), 0600), 0);
    EXPECT_FALSE(call("music_m3u_read", {{"path", (dir / "Music" / "pipe.m3u").string()}}).ok);

    write_text(dir / "Music" / "album" / "real.m3u", "a.mp3\n");
    fs::create_symlink("real.m3u", dir / "Music" / "album" / "alias.m3u");
    auto linked =
        call("music_m3u_read", {{"path", (dir / "Music" / "album" / "alias.m3u").string()}});
    ASSERT_TRUE(linked.ok) << linked.error;
    EXPECT_EQ(linked.value, "a.mp3\n");
}

TEST_F(PlaylistFiles, WriteRoundTripsByteForByteIntoAMissingFolder) {
    const std::string text = "#EXTM3U\r\n#EXTINF:3,가수 - 노래\r\n/m/노래.mp3\n/m/b.flac";
    fs::path target = dir / "new" / "deeper" / "list.m3u8";
    app.write_grants().grant(target);
    auto written = call("music_m3u_write", {{"path", target.string()}, {"text", text}});
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_TRUE(written.value.is_null());
    EXPECT_EQ(read_text(target), text);
    auto back = call("music_m3u_read", {{"path", target.string()}});
    EXPECT_EQ(back.value, text);

    EXPECT_EQ(call("music_m3u_write", {{"path", (dir / "a.txt").string()}, {"text", ""}}).error,
              kRefusal);
    write_text(dir / "file", "");
    app.write_grants().grant(dir / "file" / "a.m3u");
    auto failed =
        call("music_m3u_write", {{"path", (dir / "file" / "a.m3u").string()}, {"text", ""}});
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.error.starts_with("Can't create the save folder: ")) << failed.error;
}

// An export goes only where the user chose in the save dialog, once.
TEST_F(PlaylistFiles, WriteGoesOnlyWhereTheSaveDialogAnswered) {
    const fs::path other = dir / "autostart.m3u";
    write_text(other, "mine");
    auto refused = call("music_m3u_write", {{"path", other.string()}, {"text", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, store::save_failed(EACCES));
    const fs::path chosen = dir / "chosen.m3u8";
    app.write_grants().grant(chosen);
    EXPECT_TRUE(call("music_m3u_write", {{"path", chosen.string()}, {"text", "a"}}).ok);
    EXPECT_FALSE(call("music_m3u_write", {{"path", chosen.string()}, {"text", "b"}}).ok);
    EXPECT_EQ(read_text(chosen), "a");
    EXPECT_EQ(read_text(other), "mine");
    // A name chosen without the extension, which the page completes.
    app.write_grants().grant(dir / "typed");
    EXPECT_TRUE(
        call("music_m3u_write", {{"path", (dir / "typed.m3u8").string()}, {"text", "c"}}).ok);
    EXPECT_EQ(read_text(dir / "typed.m3u8"), "c");
}

TEST_F(PlaylistFiles, AnExportTakesTheUsersModes) {
    const mode_t old_mask = ::umask(022);
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    fs::path fresh = dir / "exports" / "new.m3u8";
    app.write_grants().grant(fresh);
    auto written = call("music_m3u_write", {{"path", fresh.string()}, {"text", "a.mp3\n"}});
    fs::path kept = dir / "shared.m3u";
    write_text(kept, "old");
    ::chmod(kept.c_str(), 0664);
    app.write_grants().grant(kept);
    auto rewritten = call("music_m3u_write", {{"path", kept.string()}, {"text", "b.mp3\n"}});
    ::umask(old_mask);
    ASSERT_TRUE(written.ok) << written.error;
    ASSERT_TRUE(rewritten.ok) << rewritten.error;
    EXPECT_EQ(mode_of(fresh), 0644u);
    EXPECT_EQ(mode_of(dir / "exports"), 0755u);
    EXPECT_EQ(read_text(kept), "b.mp3\n");
    EXPECT_EQ(mode_of(kept), 0664u);
}

TEST_F(PlaylistFiles, PathsExistForFilesOnly) {
    write_text(dir / "a.mp3", "x");
    fs::create_directories(dir / "folder");
    fs::create_symlink(dir / "a.mp3", dir / "link.mp3");
    fs::create_symlink(dir / "gone.mp3", dir / "dangling.mp3");
    std::vector<std::string> paths{(dir / "a.mp3").string(),
                                   (dir / "folder").string(),
                                   "",
                                   "file://" + (dir / "a.mp3").string(),
                                   (dir / "link.mp3").string(),
                                   (dir / "dangling.mp3").string(),
                                   (dir / "missing.mp3").string()};
    auto answer = call("music_paths_exist", {{"paths", paths}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.dump(), "[true,false,false,false,true,false,false]");
    // An entry counts as a song by its extension or, without one, by its first bytes.
    write_text(dir / "passwd", "root:x:0:0:root:/root:/bin/bash\n");
    write_text(dir / "tune", std::string("ID3\x03\0\0\0\0\0\0", 10));
    write_text(dir / "riff", std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
    write_text(dir / "frames", "\xFF\xFB\x90\x64");
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    auto sniffed =
        call("music_paths_exist",
             {{"paths",
               {(dir / "passwd").string(), (dir / "tune").string(), (dir / "riff").string(),
                (dir / "frames").string(), (dir / "pipe.mp3").string()}}});
    ASSERT_TRUE(sniffed.ok) << sniffed.error;
    EXPECT_EQ(sniffed.value.dump(), "[false,true,true,true,false]");
    EXPECT_EQ(call("music_paths_exist", {{"paths", lib::Json::array()}}).value.dump(), "[]");
    // Cut at its NUL the name is a.mp3, which exists: the whole call is refused instead.
    const std::string cut = (dir / "a.mp3").string() + std::string(1, '\0') + "/etc/passwd";
    auto refused = call("music_paths_exist", {{"paths", {cut}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("NUL"), std::string::npos) << refused.error;
}

} // namespace
