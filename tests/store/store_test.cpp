/*
 * Exercises the storage layer on real files: atomic writes, writes of the user's own files,
 * document loading, the choice of the data directory and tool version records. Tests arrange a
 * state inside their own temporary folder, call the store, then check both the returned value and
 * what is left on disk, including modes and side files. The UI language and the umask are shared
 * by the whole process, so tests that depend on them set them first.
 */
#include "store/meta.hpp"
#include "store/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "i18n/i18n.hpp"
#include "tests/store/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_store::read_text;
using testing_store::TempDir;
using testing_store::write_text;

class StoreWrite : public ::testing::Test {
  protected:
    // One test below switches the language to 0. Setting it before each test keeps the English
    // messages compared here independent of test order.
    void SetUp() override { i18n::ui_language = 1; }
    TempDir dir;
};

mode_t mode_of(const fs::path& p) {
    // lstat reports on a link itself rather than its target. The mask drops the file type, so a
    // regular file's 0100600 becomes 0600.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(StoreWrite, CreatesTheFolderAndLeavesNoTemporaryFile) {
    fs::path target = dir / "a/b/doc.json";
    ASSERT_TRUE(store::write_atomic(target, "{}"));
    EXPECT_EQ(read_text(target), "{}");
    EXPECT_FALSE(fs::exists(dir / "a/b/doc.json.tmp"));
    // Documents written this way are private to the owner, and so is the outer of the two folders
    // created on the way. Files written with write_user_file follow the umask instead.
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    // The second write meets an existing target and must replace its whole content.
    ASSERT_TRUE(store::write_atomic(target, "[1]"));
    EXPECT_EQ(read_text(target), "[1]");
}

TEST_F(StoreWrite, FailuresKeepTheOldDocument) {
    struct Case {
        std::string name;
        std::function<fs::path()> arrange; // returns the target path
        std::string error_prefix;
        // Whether something exists at the temporary name afterwards. It is true just for the case
        // that puts a folder there itself, which the failed write must leave alone.
        bool tmp_left;
    };
    const Case cases[] = {
        {"a file where the folder should be",
         [&] {
             // A regular file cannot have children, so creating the folder part of the path fails
             // before any document is written.
             write_text(dir / "blocker", "x");
             return dir / "blocker/doc.json";
         },
         "Can't create the save folder: Not a directory (os error 20)", false},
        {"a folder named like the temporary file",
         [&] {
             write_text(dir / "t/doc.json", "old");
             fs::create_directories(dir / "t/doc.json.tmp");
             return dir / "t/doc.json";
         },
         "Save failed: Is a directory (os error 21)", true},
        {"an over-long name", [&] { return dir / std::string(300, 'n'); },
         "Save failed: File name too long (os error 36)", false},
        {"a folder in place of the target",
         [&] {
             // A file cannot take the place of a folder, so the failure comes at the target, and
             // the temporary file has to be cleaned up. The expected prefix stops before the
             // system's text, leaving the exact reason open.
             write_text(dir / "r/doc.json/inside", "keep");
             return dir / "r/doc.json";
         },
         "Save failed: ", false},
    };
    for (const auto& c : cases) {
        fs::path target = c.arrange();
        // For the 300-character name the status query itself fails. With ec that reads as false,
        // where the other overload would throw and end the test.
        std::error_code ec;
        std::string before = fs::is_regular_file(target, ec) ? read_text(target) : "";
        auto written = store::write_atomic(target, "new");
        ASSERT_FALSE(written) << c.name;
        EXPECT_TRUE(written.error().starts_with(c.error_prefix))
            << c.name << ": " << written.error();
        if (fs::is_regular_file(target, ec)) {
            EXPECT_EQ(read_text(target), before) << c.name;
        }
        // The suffix is appended to the full name, so doc.json is checked at doc.json.tmp.
        EXPECT_EQ(fs::exists(store::with_suffix(target, ".tmp"), ec), c.tmp_left) << c.name;
    }
}

TEST_F(StoreWrite, DoesNotFollowALinkAtTheTemporaryName) {
    write_text(dir / "victim", "precious");
    // Opening the temporary name in the ordinary way would go through this link and overwrite
    // victim. The write has to fail and leave the link's target as it was.
    fs::create_symlink(dir / "victim", dir / "doc.json.tmp");
    auto written = store::write_atomic(dir / "doc.json", "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(read_text(dir / "victim"), "precious");
}

TEST_F(StoreWrite, MessagesFollowTheCurrentLanguage) {
    write_text(dir / "blocker", "x");
    // Messages are chosen at the time of the failure, so changing the language between two calls
    // is enough. SetUp puts it back for the next test.
    i18n::ui_language = 0;
    auto written = store::write_atomic(dir / "blocker/x.json", "{}");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("저장 폴더를 만들 수 없습니다: ")) << written.error();
}

