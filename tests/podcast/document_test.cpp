// podcasts.json: loading, the one-pass writer, show records, the merge, download file names
// and deleting one episode's download.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "podcast/podcast_dl.hpp"
#include "store/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace podcast;

// Gives each test its own empty directory and removes it with everything in it when the object
// goes out of scope. The process id keeps test programs running side by side apart, and the static
// counter keeps instances within one program apart.
class TempDir {
  public:
    TempDir() {
        static int counter = 0;
        path_ = fs::temp_directory_path() / ("quen-podcast-doc-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(counter++));
        // The same process id can come round again, so whatever an aborted run left under this
        // name is cleared before the directory is made.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// One complete show record that the tests splice into a document with fmt. The speed is written as
// the whole number 1 and the artwork as null, so each load also checks that both are accepted.
constexpr std::string_view kShow =
    R"({"feedUrl": "https://f", "title": "T", "artwork": null, "speed": 1, "episodes": [
         {"id": "e", "title": "E", "pubDate": 5, "duration": 1.5, "audioUrl": "https://a"}]})";

TEST(PodcastDocument, LoaderCases) {
    struct Case {
        std::string text;
        bool corrupt;
    };
    // Unknown keys are skipped at both levels. A key repeated among the episode states is
    // accepted, but "title" twice in one show is corrupt. A wrong type, a negative or fractional
    // count, a missing or null title, text after the closing brace, a leading byte order mark and
    // an empty file are corrupt too.
    const auto cases = std::to_array<Case>({
        {"{}", false},
        {R"({"shows": [], "states": {}})", false},
        {fmt::format(R"({{"shows": [{}], "other": 1}})", kShow), false},
        {R"({"shows": [{"feedUrl": "f", "title": "t", "unknownKey": [1, 2]}]})", false},
        {R"({"states": {"f": {"e": {}, "e": {"played": true}}}})", false},
        {R"({"shows": [{"feedUrl": "f", "title": "t", "autoDownload": -1}]})", true},
        {R"({"shows": [{"feedUrl": "f", "title": "t", "cleanupDays": 1.5}]})", true},
        {R"({"shows": [{"feedUrl": "f", "title": null}]})", true},
        {R"({"shows": [{"feedUrl": "f"}]})", true},
        {R"({"shows": [{"feedUrl": "f", "title": "t", "title": "u"}]})", true},
        {R"({"shows": [{"feedUrl": "f", "title": "t", "lastListed": 1.5}]})", true},
        {R"({"states": {"f": {"e": {"file": 3}}}})", true},
        {"{} x", true},
        {"\xEF\xBB\xBF{}", true},
        {"", true},
    });
    for (const auto& c : cases) {
        TempDir dir;
        write(dir.path() / "podcasts.json", c.text);
        auto state = load_state(dir.path());
        EXPECT_EQ(state->load_outcome == store::LoadOutcome::Corrupt, c.corrupt) << c.text;
        // The backup appears only for a corrupt document. It has to hold the exact bytes that were
        // found, because the store itself starts again from an empty PodcastDb.
        EXPECT_EQ(fs::exists(dir.path() / "podcasts.json.bak"), c.corrupt) << c.text;
        if (c.corrupt) {
            EXPECT_EQ(read(dir.path() / "podcasts.json.bak"), c.text);
            EXPECT_EQ(state->store->copy(), PodcastDb{});
        }
        EXPECT_EQ(state->download_dir, dir.path() / "podcasts");
    }
}

TEST(PodcastDocument, ValuesAsLoaded) {
    TempDir dir;
    // In the fmt pattern a doubled brace stands for one brace and the single pair is the slot for
    // kShow, so "e" comes first as an empty object and then again with its values.
    write(dir.path() / "podcasts.json",
          fmt::format(R"({{"shows": [{}, {{"feedUrl": "g", "title": "u"}}],
             "states": {{"f": {{"e": {{}}, "e": {{"played": true, "playedAt": 0}}}}}}}})",
                      kShow));
    auto state = load_state(dir.path());
    auto db = state->store->copy();
    ASSERT_EQ(db.shows.size(), 2u);
    EXPECT_FALSE(db.shows[0].artwork);
    EXPECT_EQ(db.shows[0].speed, 1.0);
    EXPECT_FALSE(db.shows[1].notify);
    EXPECT_EQ(db.shows[1].speed, 1.0);
    // The second "e" has to count. Keeping only the first, empty one would leave played false.
    EXPECT_TRUE(db.states["f"]["e"].played);
    // Written back: artwork null, playedAt 0 left out, no file, no dismissed.
    auto text = document_text(db);
    EXPECT_NE(text.find(R"("artwork": null)"), std::string::npos);
    EXPECT_EQ(text.find("playedAt"), std::string::npos);
    EXPECT_EQ(text.find("\"file\""), std::string::npos);
    EXPECT_EQ(text.find("dismissed"), std::string::npos);
}

