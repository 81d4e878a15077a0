/*
 * Checks how the program's documents are loaded at setup, written at exit and kept loadable when
 * the process is killed. The Documents fixture runs setup_documents on a fake app in a temporary
 * folder; its tests change a store, mark it dirty, call flush_documents and read the files back.
 * The kill tests start a separate process through Driver, count the lines it prints as rounds of
 * changes, and parse what it has left on disk.
 */
#include "app/setup/documents.hpp"
#include "tests/support/test_paths.hpp"

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "history/history.hpp"
#include "history/marks.hpp"
#include "music/music.hpp"
#include "podcast/podcast.hpp"
#include "settings/settings.hpp"
#include "shell/fake.hpp"
#include "tests/store/fixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_store::read_text;
using testing_store::TempDir;
using testing_store::write_text;

// The environment is set before setup_documents runs, so that the documents land in the test's own
// folder, where data() looks for them. A failed ASSERT in SetUp makes gtest skip the test body, so
// the tests can rely on the states being there.
class Documents : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QUEN_DATA_DIR", (dir / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        ASSERT_TRUE(lib::setup_documents(app));
    }
    void TearDown() override { ::unsetenv("QUEN_DATA_DIR"); }

    // Declared before app and so destroyed after it: the folder's object outlives the states that
    // app holds.
    TempDir dir;
    shell::FakeApp app;
    fs::path data() const { return dir / "data"; }
};

TEST_F(Documents, AFreshDirectoryStartsFromDefaultsAndWritesNothing) {
    EXPECT_TRUE(app.state<settings::SettingsState>());
    EXPECT_TRUE(app.state<history::HistoryState>());
    EXPECT_TRUE(app.state<marks::MarksState>());
    EXPECT_TRUE(app.state<music::MusicState>());
    auto podcasts = app.state<podcast::PodcastState>();
    ASSERT_TRUE(podcasts);
    EXPECT_EQ(podcasts->download_dir, data() / "podcasts");
    lib::flush_documents(app);
    // Only the cover cache's folder is made; no file is written.
    EXPECT_TRUE(fs::is_directory(data() / "music" / "art"));
    for (const auto& entry : fs::recursive_directory_iterator(data()))
        EXPECT_TRUE(entry.is_directory()) << entry.path();
    EXPECT_FALSE(fs::exists(data() / "music" / "index.json"));
}

// Three documents are dirty and history's write is made to fail by a folder standing where its
// temporary file should go. Settings and marks must be written all the same, and history must stay
// dirty so that its change is not taken for saved.
TEST_F(Documents, ExitWritesOnlyDirtyDocumentsAndGoesOnAfterAFailure) {
    auto settings_state = app.state<settings::SettingsState>();
    settings_state->store->with_document([](settings::Settings& s) { s.volume = 33; });
    settings_state->store->mark_dirty();
    auto marks_state = app.state<marks::MarksState>();
    marks_state->store->with_document([](marks::Marks& m) {
        m.bookmarks["/a.mkv"] = {marks::Bookmark{1.0, "x", 2}};
    });
    marks_state->store->mark_dirty();
    auto history_state = app.state<history::HistoryState>();
    history_state->store->mark_dirty();
    fs::create_directories(data() / "history.json.tmp"); // history's write fails

    lib::flush_documents(app);

    EXPECT_FALSE(fs::exists(data() / "history.json"));
    EXPECT_TRUE(history_state->store->dirty());
    EXPECT_EQ(settings::deserialize_settings(read_text(data() / "settings.json"))->volume, 33);
    auto marks_doc = marks::read_marks(read_text(data() / "marks.json"));
    ASSERT_TRUE(marks_doc) << marks_doc.error();
    EXPECT_TRUE(marks_doc->bookmarks.contains("/a.mkv"));

    // Settings was written by the first flush and is clean now, so a second flush must leave the
    // file alone; an unchanged modification time shows it.
    auto mtime = fs::last_write_time(data() / "settings.json");
    lib::flush_documents(app);
    EXPECT_EQ(fs::last_write_time(data() / "settings.json"), mtime);
}

// The load order is compared whole, so a new document step has to be added here too. Of the flush
// order only the third place is fixed, and the size is asserted first because flushes[2] would
// otherwise read past the end.
TEST(DocumentSteps, PodcastsLoadAfterHistoryAndAreFlushedThird) {
    std::vector<std::string_view> loads, flushes;
    for (const auto& step : lib::document_steps())
        loads.push_back(step.name);
    for (const auto& step : lib::flush_steps())
        flushes.push_back(step.name);
    EXPECT_EQ(loads,
              (std::vector<std::string_view>{"settings.json", "history.json", "podcasts.json",
                                             "marks.json", "music", "playlists.json"}));
    ASSERT_GE(flushes.size(), 3u);
    EXPECT_EQ(flushes[2], "podcasts.json");
}