// The process's umask for one test.
class Umask {
  public:
    // umask returns the previous mask while setting the new one, so a single call both applies and
    // remembers.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    // The mask belongs to the process; without this, later tests would create files with the wrong
    // modes.
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t old_;
};

TEST_F(StoreWrite, UserFilesAndTheirFoldersTakeTheUmask) {
    struct Case {
        mode_t umask, file, folder;
    };
    // Files start from 0666 and folders from 0777, less the mask's bits: for 027 that gives 0640
    // and 0750.
    const Case cases[] = {{022, 0644, 0755}, {002, 0664, 0775}, {027, 0640, 0750}};
    for (const auto& c : cases) {
        Umask mask(c.umask);
        // to_string prints decimal, so mask 022 uses a folder named 18. The three names differ,
        // which means each case creates its folders anew under its own mask.
        const std::string name = std::to_string(c.umask);
        fs::path target = dir / name / "lists/new.m3u8";
        ASSERT_TRUE(store::write_user_file(target, "#EXTM3U\n")) << name;
        EXPECT_EQ(read_text(target), "#EXTM3U\n");
        EXPECT_EQ(mode_of(target), c.file) << name;
        EXPECT_EQ(mode_of(dir / name / "lists"), c.folder) << name;
        // The outer folder is created by the same call and has to follow the umask too.
        EXPECT_EQ(mode_of(dir / name), c.folder) << name;
        EXPECT_FALSE(fs::exists(store::with_suffix(target, ".tmp"))) << name;
    }
}

TEST_F(StoreWrite, AUserFileKeepsItsModeAndALinkOfTheUsersStays) {
    Umask mask(022);
    fs::path target = dir / "kept.srt";
    write_text(target, "old");
    ::chmod(target.c_str(), 0604);
    // Under umask 022 a new file would get 0644, so finding 0604 afterwards shows that the mode
    // came from the file being replaced.
    ASSERT_TRUE(store::write_user_file_plain(target, "new"));
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0604u);

    // A stale temporary of another mode does not pass its mode on.
    write_text(dir / "fresh.srt.tmp", "stale");
    ::chmod((dir / "fresh.srt.tmp").c_str(), 0600);
    // The leftover has mode 0600. Reusing it as it stands would give the new file that mode
    // instead of 0644.
    ASSERT_TRUE(store::write_user_file_plain(dir / "fresh.srt", "x"));
    EXPECT_EQ(mode_of(dir / "fresh.srt"), 0644u);

    // The link is written through: it stays a link and its target gets the bytes.
    write_text(dir / "real/list.m3u", "old");
    ::chmod((dir / "real/list.m3u").c_str(), 0640);
    // The link's text is relative and resolves from the folder holding the link, not from the
    // working directory.
    fs::create_symlink("real/list.m3u", dir / "list.m3u");
    ASSERT_TRUE(store::write_user_file(dir / "list.m3u", "new list"));
    EXPECT_TRUE(fs::is_symlink(dir / "list.m3u"));
    EXPECT_EQ(read_text(dir / "real/list.m3u"), "new list");
    EXPECT_EQ(mode_of(dir / "real/list.m3u"), 0640u);
    // The temporary could sit beside the link or beside the real file, so both places are checked.
    EXPECT_FALSE(fs::exists(dir / "list.m3u.tmp"));
    EXPECT_FALSE(fs::exists(dir / "real/list.m3u.tmp"));
}

TEST_F(StoreWrite, AFailedUserWriteKeepsTheFileAndLeavesNoTemporary) {
    fs::path target = dir / "t/clip.srt";
    write_text(target, "old");
    write_text(dir / "t/clip.srt.part/inside", "x"); // a folder at the temporary name
    // temp_suffix moves the temporary name from .tmp to .part, which makes this write collide with
    // the folder set up above. That folder is not empty, so a simple remove cannot clear it out of
    // the way.
    auto written = store::write_user_file_plain(target, "new", {.temp_suffix = ".part"});
    ASSERT_FALSE(written);
    EXPECT_EQ(read_text(target), "old");

    write_text(dir / "blocker", "x");
    auto blocked = store::write_user_file(dir / "blocker/list.m3u", "x");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Can't create the save folder: Not a directory (os error 20)");

    // Without folder creation a missing folder is a write failure.
    auto missing = store::write_user_file_plain(dir / "gone/x.srt", "x", {.create_folders = false});
    ASSERT_FALSE(missing);
    // The plain variant returns the system's text by itself, while write_user_file puts a
    // translated sentence before it, as the checks above and below show.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir / "gone"));

    // The link points at itself, so following it never reaches a file. The write must end in an
    // error rather than keep resolving.
    fs::create_symlink("loop", dir / "loop");
    auto looped = store::write_user_file(dir / "loop", "x");
    ASSERT_FALSE(looped);
    EXPECT_TRUE(looped.error().starts_with("Save failed: ")) << looped.error();
}

