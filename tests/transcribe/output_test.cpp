// Where a transcription's subtitles go and how they are copied there.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "i18n/i18n.hpp"
#include "subtitles/subcues.hpp"
#include "transcribe/output.hpp"

namespace {

namespace fs = std::filesystem;
using transcribe::output_candidates;
using transcribe::output_language;
using transcribe::save_srt;

// Owns one fresh folder per instance. The destructor removes it with its content, so a path made
// from it is good only while the object lives.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quen-transcribe-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code form does not throw; an exception leaving a destructor would end the
        // program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    // Inserting an empty buffer sets the stream's failbit, but str() still returns "". A file that
    // could not be opened reads as "" too.
    out << in.rdbuf();
    return out.str();
}

TEST(TranscribeOutput, LanguageOfTheName) {
    EXPECT_EQ(output_language("ja", true, std::nullopt), "en");
    // The third argument counts only when the first is "auto": here "fr" replaces it, while "ko"
    // below stays "ko".
    EXPECT_EQ(output_language("auto", false, "fr"), "fr");
    EXPECT_EQ(output_language("auto", false, std::nullopt), "auto");
    EXPECT_EQ(output_language("ko", false, "fr"), "ko");
}

TEST(TranscribeOutput, Targets) {
    using V = std::vector<fs::path>;
    fs::path subs = "/data/subtitles";
    // The order matters: save_srt tries the folder beside the source first and the subtitles
    // folder after it.
    EXPECT_EQ(output_candidates("/videos/a.mkv", "ko", subs),
              (V{"/videos/a.ko.quen.srt", "/data/subtitles/a.ko.quen.srt"}));
    EXPECT_EQ(output_candidates("file:///videos/a.mkv", "ko", subs),
              (V{"/videos/a.ko.quen.srt", "/data/subtitles/a.ko.quen.srt"}));
    EXPECT_EQ(output_candidates("FILE:///videos/a.mkv", "ko", subs),
              (V{"/videos/a.ko.quen.srt", "/data/subtitles/a.ko.quen.srt"}));
    // Only the all-lower and all-upper spellings of the scheme are read as a local path here. The
    // mixed one loses the place beside the video.
    EXPECT_EQ(output_candidates("File:///videos/a.mkv", "ko", subs),
              (V{"/data/subtitles/a.ko.quen.srt"}));
    EXPECT_EQ(output_candidates("https://x.test/v/Trip%2001.mkv?a=1", "en", subs),
              (V{"/data/subtitles/Trip 01.en.quen.srt"}));
    EXPECT_EQ(output_candidates("a.mkv", "ko", subs), (V{"/data/subtitles/a.ko.quen.srt"}));
}

TEST(TranscribeOutput, SavesBesideTheSourceReplacingAnOldFile) {
    TempDir dir;
    fs::create_directories(dir / "videos");
    write(dir / "work.srt", "1\r\n00:00:01,000 --> 00:00:02,000\r\nhi\r\n");
    auto targets = output_candidates((dir / "videos" / "a.mkv").string(), "ko", dir / "subs");
    // An existing file must be replaced where it is, not push the save on to the second target.
    write(targets[0], "old");
    auto saved = save_srt(dir / "work.srt", targets);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, targets[0]);
    EXPECT_EQ(read(*saved), "1\r\n00:00:01,000 --> 00:00:02,000\r\nhi\r\n");
    // The second target's folder is not created when the first target works.
    EXPECT_FALSE(fs::exists(dir / "subs"));
    EXPECT_TRUE(fs::exists(dir / "work.srt"));
    // An empty work file is copied as an empty file.
    write(dir / "work.srt", "");
    EXPECT_EQ(read(*save_srt(dir / "work.srt", targets)), "");
}

