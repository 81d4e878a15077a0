// The history, marks and library commands driven through the real dispatcher, with their
// documents in a temporary data directory.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/uri.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/recent.hpp"
#include "history/history.hpp"
#include "history/library.hpp"
#include "history/marks.hpp"
#include "shell/fake.hpp"
#include "tests/support/dispatch.hpp"

namespace fs = std::filesystem;
using json::Json;

namespace {

// Counts change signals for the whole process and is not reset between tests, so a test takes the
// value first and compares with it plus one. It is atomic because a command may signal from a
// runtime thread.
std::atomic<int> refreshes{0};

using Answer = testcall::Answer<Json>;

// Opened as binary so that a byte order mark and line ends compare byte for byte. A file that
// cannot be opened reads as an empty string, not as an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own app, dispatcher and data directory, so history and marks start empty.
// Only the change callback and its counter are shared between tests.
class Commands : public ::testing::Test {
  protected:
    // Runs once for the suite, because these hooks are not tied to one app. A history change calls
    // `recent::notify`, which is connected to the lambda that raises `refreshes`.
    static void SetUpTestSuite() {
        history::on_change(recent::notify);
        recent::connect([] { ++refreshes; });
    }

    void SetUp() override {
        // `mkdtemp` overwrites the six X characters in place, so it needs a writable buffer that
        // lives until the result is copied into `data`.
        std::string tmpl = (fs::temp_directory_path() / "quen-cmds-XXXXXX").string();
        data = mkdtemp(tmpl.data());
        history::manage_state(app, data);
        marks::manage_state(app, data);
        dispatcher.bind(history::kCommands);
        dispatcher.bind(marks::kCommands);
        dispatcher.bind(library::kCommands);
    }
    void TearDown() override {
        // Both stores are closed before the directory goes, so that no new save is started while
        // the files are being removed.
        app.state<history::HistoryState>()->store->close();
        app.state<marks::MarksState>()->store->close();
        // A closing saver may still be finishing its last write; cleanup waits it out.
        std::error_code ec;
        // The `error_code` overload reports failure as the largest `uintmax_t` instead of
        // throwing. A file written during the walk leaves the directory non-empty and the removal
        // fails, so it is tried up to 100 times, 10 ms apart, about a second in all.
        for (int i = 0; i < 100 && fs::remove_all(data, ec) == static_cast<std::uintmax_t>(-1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Waits for the answer, which async commands give from a runtime thread.
    Answer call(const std::string& command, Json body = Json::object()) {
        return testcall::call<Json>(dispatcher, command, std::move(body));
    }

    shell::FakeApp app;
    // Must stay declared after `app`: members are built in order of declaration and destroyed in
    // reverse, so the dispatcher never outlives the app it was given.
    lib::Dispatcher dispatcher{app};
    fs::path data;
};

TEST_F(Commands, PositionsAreStoredAndResumed) {
    int before = refreshes;
    // Sends only an address and two whole numbers; title and kind are left out, so the checks
    // below show what the command fills in.
    auto stored = call("history_upsert",
                       {{"item", {{"url", "/v/ep1.mkv"}, {"position", 42}, {"duration", 1400}}}});
    ASSERT_TRUE(stored.ok) << stored.error;
    EXPECT_EQ(stored.value["title"], "ep1.mkv");
    EXPECT_EQ(stored.value["kind"], "video");
    // The position was sent as the integer 42 but is kept as a floating-point number. An unset
    // source is left out of the answer altogether, not sent as null.
    EXPECT_TRUE(stored.value["position"].is_number_float());
    EXPECT_FALSE(stored.value.contains("source"));
    EXPECT_EQ(refreshes, before + 1);

    auto position = call("history_position", {{"url", "/v/ep1.mkv"}});
    ASSERT_TRUE(position.ok);
    // 42 seconds is past the opening seconds and far from the end of 1400, so the position is
    // offered for resuming.
    EXPECT_EQ(position.value, 42.0);
    // Addresses are compared exactly: one leading space makes a different address, which has no
    // stored position and answers null.
    EXPECT_TRUE(call("history_position", {{"url", " /v/ep1.mkv"}}).value.is_null());

    auto list = call("history_list", Json::object());
    ASSERT_TRUE(list.ok);
    ASSERT_EQ(list.value.size(), 1u);
    // A limit of zero means no entries, not "no limit".
    EXPECT_EQ(call("history_list", {{"limit", std::uint64_t{0}}}).value, Json::array());
    EXPECT_EQ(call("history_get", {{"url", "/v/ep1.mkv"}}).value, stored.value);
    // The answer has one slot for each requested address, in the order asked, with null where
    // nothing is stored.
    EXPECT_EQ(call("history_lookup", {{"urls", {"x", "/v/ep1.mkv"}}}).value,
              (Json{nullptr, stored.value}));

    // The exit flush writes what the debounce has not written yet.
    ASSERT_TRUE(store::save_history(*app.state<history::HistoryState>()));
    // Reads the file back with the strict reader, so this also proves that the written form is one
    // the application accepts.
    auto on_disk = history::read_history(read_text(data / "history.json"));
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_EQ(on_disk->items.at(0).url, "/v/ep1.mkv");
}

TEST_F(Commands, BadArgumentsChangeNothing) {
    // A limit has to be a non-negative whole number. A negative number, a fraction and a numeric
    // string are refused, not clamped, rounded or converted.
    for (const auto& limit : {Json(-1), Json(2.5), Json("5")}) {
        auto answer = call("history_list", {{"limit", limit}});
        EXPECT_FALSE(answer.ok) << limit;
        EXPECT_TRUE(answer.error.starts_with("invalid args `limit` for command `history_list`"))
            << answer.error;
    }
    auto no_url = call("history_upsert", {{"item", {{"title", "x"}}}});
    ASSERT_FALSE(no_url.ok);
    EXPECT_NE(no_url.error.find("invalid args `item` for command `history_upsert`"),
              std::string::npos)
        << no_url.error;
    // The message names the missing field as well as the argument and the command, so the caller
    // can tell which part of the item was wrong.
    EXPECT_NE(no_url.error.find("url"), std::string::npos) << no_url.error;
    // An explicit null is not the same as a missing title: leaving the field out is allowed, null
    // is refused.
    auto null_title = call("history_upsert", {{"item", {{"url", "u"}, {"title", nullptr}}}});
    EXPECT_FALSE(null_title.ok);
    auto bad_auto = call("folder_skip_set", {{"folder", "/f"}, {"skip", {{"auto", "yes"}}}});
    EXPECT_FALSE(bad_auto.ok);
    auto no_time = call("bookmarks_set", {{"path", "/f"}, {"list", {{{"name", "x"}}}}});
    EXPECT_FALSE(no_time.ok);
    // None of the refused calls left a partial entry behind: arguments are checked before the list
    // is touched.
    EXPECT_EQ(call("history_list").value, Json::array());
}

// The refusal comes from the history itself, not from argument checking, since a blank string is
// still a string. By then the command has marked the store dirty and sends the signal even though
// no entry was added.
TEST_F(Commands, BlankUrlIsRefusedButStillSignalled) {
    int before = refreshes;
    auto answer = call("history_upsert", {{"item", {{"url", "   "}}}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(refreshes, before + 1);
    EXPECT_TRUE(app.state<history::HistoryState>()->store->dirty());

    // Once the obstacle is gone the next write succeeds and nothing is left dirty, so no
    // saver retry races the fixture's cleanup.
    fs::remove(data / "history.json.tmp");
    // Clearing saves before it answers, so the dirty mark can be checked at once, with no wait for
    // the debounce.
    ASSERT_TRUE(call("history_clear").ok);
    EXPECT_FALSE(app.state<history::HistoryState>()->store->dirty());
}

TEST_F(Commands, ClearWritesAtOnceAndReportsAFailedWrite) {
    call("history_upsert", {{"item", {{"url", "a"}}}});
    auto cleared = call("history_clear");
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_TRUE(cleared.value.is_null());
    // The file is read straight after the answer, with no flush in between, which proves that
    // clear does not leave its write to the debounce.
    EXPECT_EQ(read_text(data / "history.json"), "{\n  \"items\": []\n}");

    // A directory under the temporary file's name blocks the write whatever rights the test runs
    // with, which taking away permissions would not do for root.
    fs::create_directory(data / "history.json.tmp"); // the temporary file cannot be made
    auto failed = call("history_clear");
    ASSERT_FALSE(failed.ok);
    // The message follows the language in use, so either wording passes.
    EXPECT_TRUE(failed.error.starts_with("Save failed: ") ||
                failed.error.starts_with("저장 실패: "))
        << failed.error;
    // After a failed write the store stays dirty, so the change still counts as unsaved and is not
    // forgotten.
    EXPECT_TRUE(app.state<history::HistoryState>()->store->dirty());
}

TEST_F(Commands, RemoveAnswersNullForUnknownIds) {
    auto stored = call("history_upsert", {{"item", {{"url", "a"}}}});
    // An unknown id removes nothing, as the next line's count shows. The id that does remove the
    // entry is taken from the upsert answer.
    EXPECT_TRUE(call("history_remove", {{"id", "0000000000000000"}}).value.is_null());
    EXPECT_EQ(call("history_list").value.size(), 1u);
    call("history_remove", {{"id", stored.value["id"]}});
    EXPECT_EQ(call("history_list").value, Json::array());
}

TEST_F(Commands, BookmarksAndSkipsRoundTrip) {
    // Shows the cleaning of a list: 83.1234 is rounded to milliseconds as 83.123, the name is
    // trimmed, a missing creation time becomes 0, and the bookmark with a negative time is
    // dropped.
    auto set = call("bookmarks_set",
                    {{"path", "/Shows/A.mkv"},
                     {"list", {{{"time", 83.1234}, {"name", "  Intro  "}}, {{"time", -1}}}}});
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.value, (Json{{{"time", 83.123}, {"name", "Intro"}, {"created", 0}}}));
    // Paths are normalised before they are used as keys: outer spaces, letter case and a final
    // slash make no difference, so this finds what was stored for `/Shows/A.mkv`.
    EXPECT_EQ(call("bookmarks_get", {{"path", "  /shows/a.mkv/ "}}).value, set.value);
    EXPECT_EQ(call("bookmarks_get", {{"path", "/other"}}).value, Json::array());
    // Setting an empty list removes the record, which is why the saved file below has no
    // bookmarks.
    EXPECT_EQ(call("bookmarks_set", {{"path", "/Shows/A.mkv"}, {"list", Json::array()}}).value,
              Json::array());

    // The intro would start at 90 and end at 30. The end is kept and the impossible start is
    // dropped; fields not given come back as null, and `auto` as false.
    auto skip = call("folder_skip_set",
                     {{"folder", "/Shows/"}, {"skip", {{"introStart", 90}, {"introEnd", 30}}}});
    ASSERT_TRUE(skip.ok) << skip.error;
    EXPECT_EQ(
        skip.value,
        (Json{
            {"introStart", nullptr}, {"introEnd", 30.0}, {"outroLen", nullptr}, {"auto", false}}));
    EXPECT_EQ(call("folder_skip_get", {{"folder", "/shows"}}).value, skip.value);
    // Leaving `skip` out deletes the folder's record, and reading it afterwards gives null.
    EXPECT_TRUE(call("folder_skip_set", {{"folder", "/shows"}}).value.is_null());
    EXPECT_TRUE(call("folder_skip_get", {{"folder", "/shows"}}).value.is_null());

    // The array form (introStart, introEnd, outroLen, auto) is a record too.
    auto as_array = call("folder_skip_set",
                         {{"folder", "/c"}, {"skip", Json::array({5, 12.3456, nullptr, true})}});
    // Values are taken by place: 5 is the start, 12.3456 the end, rounded to 12.346, null leaves
    // the outro unset, and the last is `auto`.
    ASSERT_TRUE(as_array.ok) << as_array.error;
    EXPECT_EQ(
        as_array.value,
        (Json{{"introStart", 5.0}, {"introEnd", 12.346}, {"outroLen", nullptr}, {"auto", true}}));
    EXPECT_TRUE(call("folder_skip_set", {{"folder", "/c"}}).value.is_null());

    call("folder_skip_set", {{"folder", "/b"}, {"skip", {{"outroLen", 60}, {"auto", true}}}});
    ASSERT_TRUE(store::save_marks(*app.state<marks::MarksState>()));
    auto on_disk = marks::read_marks(read_text(data / "marks.json"));
    ASSERT_TRUE(on_disk) << on_disk.error();
    EXPECT_TRUE(on_disk->bookmarks.empty());
    // Keys in the file use backslashes, so `/b` is stored as `\b`. Code that looks a folder up
    // directly in the map has to use this form.
    EXPECT_EQ(on_disk->folders.at("\\b").outro_len, 60.0);
}

TEST_F(Commands, FolderNavigationFromTheBridge) {
    fs::path folder = data / "Shows";
    fs::create_directory(folder);
    // Created out of order and with one file that is not media, so that both the sorting and the
    // filter are tested.
    for (auto name : {"ep10.mkv", "ep9.mkv", "ep1.mkv", "notes.txt"})
        std::ofstream(folder / name).put('x');

    auto scan = call("library_scan", {{"folder", folder.string()}});
    ASSERT_TRUE(scan.ok) << scan.error;
    ASSERT_EQ(scan.value.size(), 3u);
    EXPECT_EQ(scan.value[0]["name"], "ep1.mkv");
    // Numbers in names sort by value: ep1, ep9, ep10. Plain byte order would put ep10 before ep9
    // and break stepping to the next episode.
    EXPECT_EQ(scan.value[2]["path"], (folder / "ep10.mkv").string());

    EXPECT_EQ(call("library_next", {{"path", "file://" + (folder / "ep9.mkv").string()}}).value,
              (folder / "ep10.mkv").string());
    EXPECT_EQ(call("library_previous", {{"path", (folder / "ep9.mkv").string()}}).value,
              (folder / "ep1.mkv").string());
    // Stepping past the last file gives null and does not wrap round to the first. A web address
    // has no folder to step through and gives null too.
    EXPECT_TRUE(call("library_next", {{"path", (folder / "ep10.mkv").string()}}).value.is_null());
    EXPECT_TRUE(call("library_next", {{"path", "https://x.org/a.mkv"}}).value.is_null());

    // A folder that does not exist is an error, so the caller can tell it from an empty one.
    auto missing = call("library_scan", {{"folder", (folder / "none").string()}});
    EXPECT_FALSE(missing.ok);
}

// A Latin-1 folder ("Café") and name: listed, stepped through and remembered by the URI form,
// which comes back from the page to the same files.
TEST_F(Commands, FolderNavigationAndHistoryForNamesThatAreNotUtf8) {
    // The single byte E9 is not valid UTF-8, so this path cannot travel in JSON as it stands.
    // `uri::path_text` gives a text form for the call.
    fs::path folder = data / "Caf\xE9";
    fs::create_directory(folder);
    for (auto name : {"ep1.mkv", "ep2 \xE9t\xE9.mkv"})
        std::ofstream(folder / name).put('x');
    auto scan = call("library_scan", {{"folder", uri::path_text(folder.native())}});
    ASSERT_TRUE(scan.ok) << scan.error;
    ASSERT_EQ(scan.value.size(), 2u);
    const std::string first = scan.value[0]["path"], second = scan.value[1]["path"];
    // The listed texts must lead back to the exact bytes on disk, or playback would look for a
    // file that does not exist.
    EXPECT_EQ(uri::local_path(first), (folder / "ep1.mkv").string());
    EXPECT_EQ(uri::local_path(second), (folder / "ep2 \xE9t\xE9.mkv").string());
    EXPECT_EQ(scan.value[0]["name"], "ep1.mkv");
    // Only the readable start is compared, because the name shown cannot hold the raw bytes.
    EXPECT_TRUE(scan.value[1]["name"].get<std::string>().starts_with("ep2 "));
    EXPECT_EQ(call("library_next", {{"path", first}}).value, second);
    EXPECT_EQ(call("library_previous", {{"path", second}}).value, first);

    auto stored = call("history_upsert", {{"item", {{"url", second}, {"position", 42}}}});
    ASSERT_TRUE(stored.ok) << stored.error;
    EXPECT_TRUE(stored.value["title"].get<std::string>().starts_with("ep2 "));
    // The title is made from the decoded name, so no percent escapes from the URI form show up in
    // it.
    EXPECT_EQ(stored.value["title"].get<std::string>().find('%'), std::string::npos);
    EXPECT_EQ(call("history_get", {{"url", second}}).value["position"], 42);
}

TEST(CommandsState, LoadingAHandEditedHistoryKeepsItAsItStands) {
    std::string tmpl = (fs::temp_directory_path() / "quen-load-XXXXXX").string();
    fs::path dir = mkdtemp(tmpl.data());
    // The stream is a temporary, destroyed at the end of the statement, so the file is complete
    // before it is loaded.
    std::ofstream(dir / "history.json") << "\xEF\xBB\xBF{}";
    auto corrupt = store::load_history(dir);
    // The byte order mark makes the strict reader refuse the file. Loading then starts with an
    // empty history but copies the bytes to the `.bak` file and leaves the original alone, so a
    // hand edit is not lost.
    EXPECT_TRUE(corrupt.document.items.empty());
    EXPECT_EQ(read_text(dir / "history.json.bak"), "\xEF\xBB\xBF{}");
    EXPECT_EQ(read_text(dir / "history.json"), "\xEF\xBB\xBF{}");

    // The backup has to go as well, or the check below could not show that loading a missing file
    // makes none.
    fs::remove(dir / "history.json");
    fs::remove(dir / "history.json.bak");
    auto missing = store::load_history(dir);
    EXPECT_EQ(missing.outcome, store::LoadOutcome::Missing);
    EXPECT_FALSE(fs::exists(dir / "history.json.bak"));
    fs::remove_all(dir);
}

} // namespace
