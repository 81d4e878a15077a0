// The subtitle commands driven through the real dispatcher, answered as the page sees them:
// serialized JSON with the records' keys in the order the page reads them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "base/hash.hpp"
#include "base/uri.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "oracle.hpp"
#include "shell/fake.hpp"
#include "store/store.hpp"
#include "subtitles/subcues.hpp"
#include "tests/support/dispatch.hpp"

namespace fs = std::filesystem;

namespace {

using Ordered = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

using Answer = testcall::Answer<Ordered>;

// ordered_json keeps keys in the order they were added. The plain json type sorts them, which
// would hide a wrong order.
Keys keys_of(const Ordered& record) {
    Keys keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    return keys;
}

// The test library builds a new fixture for each test, so folders, grants and bound commands are
// not shared between tests.
class SubtitleCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests compare messages word for word, so the language is fixed before a command
        // runs.
        i18n::ui_language = 1;
        ::setenv("QUEN_DATA_DIR", (dir / "data").c_str(), 1);
        dispatcher.bind(subcues::kCommands);
    }
    // The variable belongs to the whole process and would otherwise point later tests at a folder
    // that has been removed.
    void TearDown() override { ::unsetenv("QUEN_DATA_DIR"); }

    // Async commands answer from a runtime thread; the future waits for that answer.
    Answer call(const std::string& command, lib::Json body = lib::Json::object()) {
        return testcall::call<Ordered>(dispatcher, command, std::move(body));
    }

    // Converted subtitles land here, since SetUp points QUEN_DATA_DIR into the test's own folder.
    fs::path subs() const { return dir / "data" / "cache" / "subs"; }

    // Members are built in this order and destroyed in reverse: app has to exist before dispatcher
    // is built from it, and the folder outlives both.
    oracle::TempDir dir;
    shell::FakeApp app;
    lib::Dispatcher dispatcher{app};
};

TEST_F(SubtitleCommands, SubCuesAnswersCueRecords) {
    // The byte E9 is é in windows-1252 but is not valid UTF-8 by itself, so the second cue shows
    // whether the codepage was used.
    oracle::write_file(dir / "a.srt", "1\n00:00:01,000 --> 00:00:02,500\nHello <i>there</i>\n\n"
                                      "2\n00:00:03,000 --> 00:00:04,000\ncaf\xE9\n");
    auto answer = call(
        "sub_cues", {{"path", (dir / "a.srt").string()}, {"codepage", "windows-1252"}, {"fps", 0}});
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_EQ(answer.value.size(), 2u);
    for (const auto& cue : answer.value)
        EXPECT_EQ(keys_of(cue), (Keys{"start", "end", "text"}));
    EXPECT_EQ(answer.value[0]["start"], 1.0);
    EXPECT_EQ(answer.value[0]["end"], 2.5);
    // The italic tags are removed and their text stays.
    EXPECT_EQ(answer.value[0]["text"], "Hello there");
    EXPECT_EQ(answer.value[1]["text"], "café");

    // A null fps and a null codepage are "not given".
    answer = call("sub_cues", {{"path", (dir / "a.srt").string()},
                               {"codepage", nullptr},
                               {"fps", nullptr},
                               {"mkvTrack", nullptr}});
    ASSERT_TRUE(answer.ok) << answer.error;
    // Without a codepage the odd byte must not make the whole file fail.
    EXPECT_EQ(answer.value.size(), 2u);
}

TEST_F(SubtitleCommands, SubCuesFailures) {
    struct Case {
        lib::Json body;
        std::string error;
    };
    // This file can be opened but is not Matroska, so its error comes from reading the container
    // and not from opening it.
    oracle::write_file(dir / "x.avi", "RIFF\x10\x00\x00\x00AVI ");
    // A track number sends the path to the video reader, which is why a missing file is called a
    // video in one message and a subtitle in another. A folder can be opened on Linux and fails at
    // the first read, so its message has no such opening words.
    const Case cases[] = {
        {{{"path", (dir / "none.srt").string()}},
         "Can't open the subtitle file: No such file or directory (os error 2)"},
        {{{"path", (dir / "none.mkv").string()}, {"mkvTrack", std::uint64_t{2}}},
         "Can't open the video file: No such file or directory (os error 2)"},
        {{{"path", (dir / "x.avi").string()}, {"mkvTrack", std::uint64_t{2}}},
         "Couldn't read the subtitles in this video: Not a Matroska (MKV) file"},
        {{{"path", dir.path().string()}}, "Is a directory (os error 21)"},
        {lib::Json::object(), lib::missing_key_text("sub_cues", "path")},
    };
    for (const auto& c : cases) {
        auto answer = call("sub_cues", c.body);
        EXPECT_FALSE(answer.ok) << c.body.dump();
        EXPECT_EQ(answer.error, c.error) << c.body.dump();
    }
    // A track number with a fraction or an exponent, or a negative one, is refused before any
    // work starts.
    for (const char* track : {"1.5", "2e0", "-1", "\"2\""}) {
        // Building the body from text keeps the number as it was written: 2e0 is parsed as a
        // floating-point value although it equals 2, and so it is refused like 1.5.
        auto body =
            lib::Json::parse(std::string(R"({"path": "/x.mkv", "mkvTrack": )") + track + "}");
        auto answer = call("sub_cues", body);
        EXPECT_FALSE(answer.ok) << track;
        EXPECT_TRUE(answer.error.starts_with("invalid args `mkvTrack` for command `sub_cues`"))
            << answer.error;
    }
}