TEST_F(Documents, ExitWritesThePodcasts) {
    auto podcasts = app.state<podcast::PodcastState>();
    podcasts->store->with_document([](podcast::PodcastDb& db) {
        podcast::Show show;
        show.feed_url = "https://feed";
        show.title = "T";
        db.shows.push_back(show);
    });
    podcasts->store->mark_dirty();
    lib::flush_documents(app);
    auto db = podcast::read_document(read_text(data() / "podcasts.json"));
    ASSERT_TRUE(db) << db.error();
    ASSERT_EQ(db->shows.size(), 1u);
    EXPECT_EQ(db->shows[0].feed_url, "https://feed");
}

// The driver process: sets the documents up and changes them until it is killed; each line
// it prints is one round of changes.
class Driver {
  public:
    explicit Driver(std::vector<std::string> args) {
        const std::string driver =
            std::string(QUEN_TEST_BUILD_DIR) + "/tests/app/quen_store_driver";
        EXPECT_TRUE(fs::exists(driver));
        args.insert(args.begin(), driver);
        // argv points into the strings of args, so args must not change from here until the spawn.
        // posix_spawn needs the closing null pointer.
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        EXPECT_EQ(::posix_spawn(&pid_, driver.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        // With the parent's copy of the write end closed, the driver's death ends the stream. Were
        // it left open, fgets would wait forever and next_round could not return false.
        progress_ = ::fdopen(pipe_fds[0], "r");
    }
    ~Driver() {
        ::kill(pid_, SIGKILL);
        // Waiting reaps the process and also makes sure it is gone, so a test that reads the files
        // after this scope sees them at rest.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(progress_);
    }
    // A copy would kill and wait for the same process and close the same stream a second time.
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Waits for the next round of changes; false once the driver has ended.
    bool next_round() {
        // Fits 63 characters: a longer line would be read in pieces and counted as more than one
        // round.
        char line[64];
        return std::fgets(line, sizeof line, progress_) != nullptr;
    }

  private:
    pid_t pid_ = 0;
    FILE* progress_ = nullptr;
};

TEST(DocumentsUnderKill, EveryDocumentOnDiskAlwaysLoads) {
    TempDir dir;
    // The fixed seed gives the same run lengths each time. The folder is shared by all eight
    // rounds, so each driver after the first starts from whatever the killed one before it left
    // behind.
    std::mt19937 random(12345);
    for (int round = 0; round < 8; ++round) {
        {
            // Killed after a random number of rounds.
            Driver driver({dir.path().string()});
            int wanted = std::uniform_int_distribution<int>(1, 60)(random);
            for (int seen = 0; seen < wanted && driver.next_round();)
                ++seen;
        }
        for (const char* name : {"settings.json", "history.json", "marks.json"}) {
            fs::path file = dir / name;
            // The kill may come before a document's first write, so a missing file is no failure
            // in itself; only a file that is there must parse. settings.json is held to more
            // below: it must exist after each round.
            if (!fs::exists(file))
                continue;
            std::string text = read_text(file);
            bool loads = std::string(name) == "settings.json"
                             ? bool(settings::deserialize_settings(text))
                         : std::string(name) == "history.json" ? bool(history::read_history(text))
                                                               : bool(marks::read_marks(text));
            EXPECT_TRUE(loads) << "round " << round << ": " << name << " = " << text.substr(0, 200);
        }
        EXPECT_TRUE(fs::exists(dir / "settings.json")) << "round " << round;
    }
}

// Changes that keep coming faster than the document's debounce still reach the disk while they
// come: the file is read with the driver still changing it, and the driver is then killed.
TEST(DocumentsUnderKill, ASteadyStreamOfChangesIsOnDiskWhileItLasts) {
    struct Case {
        const char* document;
        const char* file;
        std::chrono::milliseconds interval;
    };
    for (const Case& c : {Case{"history", "history.json", std::chrono::milliseconds(1000)},
                          Case{"settings", "settings.json", std::chrono::milliseconds(100)}}) {
        TempDir dir;
        const fs::path file = dir / c.file;
        // Rounds enough to outlast the longest wait three times over.
        const long rounds = 3 * std::chrono::milliseconds(store::kLongestSaveWait) / c.interval;
        Driver driver({dir.path().string(), c.document, std::to_string(c.interval.count())});
        long seen = 0;
        // next_round blocks until the driver's next line, which paces the polling. The bound is a
        // count of rounds: if the longest wait were 2 s, it would be 6 rounds at 1000 ms and 60 at
        // 100 ms.
        while (!fs::exists(file) && seen < rounds && driver.next_round())
            ++seen;
        if (!fs::exists(file)) {
            ADD_FAILURE() << c.file << " not written in " << seen << " rounds of changes";
            // Goes on to the next case, so one document's failure does not hide the other's
            // result.
            continue;
        }
        // The driver lives until the end of this iteration and may be saving during the read, so
        // the file must hold a whole document at each moment.
        const std::string text = read_text(file);
        const bool loads = std::string_view(c.document) == "history"
                               ? history::read_history(text).has_value()
                               : settings::deserialize_settings(text).has_value();
        EXPECT_TRUE(loads) << text.substr(0, 200);
    }
}

} // namespace
