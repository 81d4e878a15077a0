/*
 * Checks how disk usage is measured and how kinds of stored data are cleared, on real files in a
 * temporary folder. The fixture derives one set of paths from a data and a music folder, and the
 * tests fill those paths, call the storage functions and then look at both the result and the
 * disk.
 */
#include "store/storage.hpp"

#include <gtest/gtest.h>

#include "i18n/i18n.hpp"
#include "shell/fake.hpp"
#include "tests/store/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_store::TempDir;
using testing_store::write_text;

class Storage : public ::testing::Test {
  protected:
    void SetUp() override { i18n::ui_language = 1; }
    TempDir dir;
    shell::FakeApp app;
    storage::StoragePaths paths = storage::storage_paths(dir / "data", dir / "music");
};

TEST_F(Storage, SizesCountFilesAndNeverLinks) {
    write_text(paths.podcasts / "a.mp3", std::string(1000, 'x'));
    fs::create_directories(paths.podcasts / "empty");
    write_text(dir / "big/blob", std::string(5000, 'b'));
    // Following either link would add the blob's 5000 bytes to the 1000 of a.mp3.
    fs::create_directory_symlink(dir / "big", paths.podcasts / "link-to-folder");
    fs::create_symlink(dir / "big/blob", paths.podcasts / "link-to-file");
    EXPECT_EQ(storage::dir_size(paths.podcasts), 1000u);
    write_text(paths.podcasts / "x/y/b.mp3", std::string(1000, 'x'));
    EXPECT_EQ(storage::dir_size(paths.podcasts), 2000u);
    EXPECT_EQ(storage::dir_size(dir / "missing"), 0u);
}

TEST_F(Storage, UsageLeavesOutAMissingRecordingsFolder) {
    auto usage = storage::measure_usage(paths);
    ASSERT_TRUE(usage);
    EXPECT_EQ(json::compact(storage::write_usage(*usage)),
              R"({"podcastsBytes":0,"thumbsBytes":0})");
    // An existing but empty folder reports 0, whereas a missing one has no key at all, so a reader
    // can tell the two apart.
    fs::create_directories(*paths.recordings);
    usage = storage::measure_usage(paths);
    ASSERT_TRUE(usage);
    EXPECT_EQ(json::compact(storage::write_usage(*usage)),
              R"({"podcastsBytes":0,"thumbsBytes":0,"recordingsBytes":0})");
}

TEST_F(Storage, OnlyTheTwoKindsClear) {
    write_text(paths.thumbs / "t.jpg", "jpeg");
    write_text(*paths.recordings / "r.mp3", "keep");
    // Kinds match exactly: a different case or a trailing space is refused, and so is recordings,
    // although that folder exists.
    for (std::string_view kind : {"recordings", "", "Thumbs", "podcasts "}) {
        auto r = storage::clear_kind(app, paths, kind);
        ASSERT_FALSE(r) << kind;
        EXPECT_EQ(r.error(), "This item can't be deleted");
    }
    EXPECT_TRUE(fs::exists(paths.thumbs / "t.jpg"));
    ASSERT_TRUE(storage::clear_kind(app, paths, "thumbs"));
    // Clearing removes the folder itself, not just its content.
    EXPECT_FALSE(fs::exists(paths.thumbs));
    ASSERT_TRUE(storage::clear_kind(app, paths, "thumbs")); // nothing there: fine
    EXPECT_TRUE(fs::exists(*paths.recordings / "r.mp3"));
}

} // namespace