TEST_F(SubtitleCommands, SubPrepareConvertsTimedTextOnly) {
    // Other files, existing or not, are answered unchanged.
    for (std::string path : {"/nowhere/movie.srt", "/nowhere/.ttml", "/nowhere/movie"}) {
        auto answer = call("sub_prepare", {{"path", path}});
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value, path);
    }
    // An unchanged answer must not create the cache folder either.
    EXPECT_FALSE(fs::exists(subs()));

    // The extension is matched without its case.
    auto source = (dir / "Movie.en.TTML").string();
    oracle::write_file(source, "<tt xmlns=\"http://www.w3.org/ns/ttml\"><body><div>"
                               "<p begin=\"1.5s\" end=\"3.25s\">Hi<br/>there</p>"
                               "</div></body></tt>");
    auto answer = call("sub_prepare", {{"path", source}});
    ASSERT_TRUE(answer.ok) << answer.error;
    // The key is a hash of the whole source path, so files with the same name in different folders
    // do not overwrite each other. Just the last extension is replaced, so the .en stays in the
    // name.
    auto written = subs() / (hash::fnv1a64_key(source) + "-Movie.en.srt");
    EXPECT_EQ(answer.value, written.string());
    // The times 1.5s and 3.25s become 1,500 and 3,250 with the hours and minutes filled in. The br
    // becomes a CRLF inside the cue.
    EXPECT_EQ(oracle::read_file(written),
              "1\r\n00:00:01,500 --> 00:00:03,250\r\nHi\r\nthere\r\n\r\n");

    // Spans on source lines of their own make one line of the written file.
    auto indented = (dir / "Indented.ttml").string();
    // The line break and indent between the two spans count as one blank, and those at the ends of
    // the paragraph are dropped.
    oracle::write_file(indented, "<tt xmlns=\"http://www.w3.org/ns/ttml\"><body><div>\n"
                                 "  <p begin=\"1.5s\" end=\"3.25s\">\n    <span>When</span>\n"
                                 "    <span>you were</span>\n  </p>\n</div></body></tt>");
    answer = call("sub_prepare", {{"path", indented}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(oracle::read_file(answer.value.get<std::string>()),
              "1\r\n00:00:01,500 --> 00:00:03,250\r\nWhen you were\r\n\r\n");

    // A document with no cues is an error, so no empty file is handed to the player.
    oracle::write_file(dir / "empty.dfxp", "<tt xmlns=\"http://www.w3.org/ns/ttml\"></tt>");
    answer = call("sub_prepare", {{"path", (dir / "empty.dfxp").string()}});
    EXPECT_EQ(answer.error, "No lines found in the subtitle");
    // Files ending in .xml are taken as timed text too: this one is opened, and so its absence is
    // an error, unlike that of the .srt above.
    answer = call("sub_prepare", {{"path", (dir / "none.xml").string()}});
    EXPECT_EQ(answer.error, "Can't open the subtitle file: No such file or directory (os error 2)");
    answer = call("sub_prepare", {{"path", 5}});
    EXPECT_FALSE(answer.ok);
}

TEST_F(SubtitleCommands, SmiSplitAnswersTracksInPageOrder) {
    auto source = (dir / "movie.smi").string();
    // Both classes have a line at 1000 ms. The blank entries at 3000 ms carry no text of their own
    // but end those lines.
    oracle::write_file(source, "<SAMI><BODY><SYNC Start=1000><P Class=KRCC>안녕<P Class=ENCC>Hi"
                               "<SYNC Start=3000><P Class=KRCC>&nbsp;<P Class=ENCC>&nbsp;"
                               "</BODY></SAMI>");
    auto answer = call("smi_split", {{"path", source}});
    ASSERT_TRUE(answer.ok) << answer.error;
    // Two languages give three tracks: the combined one first, then one for each class in the
    // order KRCC, ENCC.
    ASSERT_EQ(answer.value.size(), 3u);
    for (const auto& track : answer.value)
        EXPECT_EQ(keys_of(track), (Keys{"path", "lang", "title", "combined"}));
    std::string key = hash::fnv1a64_key(source);
    EXPECT_EQ(answer.value[0], (Ordered{{"path", (subs() / (key + "-both.srt")).string()},
                                        {"lang", "ko"},
                                        {"title", "한국어 + English · movie"},
                                        {"combined", true}}));
    EXPECT_EQ(answer.value[1]["path"], (subs() / (key + "-krcc.srt")).string());
    EXPECT_EQ(answer.value[2]["title"], "English · movie");
    // The combined file puts the two languages into one cue, Korean above English, from 1 to 3
    // seconds.
    EXPECT_EQ(oracle::read_file(subs() / (key + "-both.srt")),
              "1\r\n00:00:01,000 --> 00:00:03,000\r\n안녕\r\nHi\r\n\r\n");

    // Not a SAMI name: nothing is read, even a file that does not exist.
    answer = call("smi_split", {{"path", (dir / "none.smi.bak").string()}});
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, Ordered::array());
    // The longer .sami extension is accepted, so here the missing file is reported.
    answer = call("smi_split", {{"path", (dir / "none.sami").string()}});
    EXPECT_EQ(answer.error,
              "Couldn't read the subtitle file: No such file or directory (os error 2)");
}

