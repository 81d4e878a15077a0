#include "music/playlists.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/setup/documents.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "music/commands.hpp"
#include "shell/fake.hpp"
#include "tests/music/fixture.hpp"
#include "tests/support/dispatch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace testing_music;
using Ordered = nlohmann::ordered_json;
using playlists::PlaylistsDoc;

class LanguageGuard {
  public:
    explicit LanguageGuard(std::uint8_t language) : saved_(i18n::ui_language.load()) {
        i18n::ui_language = language;
    }
    ~LanguageGuard() { i18n::ui_language = saved_; }

  private:
    std::uint8_t saved_;
};

TEST(PlaylistsReader, Cases) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {R"({})", true},
        {R"({"version":3,"playlists":[],"plays":{}})", true},
        {R"({"x":1,"playlists":[{"id":"a","name":"n","extra":[1]}]})", true},
        {R"([2,[["a","n",1,2,["/p"]]],{"/p":[1,5]}])", true},
        {R"([])", true},
        {R"([1,[["a","n"]]])", true},
        {R"([1,[["a"]]])", false},              // id and name are needed
        {R"([1,[["a","n",1,2,[],9]]])", false}, // six values
        {R"([1,[],{},4])", false},              // four values
        {R"({"plays":{"/p":[1]}})", false},     // a statistic needs both values
        {R"({"plays":{"/p":{"count":1}}})", false},
        {R"({"playlists":[{"id":"a","name":null}]})", false},
        {R"({"playlists":[{"id":"a"}]})", false},
        {R"({"version":1,"version":1})", false},
        {R"({"plays":{},"plays":{}})", false},
        {R"({"version":1.0})", false},
        {R"({"version":1e0})", false},
        {R"({"version":-1})", false},
        {R"({"version":4294967296})", false},
        {R"({"plays":{"/p":{"count":4294967296,"last":0}}})", false},
        {R"({"playlists":[{"id":"a","name":"n","created":null}]})", false},
        {R"({"playlists":[{"id":"a","name":"n","paths":[null]}]})", false},
        {"\xEF\xBB\xBF{}", false},
        {"", false},
        {"  \n", false},
        {"{} x", false},
        {"{}  \n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playlists::read_doc(c.text).has_value(), c.valid) << c.text;

    auto doc =
        playlists::read_doc(R"({"plays":{"/p":{"count":1,"last":2},"/p":{"count":7,"last":9}}})");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->plays.at("/p"), (playlists::PlayStat{7, 9}));
}

TEST(PlaylistsWriter, ExactPrettyBytes) {
    PlaylistsDoc doc;
    doc.version = 1;
    doc.playlists.push_back({"a", "Mix \"1\"", -5, 7, {"/m/a\\b.mp3", "/m/c.mp3"}});
    doc.playlists.push_back({"b", "", 0, 0, {}});
    doc.plays["/m/c.mp3"] = {4294967295u, 1700000000000};
    EXPECT_EQ(playlists::file_text(doc), R"({
  "version": 1,
  "playlists": [
    {
      "id": "a",
      "name": "Mix \"1\"",
      "created": -5,
      "updated": 7,
      "paths": [
        "/m/a\\b.mp3",
        "/m/c.mp3"
      ]
    },
    {
      "id": "b",
      "name": "",
      "created": 0,
      "updated": 0,
      "paths": []
    }
  ],
  "plays": {
    "/m/c.mp3": {
      "count": 4294967295,
      "last": 1700000000000
    }
  }
})");
    EXPECT_EQ(playlists::file_text(PlaylistsDoc{}), R"({
  "version": 0,
  "playlists": [],
  "plays": {}
})");
    auto back = playlists::read_doc(playlists::file_text(doc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, doc);
}