// A stored download name is joined to the show's folder: only plain names are taken, so an
// edited podcasts.json cannot make cleanup delete a file elsewhere.
TEST(PodcastDocument, StoredFileNamesArePlainNamesOnly) {
    TempDir dir;
    const fs::path show = podcast_dl::show_dir(dir.path() / "podcasts", "https://f");
    // The show folder lies two levels below the temporary directory, under podcasts, so
    // "../../victim.txt" joined to it leads exactly here. The second case names the same file by
    // its absolute path.
    const std::string victim = (dir.path() / "victim.txt").string();
    struct Case {
        std::string name;
        bool kept;
    };
    // The name with a zero byte needs its explicit length: 5 characters, the zero byte and 17 more
    // make 23, and without the count the string would end at "x.mp3". Two leading dots or a
    // backslash inside an otherwise plain name are no reason to drop it.
    const auto cases = std::to_array<Case>({
        {"../../victim.txt", false},
        {victim, false},
        {"sub/x.mp3", false},
        {"..", false},
        {".", false},
        {"", false},
        {std::string("x.mp3\0/../../victim.txt", 23), false},
        {"a1b2.mp3", true},
        {"..hidden.mp3", true},
        {"a b\\c.m4a", true},
    });
    for (const auto& c : cases) {
        // Everything is written afresh for each case, so a file lost in one case cannot change the
        // result of the next.
        write(victim, "keep me");
        fs::create_directories(show);
        write(show / "a1b2.mp3", "x");
        // The document is built as JSON and dumped, not formatted as text, so that the zero byte
        // and the backslash in the names are escaped correctly.
        nlohmann::json doc = nlohmann::json::parse(fmt::format(R"({{"shows": [{}]}})", kShow));
        doc["states"]["https://f"]["e"] = {{"played", true}, {"playedAt", 1}, {"file", c.name}};
        write(dir.path() / "podcasts.json", doc.dump());
        auto state = load_state(dir.path());
        // A name that is not plain is dropped quietly and the document still counts as loaded,
        // unlike a "file" of the wrong type, which makes the whole document corrupt.
        ASSERT_EQ(state->load_outcome, store::LoadOutcome::Loaded) << c.name;
        auto st = state->store->with_document(
            [](const PodcastDb& db) { return episode_state(db.states, "https://f", "e"); });
        EXPECT_EQ(st.file.has_value(), c.kept) << c.name;
        EXPECT_TRUE(st.played) << c.name; // the rest of the state stays
        EXPECT_TRUE(podcast_dl::delete_files(*state, "https://f", "e", false)) << c.name;
        EXPECT_EQ(read(victim), "keep me") << c.name;
    }
}

TEST(PodcastDocument, MissingAndUnreadableFiles) {
    TempDir dir;
    auto missing = load_state(dir.path());
    EXPECT_EQ(missing->load_outcome, store::LoadOutcome::Missing);
    EXPECT_TRUE(missing->store->writable());
    // A directory at this path cannot be read as a file whatever rights the test runs with. The
    // store must then refuse writing, so that a document it could not read is not replaced, and no
    // backup is made.
    fs::create_directory(dir.path() / "podcasts.json");
    auto unreadable = load_state(dir.path());
    EXPECT_EQ(unreadable->load_outcome, store::LoadOutcome::Unreadable);
    EXPECT_FALSE(unreadable->store->writable());
    EXPECT_FALSE(fs::exists(dir.path() / "podcasts.json.bak"));
}