// A saved subtitle is the user's file: the umask's mode when new, its own mode kept after.
TEST_F(SubtitleCommands, TextSaveAndSplitTakeTheUsersModes) {
    auto mode_of = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    // The umask holds for the whole process, so it is set to a known value and put back before the
    // first ASSERT, which would leave the test early and keep it changed. A new file then gets
    // 0666 less 022, which is 0644.
    const mode_t old_mask = ::umask(022);
    auto target = dir / "edited.srt";
    app.write_grants().grant(target);
    auto fresh = call("text_save", {{"path", target.string()}, {"text", "a"}});
    // The mode is read now, because the next step changes it.
    auto fresh_mode = mode_of(target);
    // 0640 is not what the umask would give, so finding it after the second save shows that the
    // mode was kept.
    fs::permissions(target, fs::perms(0640));
    // The first save used up its grant, so the second needs one of its own.
    app.write_grants().grant(target);
    auto again = call("text_save", {{"path", target.string()}, {"text", "b"}});
    oracle::write_file(dir / "two.smi", "<SAMI><BODY><SYNC Start=1000><P Class=KRCC>안녕"
                                        "<SYNC Start=3000><P Class=KRCC>&nbsp;</BODY></SAMI>");
    auto split = call("smi_split", {{"path", (dir / "two.smi").string()}});
    ::umask(old_mask);
    ASSERT_TRUE(fresh.ok) << fresh.error;
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(fresh_mode, fs::perms(0644));
    EXPECT_EQ(mode_of(target), fs::perms(0640));
    ASSERT_TRUE(split.ok) << split.error;
    // With one class there is nothing to combine, so there is a single track.
    ASSERT_EQ(split.value.size(), 1u);
    EXPECT_EQ(mode_of(split.value[0]["path"].get<std::string>()), fs::perms(0644));
}