// A document shaped like the small ones of the data directory.
struct Doc {
    bool resume = true;
    double volume = 100;
    // Maps JSON keys to members for reading. The record is a function static, so it is built once
    // and the returned reference stays valid.
    static const json::Record<Doc>& json_record() {
        static const json::Record<Doc> r{
            "Doc", {json::field("resume", &Doc::resume), json::field("volume", &Doc::volume)}};
        return r;
    }
};

// Hands the loader a parser and a factory for the default document. The factory supplies the
// values when the text cannot be used, as with volume 100 after a corrupt load below.
store::Loaded<Doc> load_doc(const fs::path& path) {
    return store::load_document<Doc>(
        path, [](std::string_view t) { return json::from_text<Doc>(t); }, [] { return Doc{}; });
}

class StoreLoad : public ::testing::Test {
  protected:
    TempDir dir;
    fs::path file = dir / "settings.json";
};

TEST_F(StoreLoad, OutcomesOfEveryKindOfFile) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        store::LoadOutcome outcome;
        // Whether a .bak copy is expected, which holds exactly for the corrupt cases. A folder of
        // that name has no bytes to copy and counts as unreadable instead.
        bool bak;
    };
    // An unknown key is accepted and a missing one keeps its default, but the syntax is strict: a
    // byte-order mark, a comment, a trailing comma or a repeated key makes the file corrupt, as
    // does a value of the wrong type.
    const Case cases[] = {
        {"missing", [] {}, store::LoadOutcome::Missing, false},
        {"valid", [&] { write_text(file, R"({"volume": 80})"); }, store::LoadOutcome::Loaded,
         false},
        {"unknown key", [&] { write_text(file, R"({"x": {"y": [1]}})"); },
         store::LoadOutcome::Loaded, false},
        {"empty", [&] { write_text(file, ""); }, store::LoadOutcome::Corrupt, true},
        {"only a brace", [&] { write_text(file, "{"); }, store::LoadOutcome::Corrupt, true},
        {"byte-order mark", [&] { write_text(file, "\xEF\xBB\xBF{}"); },
         store::LoadOutcome::Corrupt, true},
        {"comment", [&] { write_text(file, "{} // x"); }, store::LoadOutcome::Corrupt, true},
        {"trailing comma", [&] { write_text(file, R"({"resume": true,})"); },
         store::LoadOutcome::Corrupt, true},
        {"duplicate key", [&] { write_text(file, R"({"resume": true, "resume": false})"); },
         store::LoadOutcome::Corrupt, true},
        {"wrong type", [&] { write_text(file, R"({"volume": "80"})"); },
         store::LoadOutcome::Corrupt, true},
        {"null value", [&] { write_text(file, R"({"resume": null})"); },
         store::LoadOutcome::Corrupt, true},
        {"folder of that name", [&] { fs::create_directories(file); },
         store::LoadOutcome::Unreadable, false},
    };
    for (const auto& c : cases) {
        // The cases share one path, so both the file and its copy go first. A .bak left by an
        // earlier corrupt case would otherwise make the next check pass or fail for the wrong
        // reason.
        fs::remove_all(file);
        fs::remove(store::with_suffix(file, ".bak"));
        c.arrange();
        std::string bytes = fs::is_regular_file(file) ? read_text(file) : "";
        auto loaded = load_doc(file);
        EXPECT_EQ(loaded.outcome, c.outcome) << c.name;
        // A corrupt document may be overwritten because its bytes are kept in the .bak copy. An
        // unreadable one has no such copy, so writing is barred.
        EXPECT_EQ(loaded.writable(), c.outcome != store::LoadOutcome::Unreadable) << c.name;
        fs::path bak = store::with_suffix(file, ".bak");
        EXPECT_EQ(fs::exists(bak), c.bak) << c.name;
        if (c.bak) {
            EXPECT_EQ(read_text(bak), bytes) << c.name;
        }
        // Loading must leave the original untouched, even when it is corrupt.
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(read_text(file), bytes) << c.name;
        }
    }
}

TEST_F(StoreLoad, TheBakCopyIsReplacedOnEachLoad) {
    write_text(file, "{");
    write_text(store::with_suffix(file, ".bak"), "an older copy");
    auto loaded = load_doc(file);
    EXPECT_EQ(loaded.outcome, store::LoadOutcome::Corrupt);
    EXPECT_EQ(read_text(store::with_suffix(file, ".bak")), "{");
    // The document falls back to the default after the failed parse.
    EXPECT_EQ(loaded.document.volume, 100);
}