TEST(TranscribeOutput, ALongNameIsCutAtACharacterToFitWithItsTemporary) {
    TempDir dir;
    fs::create_directories(dir / "videos");
    write(dir / "work.srt", "x");
    std::string stem;
    for (int i = 0; i < 80; ++i)
        stem += "한"; // 240 bytes: the video's own name fits, its subtitle's did not
    // The stem has 240 bytes. With ".ko.quen.srt" (12) and the temporary's ".part" (5) that makes
    // 257, over the 255 a file name may have. At most 238 bytes are left for the stem, so whole
    // three-byte characters give 237.
    auto targets = output_candidates((dir / "videos" / (stem + ".mkv")).string(), "ko", dir / "s");
    auto saved = save_srt(dir / "work.srt", targets);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->parent_path(), dir / "videos");
    const std::string name = saved->filename().string();
    EXPECT_LE(name.size() + 5, 255u);
    ASSERT_TRUE(name.ends_with(".ko.quen.srt")) << name;
    const std::string kept = name.substr(0, name.size() - 12);
    EXPECT_EQ(kept.size() % 3, 0u) << "cut between the bytes of a character";
    EXPECT_TRUE(stem.starts_with(kept));
    // The second argument is the room the rest of the name takes: 255 - 252 leaves 3 bytes. In the
    // last case 4 are left, "ab한" needs 5, and the whole character goes.
    EXPECT_EQ(subcues::fitted_stem("abc", 252), "abc");
    EXPECT_EQ(subcues::fitted_stem("abcd", 252), "abc");
    EXPECT_EQ(subcues::fitted_stem("ab한", 251), "ab");
}

TEST(TranscribeOutput, FallsBackThenFailsWithTheLastError) {
    i18n::ui_language = 1;
    TempDir dir;
    write(dir / "work.srt", "x");
    // A path below a regular file fails with "Not a directory" even for root, whom folder
    // permissions would not stop.
    write(dir / "file", "not a folder");
    auto targets =
        output_candidates((dir / "file" / "a.mkv").string(), "en", dir / "data" / "subs");
    auto saved = save_srt(dir / "work.srt", targets);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, dir / "data" / "subs" / "a.en.quen.srt");
    EXPECT_EQ(read(*saved), "x");

    auto failed =
        save_srt(dir / "work.srt", {dir / "file" / "a.srt", dir / "file" / "s" / "b.srt"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Couldn't save the subtitle file: Not a directory (os error 20)");
    // The language is a global of the whole program. It is set back before the next ASSERT, which
    // would leave the test on failure.
    i18n::ui_language = 0;
    auto unread = save_srt(dir / "missing.srt", targets);
    i18n::ui_language = 1; // the other tests of this program read English
    ASSERT_FALSE(unread);
    EXPECT_TRUE(unread.error().starts_with("자막 파일을 읽지 못했어요: ")) << unread.error();
    // A link where the temporary goes is not followed, and no temporary is left.
    fs::create_directories(dir / "v");
    // The link's target does not exist, so opening the temporary through the link would create
    // "outside".
    fs::create_symlink(dir / "outside", dir / "v" / "a.ko.quen.srt.part");
    auto beside = output_candidates((dir / "v" / "a.mkv").string(), "ko", dir / "data" / "subs");
    saved = save_srt(dir / "work.srt", beside);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, beside[0]);
    EXPECT_FALSE(fs::exists(dir / "outside"));
    // exists() follows links and is false for a dangling one, so the link itself needs its own
    // check.
    EXPECT_FALSE(fs::is_symlink(dir / "v" / "a.ko.quen.srt.part"));
    EXPECT_FALSE(fs::exists(dir / "v" / "a.ko.quen.srt.part"));
}

// The subtitles are the user's: a new file takes the umask, a replaced one keeps its mode.
TEST(TranscribeOutput, SavedSubtitlesTakeTheUsersModes) {
    TempDir dir;
    fs::create_directories(dir / "videos");
    write(dir / "work.srt", "x");
    auto mode_of = [](const fs::path& p) {
        // Zeroed, so a failed stat gives mode 0 and not a chance value.
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    // The umask belongs to the process, so it is restored before any ASSERT can return. With 002 a
    // new file gets 0666 less 002 = 0664, and a new folder 0775.
    const mode_t old_mask = ::umask(002);
    auto fresh = save_srt(dir / "work.srt", {dir / "videos" / "a.ko.quen.srt"});
    auto fallback = save_srt(dir / "work.srt", {dir / "data" / "subtitles" / "a.ko.quen.srt"});
    // Created as 0664 under this umask, then set to 0640, so a kept mode differs from a fresh one.
    write(dir / "videos" / "b.ko.quen.srt", "old");
    ::chmod((dir / "videos" / "b.ko.quen.srt").c_str(), 0640);
    auto replaced = save_srt(dir / "work.srt", {dir / "videos" / "b.ko.quen.srt"});
    ::umask(old_mask);
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_TRUE(fallback) << fallback.error();
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(mode_of(*fresh), 0664u);
    EXPECT_EQ(mode_of(*fallback), 0664u);
    EXPECT_EQ(mode_of(dir / "data" / "subtitles"), 0775u);
    EXPECT_EQ(read(*replaced), "x");
    EXPECT_EQ(mode_of(*replaced), 0640u);
}

} // namespace