TEST(PlaylistsClean, IdsNamesAndPaths) {
    LanguageGuard english(1);
    std::string korean130;
    for (int i = 0; i < 130; ++i)
        korean130 += "가";
    std::string spaced = std::string(119, ' ') + "x";
    std::string cut_at_space = std::string(119, 'a') + " b";
    auto cleaned = playlists::clean_playlists({
        {"one", "first", 1, 2, {"/m/A.mp3", "/m/a.mp3", "/m/A.mp3", "  ", "", " /m/s.mp3 "}},
        {"one", "second", 0, 0, {"/x"}},
        {"   ", "blank id", 0, 0, {}},
        {" one", korean130, 0, 0, {"/m/A.mp3"}},
        {"two", " \t\u3000", 0, 0, {}},
        {"three", spaced, 0, 0, {}},
        {"four", cut_at_space, 0, 0, {}},
    });
    ASSERT_EQ(cleaned.size(), 5u);
    EXPECT_EQ(cleaned[0].name, "first");
    // Exact paths on Linux: letter case makes two files.
    EXPECT_EQ(cleaned[0].paths, (std::vector<std::string>{"/m/A.mp3", "/m/a.mp3", " /m/s.mp3 "}));
    EXPECT_EQ(cleaned[0].created, 1);
    EXPECT_EQ(cleaned[1].id, " one");
    EXPECT_EQ(cleaned[1].name.size(), 360u);
    EXPECT_EQ(cleaned[1].paths, std::vector<std::string>{"/m/A.mp3"});
    EXPECT_EQ(cleaned[2].name, "Playlist");
    EXPECT_EQ(cleaned[3].name, "x");
    EXPECT_EQ(cleaned[4].name, std::string(119, 'a') + " ");

    LanguageGuard korean(0);
    EXPECT_EQ(playlists::clean_playlists({{"k", "", 0, 0, {}}})[0].name, "재생 목록");
}

TEST(PlaylistsPlays, CountSaturatesAndLastNeverGoesBack) {
    PlaylistsDoc doc;
    EXPECT_EQ(playlists::record_play(doc, "/a", 100), (playlists::PlayStat{1, 100}));
    EXPECT_EQ(playlists::record_play(doc, "/a", 50), (playlists::PlayStat{2, 100}));
    EXPECT_EQ(playlists::record_play(doc, "/A", 10), (playlists::PlayStat{1, 10}));
    EXPECT_EQ(playlists::record_play(doc, "", 10), (playlists::PlayStat{1, 10}));
    doc.plays["/max"] = {4294967295u, 5};
    EXPECT_EQ(playlists::record_play(doc, "/max", 6), (playlists::PlayStat{4294967295u, 6}));
    EXPECT_EQ(doc.plays.size(), 4u);
}

// The commands on a real setup and exit, with playlists.json in a temporary data folder.
class PlaylistCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("QUEN_DATA_DIR", data().c_str(), 1);
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        start();
    }
    void TearDown() override { ::unsetenv("QUEN_DATA_DIR"); }
    void start() {
        app = std::make_unique<shell::FakeApp>();
        ASSERT_TRUE(lib::setup_documents(*app));
        dispatcher = std::make_unique<lib::Dispatcher>(*app);
        dispatcher->bind(music::kCommands);
        dispatcher->bind(playlists::kCommands);
    }
    testcall::Answer<Ordered> call(const std::string& command,
                                   lib::Json body = lib::Json::object()) {
        return testcall::call<Ordered>(*dispatcher, command, std::move(body));
    }
    fs::path data() const { return dir / "data"; }
    fs::path file() const { return data() / "music" / "playlists.json"; }

    TempDir dir;
    std::unique_ptr<shell::FakeApp> app;
    std::unique_ptr<lib::Dispatcher> dispatcher;
};