// Fills the fields with values that are hard to write: a tab, quotes, a backslash and a control
// character, text outside ASCII, the largest 32-bit count, a negative time, and durations with and
// without a fraction. The second show leaves nearly everything at its default, and "gone" has
// states but no show.
PodcastDb sample() {
    PodcastDb db;
    Show s;
    s.feed_url = "https://feed.test/a";
    s.title = "Tab\tand \"quotes\" \\ \x01";
    s.artwork = "https://img";
    s.speed = 1.25;
    s.auto_download = 3;
    s.cleanup_days = 4'294'967'295u;
    s.last_listed = -5;
    s.notify = true;
    s.episodes.push_back(
        {"id1", "한국어", "d\nline", 1'700'000'000'000, 3723.5, "https://a/1.mp3"});
    s.episodes.push_back({"id2", "", "", 0, 0, "https://a/2.mp3"});
    db.shows.push_back(s);
    Show empty;
    empty.feed_url = "kbox://podcast/7";
    empty.title = "K";
    db.shows.push_back(empty);
    db.states["https://feed.test/a"]["id1"] = {true, 12.5, 99, "abc.mp3", true};
    db.states["https://feed.test/a"]["id2"] = {};
    db.states["gone"] = {};
    return db;
}

// document_text builds its text directly while document_json goes through a JSON value, so equal
// output also pins key order, number format and indentation. Reading the text back catches a field
// that both of them leave out.
TEST(PodcastDocument, OnePassWriterMatchesTheRecordTables) {
    auto db = sample();
    EXPECT_EQ(document_text(db), json::pretty(document_json(db)));
    EXPECT_EQ(document_text(PodcastDb{}), json::pretty(document_json(PodcastDb{})));
    auto back = read_document(document_text(db));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, db);
}

TEST(PodcastDocument, HostileFeedSurvivesSaveAndReload) {
    TempDir dir;
    auto state = load_state(dir.path());
    FetchedFeed feed;
    feed.title = std::string(5000, 'x');
    // Holds two control characters, a two-byte lead followed by an ordinary character, and a byte
    // that never occurs in UTF-8. JSON text must be valid UTF-8, so the string cannot be stored as
    // it is.
    std::string hostile = "ctl\x01\x1f bad \xC3\x28 \xFF end";
    // Taken as minutes and seconds, 1e307 times 60 is 6e308, beyond the largest double of about
    // 1.8e308. JSON has no way to write infinity, and the reloaded duration is expected to be 0.
    feed.episodes.push_back({hostile, hostile, hostile, 1, parse_duration("1e307:0"), "https://a"});
    state->store->with_document([&](PodcastDb& db) {
        Show s;
        s.feed_url = "https://f";
        db.shows.push_back(s);
        apply_feed(db.shows, "https://f", std::move(feed), 7);
    });
    // Changing the document through with_document does not mark the store as changed, so that is
    // done here before saving.
    state->store->mark_dirty();
    ASSERT_TRUE(state->store->save());
    auto again = load_state(dir.path());
    EXPECT_EQ(again->load_outcome, store::LoadOutcome::Loaded);
    EXPECT_FALSE(fs::exists(dir.path() / "podcasts.json.bak"));
    auto db = again->store->copy();
    ASSERT_EQ(db.shows.size(), 1u);
    EXPECT_EQ(db.shows[0].title.size(), 5000u);
    ASSERT_EQ(db.shows[0].episodes.size(), 1u);
    EXPECT_EQ(db.shows[0].episodes[0].duration, 0);
    EXPECT_EQ(db.shows[0].episodes[0].id, unicode::to_valid_utf8(hostile));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "podcasts.json").c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the saved document.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// With last_listed at 100, "a" at exactly 100 is not new, while "b", "c" and "d" are later. "c" is
// played, which leaves 2; being dismissed does not take "b" out of the count. Downloads are
// counted from the states, so "gone1" and "gone2" count although the show no longer lists them.
TEST(ShowRecord, CountsNewAndDownloaded) {
    Show s;
    s.feed_url = "f";
    s.title = "t";
    s.last_listed = 100;
    s.episodes = {{"a", "", "", 100, 0, ""},
                  {"b", "", "", 101, 0, ""},
                  {"c", "", "", 102, 0, ""},
                  {"d", "", "", 103, 0, ""}};
    States states;
    states["f"]["c"].played = true;
    states["f"]["gone1"].file = "x.mp3";
    states["f"]["gone2"].file = "y.mp3";
    states["f"]["b"].dismissed = true;
    auto record = list_record(s, states);
    // Comparing the dumped text fixes the key order as well. Without artwork the key is left out
    // here, whereas the stored document writes it as null.
    EXPECT_EQ(record.dump(),
              R"({"feedUrl":"f","title":"t","author":"","description":"","newCount":2,"speed":1.0,)"
              R"("skipSilence":false,"lastRefreshed":0,"autoDownload":0,"cleanupDays":0,)"
              R"("notify":false,"downloadCount":2})");
    s.artwork = "https://art";
    // With no states nothing is played, so "b", "c" and "d" all count as new.
    auto no_states = list_record(s, {});
    EXPECT_EQ(no_states["newCount"], 3);
    EXPECT_EQ(no_states["downloadCount"], 0);
    EXPECT_EQ(no_states["artwork"], "https://art");
}