class DataDir : public ::testing::Test {
  protected:
    TempDir dir;
    // Fills in the sources below the environment override, so a test can remove them one at a time
    // and watch the next take over. The app and tmp folders are created here, while the XDG and
    // home folders are left for the code under test to make.
    store::DataDirInputs inputs() {
        store::DataDirInputs in;
        in.executable = dir / "app/quen";
        in.xdg_data_home = (dir / "xdg").string();
        in.home = (dir / "home").string();
        in.temp_dir = dir / "tmp";
        in.uid = ::getuid();
        in.identifier = "net.tarnwick.quen";
        fs::create_directories(dir / "app");
        fs::create_directories(dir / "tmp");
        return in;
    }
};

TEST_F(DataDir, SourcesInOrder) {
    auto in = inputs();
    in.quen_data_dir = " " + (dir / "env").string() + " ";
    fs::create_directories(dir / "app/data");
    EXPECT_EQ(store::data_dir(in), fs::path(*in.quen_data_dir)); // untrimmed
    EXPECT_TRUE(fs::is_directory(*in.quen_data_dir));

    // A value of blanks counts as unset, so the folder beside the executable is next.
    in.quen_data_dir = " \t";
    EXPECT_EQ(store::data_dir(in), dir / "app/data");

    fs::remove(dir / "app/data");
    // The portable location counts only as a folder; a file of the same name is passed over.
    write_text(dir / "app/data", "a file, not a folder");
    EXPECT_EQ(store::data_dir(in), dir / "xdg/net.tarnwick.quen");
    EXPECT_EQ(mode_of(dir / "xdg/net.tarnwick.quen"), 0700u);

    // A relative XDG path is ignored and the usual place under the home folder is used.
    in.xdg_data_home = "relative";
    EXPECT_EQ(store::data_dir(in), dir / "home/.local/share/net.tarnwick.quen");

    in.xdg_data_home.reset();
    in.home.reset();
    // With no home known, the user id in the name keeps users of one temporary folder apart.
    fs::path temp = dir / "tmp" / ("Quen-" + std::to_string(::getuid()));
    EXPECT_EQ(store::data_dir(in), temp);
    EXPECT_EQ(mode_of(temp), 0700u);
}

TEST_F(DataDir, PortableFolderThroughALink) {
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "app");
    fs::create_directory_symlink(dir / "elsewhere", dir / "app/data");
    // A link to a folder is accepted, and the answer is the link's own path rather than the folder
    // it leads to.
    EXPECT_EQ(store::portable_data_dir(dir / "app/quen"), dir / "app/data");
}

TEST_F(DataDir, TemporaryFallbackRefusesALinkedName) {
    auto in = inputs();
    in.xdg_data_home.reset();
    in.home.reset();
    fs::create_directories(dir / "attacker");
    // The expected fallback name is already taken by a link to another folder, so a different name
    // directly under tmp must be chosen.
    fs::create_directory_symlink(dir / "attacker",
                                 dir / "tmp" / ("Quen-" + std::to_string(::getuid())));
    fs::path chosen = store::data_dir(in);
    EXPECT_NE(chosen, dir / "tmp" / ("Quen-" + std::to_string(::getuid())));
    EXPECT_EQ(chosen.parent_path(), dir / "tmp");
    // mode_of does not follow links, so 0700 describes the chosen entry itself.
    EXPECT_EQ(mode_of(chosen), 0700u);
}

} // namespace

namespace {

TEST(StoreMeta, ToolVersionRecords) {
    testing_store::TempDir dir;
    // An absent checkedAt reads as 0. A number spelled with a fraction or an exponent spoils the
    // whole record, so the version comes back empty as well, even for 1e3, which is a whole
    // number.
    const std::pair<std::string, store::Meta> cases[] = {
        {R"({"version": "2025.01.01"})", {"2025.01.01", 0}},
        {R"({"version": "v", "checkedAt": 1700000000000})", {"v", 1700000000000}},
        {R"({"version": "v", "checkedAt": 1.5})", {"", 0}},
        {R"({"version": "v", "checkedAt": 1e3})", {"", 0}},
        {R"({"version": null})", {"", 0}},
    };
    for (const auto& [text, expected] : cases) {
        testing_store::write_text(dir / "yt-dlp.json", text);
        auto meta = store::load_ytdlp_meta(dir.path());
        EXPECT_EQ(meta.version, expected.version) << text;
        EXPECT_EQ(meta.checkedAt, expected.checkedAt) << text;
    }
    // Nothing wrote this tool's record, and a missing file gives an empty version, not an error.
    EXPECT_EQ(store::load_deno_meta(dir.path()).version, "");
    // Pins the exact text: two-space indent, version first and no newline at the end.
    EXPECT_EQ(store::meta_text({"1.2", 5}), "{\n  \"version\": \"1.2\",\n  \"checkedAt\": 5\n}");
}

} // namespace