TEST_F(PlaylistCommands, FreshInstallRecordsAndSetsComeBackAfterARestart) {
    auto fresh = call("music_playlists");
    ASSERT_TRUE(fresh.ok) << fresh.error;
    EXPECT_EQ(fresh.value.dump(), R"({"version":0,"playlists":[],"plays":{}})");

    auto played = call("music_play_record", {{"path", "/m/a.mp3"}});
    ASSERT_TRUE(played.ok) << played.error;
    EXPECT_EQ(played.value["count"], 1);
    EXPECT_EQ(played.value.begin().key(), "count");
    // The saver waits 2 s after the last change; the exit flush writes at once.
    EXPECT_FALSE(fs::exists(file()));
    lib::flush_documents(*app);
    EXPECT_EQ(playlists::read_doc(read_text(file()))->version, 0u);

    auto set = call("music_playlists_set",
                    {{"playlists", lib::Json::parse(R"([{"id":"p","name":" Mine ","paths":
                        ["/m/a.mp3","/m/a.mp3","/m/b.mp3"],"other":true}])")}});
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_TRUE(set.value.is_null());
    auto written = playlists::read_doc(read_text(file()));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->version, 1u);

    start();
    auto again = call("music_playlists");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(
        again.value["playlists"].dump(),
        R"([{"id":"p","name":"Mine","created":0,"updated":0,"paths":["/m/a.mp3","/m/b.mp3"]}])");
    EXPECT_EQ(again.value["plays"]["/m/a.mp3"]["count"], 1);

    auto cleared = call("music_plays_clear");
    ASSERT_TRUE(cleared.ok) << cleared.error;
    EXPECT_EQ(playlists::read_doc(read_text(file()))->plays.size(), 0u);
}

TEST_F(PlaylistCommands, TheSaverWritesTwoSecondsAfterTheLastPlay) {
    auto state = app->state<playlists::PlaylistsState>();
    ASSERT_TRUE(call("music_play_record", {{"path", "/a"}}).ok);
    auto start = std::chrono::steady_clock::now();
    while (!fs::exists(file()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_FALSE(state->store->dirty());
}

TEST_F(PlaylistCommands, AnUnreadableFileIsLeftAsItIs) {
    fs::create_directories(file().parent_path());
    write_text(file(), R"({"version":1,"playlists":[{"id":"u","name":"User's"}]})");
    auto before = read_text(file());
    // As root, permission bits do not stop reads: the loader's read seam fails instead.
    auto loaded = store::load_playlists(data(), [](const fs::path&) {
        return std::expected<std::string, int>(std::unexpected(EACCES));
    });
    EXPECT_EQ(loaded.outcome, store::LoadOutcome::Unreadable);
    auto doc = std::make_shared<playlists::PlaylistsStore>(file(), std::move(loaded.document),
                                                           playlists::file_text, loaded.writable());
    app = std::make_unique<shell::FakeApp>();
    app->states().manage(
        std::make_shared<playlists::PlaylistsState>(playlists::PlaylistsState{doc}));
    dispatcher = std::make_unique<lib::Dispatcher>(*app);
    dispatcher->bind(music::kCommands);
    dispatcher->bind(playlists::kCommands);

    ASSERT_TRUE(call("music_play_record", {{"path", "/a"}}).ok);
    auto set = call("music_playlists_set", {{"playlists", lib::Json::array()}});
    EXPECT_FALSE(set.ok);
    EXPECT_NE(set.error.find("Save failed"), std::string::npos) << set.error;
    auto cleared = call("music_plays_clear");
    EXPECT_FALSE(cleared.ok);
    lib::flush_documents(*app);
    EXPECT_EQ(read_text(file()), before);
}

TEST_F(PlaylistCommands, AFailedSaveAnswersItsErrorAndKeepsTheChange) {
    fs::create_directories(data() / "music" / "playlists.json.tmp");
    auto set = call("music_playlists_set",
                    {{"playlists", lib::Json::parse(R"([{"id":"p","name":"n"}])")}});
    EXPECT_FALSE(set.ok);
    EXPECT_NE(set.error.find(": "), std::string::npos) << set.error;
    EXPECT_EQ(call("music_playlists").value["playlists"].size(), 1u);
    EXPECT_TRUE(app->state<playlists::PlaylistsState>()->store->dirty());

    auto refused =
        call("music_playlists_set", {{"playlists", lib::Json::parse(R"([{"id":"p"}])")}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("missing field `name`"), std::string::npos) << refused.error;

    fs::remove(data() / "music" / "playlists.json.tmp");
    lib::flush_documents(*app);
    EXPECT_EQ(playlists::read_doc(read_text(file()))->playlists.size(), 1u);
}

} // namespace