TEST(FeedMerge, ReportsOnlyUnknownIds) {
    std::vector<Show> shows(1);
    shows[0].feed_url = "f";
    shows[0].title = "Old";
    shows[0].author = "A";
    shows[0].artwork = "https://old";
    shows[0].description = "D";
    // Builds a feed from episode ids alone. Author, artwork and description stay unset, which lets
    // the test see what a merge does with missing values.
    auto feed = [](std::vector<std::string> ids, std::string title = "") {
        FetchedFeed f;
        f.title = std::move(title);
        for (auto& id : ids)
            f.episodes.push_back({id, id, "", 0, 0, "https://a/" + id});
        return f;
    };
    EXPECT_TRUE(apply_feed(shows, "f", feed({"a", "b"}), 10).empty()); // first merge
    EXPECT_EQ(shows[0].title, "Old");
    EXPECT_EQ(shows[0].author, "A");
    EXPECT_EQ(shows[0].artwork, "https://old");
    // An empty description replaces the old one, but a missing title, author or artwork keeps what
    // the show had.
    EXPECT_EQ(shows[0].description, "");
    EXPECT_EQ(shows[0].last_refreshed, 10);
    auto fresh = apply_feed(shows, "f", feed({"c", "b", "a", "c"}, "New"), 20);
    ASSERT_EQ(fresh.size(), 2u); // a new id listed twice is reported twice
    EXPECT_EQ(fresh[0].id, "c");
    EXPECT_EQ(shows[0].title, "New");
    EXPECT_TRUE(apply_feed(shows, "f", feed({"a", "b", "c"}), 30).empty());
    EXPECT_TRUE(apply_feed(shows, "f", feed({}), 40).empty());
    EXPECT_TRUE(shows[0].episodes.empty());
    // A feed that is not among the shows reports nothing and leaves the other show alone, so its
    // refresh time is still 40.
    EXPECT_TRUE(apply_feed(shows, "other", feed({"z"}), 50).empty());
    EXPECT_EQ(shows[0].last_refreshed, 40);
}

TEST(DownloadFiles, EpisodeFileNames) {
    struct Case {
        const char* address;
        const char* extension;
    };
    // The query and fragment are cut off first, then the last path segment gives the extension: in
    // "a.wav#x/y.ogg" this yields wav, where splitting at the slash first would yield ogg. Case is
    // folded, "mpeg" becomes mp3, and an unknown or missing extension falls back to mp3.
    const auto cases = std::to_array<Case>({
        {"https://h/Episode.MP3", "mp3"},
        {"https://h/show.m4b?x=1", "m4b"},
        {"https://h/talk.opus#t=3", "opus"},
        {"https://h/clip.mpeg", "mp3"},
        {"https://h/index.php", "mp3"},
        {"https://h/nodot", "mp3"},
        {"https://h/ends.", "mp3"},
        {"https://h/dir/", "mp3"},
        {"https://h/a.ogg.mp4", "mp4"},
        {"https://h/x.flac/file", "mp3"},
        {"https://h/a.webm?b.mp3", "webm"},
        {"https://h/a.wav#x/y.ogg", "wav"},
        {"", "mp3"},
        {"audio.AAC", "aac"},
    });
    for (const auto& c : cases)
        EXPECT_EQ(podcast_dl::episode_file_name("id", c.address),
                  hash::fnv1a64_key("id") + "." + c.extension)
            << c.address;
    EXPECT_EQ(podcast_dl::show_dir("/d", "https://f"),
              fs::path("/d") / hash::fnv1a64_key("https://f"));
}