TEST_F(SubtitleCommands, TextSaveWritesBomAndCrLf) {
    auto target = dir / "lines.txt";
    app.write_grants().grant(target);
    // The text mixes both line endings: the lone LF gains a CR, and the CRLF must not become CR CR
    // LF.
    auto answer = call("text_save", {{"path", target.string()}, {"text", "a\nb\r\nc"}});
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(oracle::read_file(target), "\xEF\xBB\xBF"
                                         "a\r\nb\r\nc");
    // The folder to write in is a file.
    app.write_grants().grant(target / "x.txt");
    answer = call("text_save", {{"path", (target / "x.txt").string()}, {"text", "a"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(answer.error.empty());
    // The grant for this path is spent by now, so the missing text is reported before the grant is
    // looked at.
    EXPECT_EQ(call("text_save", {{"path", target.string()}}).error,
              lib::missing_key_text("text_save", "text"));
}

// The page names the file, but only a save dialog's answer may be written, once: a line in a
// shell's start file would run at its next start.
TEST_F(SubtitleCommands, TextSaveWritesOnlyWhereTheSaveDialogAnswered) {
    const auto startup = dir / ".bashrc";
    oracle::write_file(startup, "# mine\n");
    // No grant was given here, so the save is refused with the system's own permission text and
    // the file keeps its bytes.
    auto refused = call("text_save", {{"path", startup.string()}, {"text", "touch /tmp/x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, store::os_error_text(EACCES));
    EXPECT_EQ(oracle::read_file(startup), "# mine\n");

    // The dialog's path has a detour through "..", and the save below is accepted under the
    // shorter form, so the two are compared after such parts are resolved.
    const auto chosen = dir / "chosen" / ".." / "lines.txt";
    app.write_grants().grant(chosen);
    // The same file by another spelling is not the dialog's answer.
    EXPECT_FALSE(call("text_save", {{"path", "lines.txt"}, {"text", "a"}}).ok);
    // A grant for one file does not open another, and the refused tries do not use it up, since
    // the next save works.
    EXPECT_FALSE(call("text_save", {{"path", startup.string()}, {"text", "a"}}).ok);
    EXPECT_TRUE(call("text_save", {{"path", (dir / "lines.txt").string()}, {"text", "a"}}).ok);
    // The grant was spent by the save before, so the file must still hold the first text.
    EXPECT_FALSE(call("text_save", {{"path", (dir / "lines.txt").string()}, {"text", "b"}}).ok);
    EXPECT_EQ(oracle::read_file(dir / "lines.txt"), "\xEF\xBB\xBF"
                                                    "a");
    EXPECT_EQ(oracle::read_file(startup), "# mine\n");
}

// A name that is not UTF-8 comes from the page as the file:// URI of its bytes: it opens that
// file, and a write to it still needs the save dialog's answer for that very path.
TEST_F(SubtitleCommands, UriFormOfANameThatIsNotUtf8OpensItsFileAndKeepsTheGrantCheck) {
    oracle::write_file(dir / "caf\xE9.srt", "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n\n");
    // JSON text must be UTF-8, so the raw name can't be sent. path_text gives a form that can be,
    // and the command turns it back into the same bytes.
    auto cues = call("sub_cues", {{"path", uri::path_text((dir / "caf\xE9.srt").native())}});
    ASSERT_TRUE(cues.ok) << cues.error;
    ASSERT_EQ(cues.value.size(), 1u);
    EXPECT_EQ(cues.value[0]["text"], "Bonjour");

    const auto target = dir / "notes\xE9.txt";
    const auto sent = uri::path_text(target.native());
    // The granted name has the same odd byte but is another file. The check has to compare the
    // real bytes, and a refused save must not leave an empty file behind.
    app.write_grants().grant(dir / "other\xE9.txt");
    EXPECT_FALSE(call("text_save", {{"path", sent}, {"text", "a"}}).ok);
    EXPECT_FALSE(std::filesystem::exists(target));
    app.write_grants().grant(target);
    EXPECT_TRUE(call("text_save", {{"path", sent}, {"text", "a"}}).ok);
    EXPECT_EQ(oracle::read_file(target), "\xEF\xBB\xBF"
                                         "a");
}

// Both font commands over a private fontconfig that knows one font file, stored in a
// subfolder under a Korean family's file name.
TEST_F(SubtitleCommands, FontCommandsReadThePrivateFontconfig) {
    // The test needs a real font file and is skipped on systems that lack this one.
    const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!fs::exists(font))
        GTEST_SKIP() << "no DejaVu Sans";
    fs::create_directories(dir / "fonts" / "nanum");
    // The file's name and the family stored inside it differ on purpose. This tells apart a lookup
    // by file name from one that reads the font itself.
    fs::copy_file(font, dir / "fonts" / "nanum" / "NanumGothic.ttf");
    // The configuration names a cache folder of its own, so the user's font cache is neither read
    // nor changed.
    oracle::write_file(dir / "fonts.conf", "<?xml version=\"1.0\"?><fontconfig><dir>" +
                                               (dir / "fonts").string() + "</dir><cachedir>" +
                                               (dir / "fc-cache").string() +
                                               "</cachedir></fontconfig>");
    const char* before = std::getenv("FONTCONFIG_FILE");
    // The value is copied because a later setenv may change or free what getenv pointed to.
    std::string saved = before ? before : "";
    ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);

    // Each call waits for its answer, so both commands have finished before the variable is put
    // back. That comes ahead of the ASSERTs, which could leave the test early.
    auto korean = call("sub_fonts");
    auto system = call("system_fonts");
    if (before)
        ::setenv("FONTCONFIG_FILE", saved.c_str(), 1);
    else
        ::unsetenv("FONTCONFIG_FILE");

    ASSERT_TRUE(korean.ok);
    // sub_fonts reports the Korean family by the file's name, although the font inside is DejaVu
    // Sans.
    EXPECT_EQ(korean.value, (Ordered{"NanumGothic"}));
    ASSERT_TRUE(system.ok);
    ASSERT_EQ(system.value.size(), 1u);
    EXPECT_EQ(keys_of(system.value[0]), (Keys{"family", "label", "korean"}));
    // system_fonts goes by the family in the font data, so the file's Korean name does not set the
    // korean flag.
    EXPECT_EQ(system.value[0]["family"], "DejaVu Sans");
    EXPECT_EQ(system.value[0]["label"], "DejaVu Sans");
    EXPECT_EQ(system.value[0]["korean"], false);
}

} // namespace