// Sets up a state with one show, "f", whose episode "e" has an .m4a address, and an existing
// folder for its downloads. Nothing is downloaded here: the tests place files by hand and record
// their names in the state.
class DeleteFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = load_state(dir_.path());
        state_->store->with_document([](PodcastDb& db) {
            Show s;
            s.feed_url = "f";
            s.episodes.push_back({"e", "", "", 0, 0, "https://a/e.m4a"});
            db.shows.push_back(s);
        });
        folder_ = podcast_dl::show_dir(*state_->download_dir, "f");
        fs::create_directories(folder_);
    }
    EpisodeState stored(std::string_view id = "e") {
        return state_->store->with_document(
            [&](const PodcastDb& db) { return episode_state(db.states, "f", id); });
    }

    // Declared before the state, so it is destroyed after it and the directory outlives the store
    // that uses it.
    TempDir dir_;
    std::shared_ptr<PodcastState> state_;
    fs::path folder_;
};

TEST_F(DeleteFiles, RemovesFileAndPartAndClearsTheState) {
    std::string name = podcast_dl::episode_file_name("e", "https://a/e.m4a");
    write(folder_ / name, "x");
    write(folder_ / (name + ".part"), "y");
    state_->store->with_document([&](PodcastDb& db) { db.states["f"]["e"].file = name; });
    // A registered download stands for one that is running. A second registration of the same
    // episode gets nothing, and delete_files has to raise the cancel flag of the first.
    auto handle = podcast_dl::register_download(*state_, "f", "e");
    ASSERT_TRUE(handle);
    EXPECT_FALSE(podcast_dl::register_download(*state_, "f", "e"));
    EXPECT_TRUE(podcast_dl::delete_files(*state_, "f", "e", false));
    EXPECT_TRUE(handle->cancel.load());
    EXPECT_FALSE(fs::exists(folder_ / name));
    EXPECT_FALSE(fs::exists(folder_ / (name + ".part")));
    EXPECT_FALSE(stored().file);
    EXPECT_FALSE(stored().dismissed);
    // The edit above did not mark the store, so this shows that delete_files did.
    EXPECT_TRUE(state_->store->dirty());
}

// A recorded file that is no longer on disk counts as deleted, so the state is cleared and the
// call succeeds. Passing false for dismissal later does not take an earlier dismissal back.
TEST_F(DeleteFiles, DismissAndAFileRemovedByHand) {
    state_->store->with_document([&](PodcastDb& db) { db.states["f"]["e"].file = "gone.mp3"; });
    EXPECT_TRUE(podcast_dl::delete_files(*state_, "f", "e", true));
    EXPECT_FALSE(stored().file);
    EXPECT_TRUE(stored().dismissed);
    EXPECT_TRUE(podcast_dl::delete_files(*state_, "f", "e", false));
    EXPECT_TRUE(stored().dismissed); // stays
    // An episode no longer listed: the default extension.
    std::string name = podcast_dl::episode_file_name("old", "");
    // "old" is not among the show's episodes, so there is no address to take an extension from,
    // and the name has to be worked out from the id with mp3.
    write(folder_ / name, "x");
    EXPECT_TRUE(podcast_dl::delete_files(*state_, "f", "old", false));
    EXPECT_FALSE(fs::exists(folder_ / name));
}

TEST_F(DeleteFiles, AFolderInTheFilesPlaceIsRefused) {
    std::string name = podcast_dl::episode_file_name("e", "https://a/e.m4a");
    // A folder with something in it cannot be removed by a plain file removal, which makes the
    // failure certain on any system.
    fs::create_directories(folder_ / name / "inside");
    write(folder_ / (name + ".part"), "y");
    state_->store->with_document([&](PodcastDb& db) { db.states["f"]["e"].file = name; });
    EXPECT_FALSE(podcast_dl::delete_files(*state_, "f", "e", true));
    // The refused deletion leaves the state as it was, so the record still names what is on disk.
    // The partial file goes all the same.
    EXPECT_FALSE(state_->store->dirty());
    EXPECT_EQ(stored().file, name);
    EXPECT_FALSE(stored().dismissed);
    EXPECT_FALSE(fs::exists(folder_ / (name + ".part")));
    EXPECT_TRUE(fs::exists(folder_ / name / "inside"));
}

// Without a download folder there is no path to delete, yet the recorded name is still cleared and
// the call succeeds.
TEST_F(DeleteFiles, NoDownloadFolderTouchesNoFile) {
    state_->download_dir.reset();
    state_->store->with_document([&](PodcastDb& db) { db.states["f"]["e"].file = "x.mp3"; });
    EXPECT_TRUE(podcast_dl::delete_files(*state_, "f", "e", false));
    EXPECT_FALSE(stored().file);
}

} // namespace
