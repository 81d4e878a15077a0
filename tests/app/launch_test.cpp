/*
 * Checks how a command line becomes a list of paths and at most one action, and how both reach the
 * page. LaunchFixture makes a folder of sample files, and most tests compare what parse_args keeps
 * of a line with the paths in that folder. For the first launch the page asks through the
 * app_launch_args and app_launch_action commands; later launches come in through
 * on_second_instance as events. With a LaunchArgs managed, those events are held until
 * app_launch_args has been asked for.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/launch.hpp"
#include "base/uri.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "shell/fake.hpp"

namespace {

namespace fs = std::filesystem;
using launch::LaunchAction;

// The folder's name carries the process id and the test's name, so tests run side by side do not
// share files. "-a.mp4" is a real file that looks like an option, and "dangling" is a link whose
// target does not exist.
struct LaunchFixture : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("quen-launch-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "folder");
        std::ofstream(dir / "a.mp4") << "x";
        std::ofstream(dir / "-a.mp4") << "x";
        std::ofstream(dir / "with space.mkv") << "x";
        fs::create_symlink(dir / "missing", dir / "dangling");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const char* name) { return (dir / name).string(); }
};

// Returns an optional so that it can stand next to std::nullopt in the table and be compared with
// the parsed action directly.
std::optional<LaunchAction> view(const char* name) {
    return LaunchAction{LaunchAction::Kind::View, name};
}
const std::optional<LaunchAction> kOpenDialog = LaunchAction{LaunchAction::Kind::OpenDialog, {}};

struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kept; // relative names, resolved against the fixture folder
    std::optional<LaunchAction> action;
};

TEST_F(LaunchFixture, ReducesTheCommandLine) {
    // The last valid action wins, whether --view or --open-dialog. An unknown or empty view, such
    // as "video" or "", changes nothing, so an earlier "radio" stays. --view takes the next
    // argument whatever it is: "--view a.mp4" gives neither a path nor an action, and "--view
    // --open-dialog" opens no dialog. View names are trimmed and lowered; paths lose surrounding
    // blanks, the no-break and ideographic space included, and quotes. Folders and repeated names
    // are kept, while names that do not exist are dropped.
    const std::vector<Case> cases = {
        {{}, {}, std::nullopt},
        {{"--open-dialog", "a.mp4", "--view", "radio"}, {"a.mp4"}, view("radio")},
        {{"--view", "radio", "--open-dialog", "a.mp4"}, {"a.mp4"}, kOpenDialog},
        {{"--VIEW=Music"}, {}, view("music")},
        {{"--view= Music"}, {}, view("music")},
        {{"--view", "radio", "--view=video"}, {}, view("radio")},
        {{"--view", "radio", "--view="}, {}, view("radio")},
        {{"--view=videos"}, {}, view("videos")},
        {{"--view", "a.mp4"}, {}, std::nullopt},
        {{"--view", "--open-dialog"}, {}, std::nullopt},
        {{"--view"}, {}, std::nullopt},
        {{"-a.mp4", "--unknown"}, {}, std::nullopt},
        {{"  \"a.mp4\"  "}, {"a.mp4"}, std::nullopt},
        {{"\"with space.mkv\""}, {"with space.mkv"}, std::nullopt},
        {{"\u00a0a.mp4\u3000"}, {"a.mp4"}, std::nullopt},
        {{"missing.mp4", "dangling", ""}, {}, std::nullopt},
        {{"folder"}, {"folder"}, std::nullopt},
        {{"a.mp4", "a.mp4"}, {"a.mp4", "a.mp4"}, std::nullopt},
        {{"--view", " Podcast "}, {}, view("podcast")},
        {{"--view", "HOME", "--view", "nope"}, {}, view("home")},
    };
    for (const Case& c : cases) {
        // The first argument is the program's own name, which parse_args must skip: it does not
        // appear among the kept paths.
        std::vector<std::string> args{"/usr/bin/quen"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto parsed = launch::parse_args(args, dir.string());
        std::vector<std::string> kept;
        for (const auto& name : c.kept)
            kept.push_back(at(name.c_str()));
        std::string label = ::testing::PrintToString(c.args);
        EXPECT_EQ(parsed.paths, kept) << label;
        EXPECT_EQ(parsed.action, c.action) << label;
    }
}

TEST_F(LaunchFixture, KeepsUrlsAndAbsolutePathsAsGiven) {
    auto parsed =
        launch::parse_args({"quen", "https://example.invalid/x?y", "x://", at("a.mp4")}, "");
    EXPECT_EQ(parsed.paths,
              (std::vector<std::string>{"https://example.invalid/x?y", "x://", at("a.mp4")}));
    // An empty working folder leaves relative names as they are.
    EXPECT_TRUE(launch::parse_args({"quen", "a.mp4"}, "").paths.empty());
    // A working folder that ends in a slash must not leave a doubled one in the result.
    EXPECT_EQ(launch::parse_args({"quen", "a.mp4"}, dir.string() + "/").paths,
              std::vector<std::string>{at("a.mp4")});
}

// One file is one text however the command line spells it: its history entry and resume
// point are found again.
TEST_F(LaunchFixture, OneFileIsOnePathHoweverItIsSpelled) {
    const std::string name = dir.filename().string();
    // Each pair is an argument and the working folder it is given from. Single dots, parent steps
    // and doubled slashes must all be resolved away: "folder/../a.mp4" goes into the folder and
    // out again, and ends as the same text as "a.mp4".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"./a.mp4", dir.string()},          {"../" + name + "/a.mp4", dir.string()},
        {"folder/../a.mp4", dir.string()},  {"a.mp4", dir.string() + "//"},
        {at("folder") + "/./../a.mp4", ""}, {dir.string() + "//a.mp4", ""},
    };
    for (const auto& [arg, cwd] : cases)
        EXPECT_EQ(launch::parse_args({"quen", arg}, cwd).paths,
                  std::vector<std::string>{at("a.mp4")})
            << arg << " from " << cwd;
    // The closing slash goes too, so a folder has one spelling.
    EXPECT_EQ(launch::parse_args({"quen", "folder/"}, dir.string()).paths,
              std::vector<std::string>{at("folder")});
}

// A name in Latin-1 ("café") reaches the page as the file:// URI of its bytes, given as a path
// or as the URI a file manager hands on.
TEST_F(LaunchFixture, ANameThatIsNotUtf8IsHandedOnAsTheUriOfItsBytes) {
    // In UTF-8 the byte E9 opens a three-byte sequence, and the dot after it cannot continue one,
    // so the name is not valid text and could not be sent in JSON as it is.
    std::ofstream(dir / "caf\xE9.mp4") << "x";
    const std::string file = at("caf\xE9.mp4");
    for (const auto& arg : {std::string("caf\xE9.mp4"), file, uri::path_text(file)}) {
        const auto paths = launch::parse_args({"quen", arg}, dir.string()).paths;
        ASSERT_EQ(paths.size(), 1u) << arg;
        // dump throws on a string that is not valid UTF-8, so this line is a check in itself. The
        // URI is then turned back and must give the same bytes.
        const auto sent = nlohmann::json::parse(nlohmann::json(paths).dump()); // strict UTF-8
        EXPECT_TRUE(sent[0].get<std::string>().starts_with("file:///")) << arg;
        EXPECT_EQ(uri::local_path(sent[0].get<std::string>()), file) << arg;
    }
}

// --help and --version answer instead of starting the player; a view named "--help" does not.
TEST(LaunchInformation, HelpAndVersionAnswerInsteadOfStarting) {
    // The option is found after a file name and in mixed case.
    const auto version = launch::informational_answer({"quen", "a.mp4", "--Version"});
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, std::string("Quen Player ") + QUEN_VERSION + "\n");
    // With -h and --version on one line, the help text is what comes back.
    const auto help = launch::informational_answer({"quen", "-h", "--version"});
    ASSERT_TRUE(help);
    EXPECT_TRUE(help->starts_with("Usage: quen")) << *help;
    EXPECT_FALSE(launch::informational_answer({"quen", "--view", "--help", "a.mp4"}));
    EXPECT_FALSE(launch::informational_answer({"quen", "a.mp4", "--open-dialog"}));
}

TEST_F(LaunchFixture, FileUrisBecomePathsOfExistingFiles) {
    std::string spaced = at("a b.mkv");
    std::ofstream(spaced) << "x";
    auto parsed = launch::parse_args(
        {"quen", "file://" + dir.string() + "/a%20b.mkv", "FILE:///nowhere/x.mkv"}, "");
    EXPECT_EQ(parsed.paths, std::vector<std::string>{spaced});
}

// The engine loads at start-up only for a launch that asks to play; any other waits for it.
TEST_F(LaunchFixture, OnlyFilesAndTheOpenDialogAskToPlay) {
    // A view alone does not count, nor does a file that is missing, since parse_args leaves no
    // path for it. In the last case it is the file that counts, not the view.
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, false},       {{"--view", "music"}, false}, {{"missing.mp4"}, false},
        {{"a.mp4"}, true}, {{"--open-dialog"}, true},    {{"--view", "radio", "a.mp4"}, true},
    };
    for (const auto& [args, plays] : cases) {
        std::vector<std::string> line{"/usr/bin/quen"};
        line.insert(line.end(), args.begin(), args.end());
        launch::LaunchArgs launch(launch::parse_args(line, dir.string()));
        EXPECT_EQ(launch.asks_to_play(), plays) << ::testing::PrintToString(args);
    }
}

// Compared as text, so key order and the lack of spaces are fixed as well. The dialog's object has
// no "view" key at all.
TEST(LaunchAction, WritesCompactJson) {
    EXPECT_EQ(launch::write_launch_action(*kOpenDialog), R"({"kind":"openDialog"})");
    EXPECT_EQ(launch::write_launch_action(*view("music")), R"({"kind":"view","view":"music"})");
}

TEST_F(LaunchFixture, CommandsAnswerListAlwaysAndActionOnce) {
    shell::FakeApp app;
    app.states().manage(std::make_shared<launch::LaunchArgs>(
        launch::parse_args({"quen", "a.mp4", "--view", "music"}, dir.string())));
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(launch::kCommands);
    // Returns out as soon as invoke does, so it suits only commands that answer within the call; a
    // later answer would be lost and would write to a string that is gone.
    auto ask = [&](const char* name) {
        std::string out;
        shell::Invocation c;
        c.command = name;
        c.responder = shell::Responder([&](bool, std::string json) { out = json; });
        dispatcher.invoke(std::move(c));
        return out;
    };
    std::string list = nlohmann::json(std::vector<std::string>{at("a.mp4")}).dump();
    EXPECT_EQ(ask("app_launch_args"), list);
    // The first request takes the action away and the second gets null, so a page that asks again
    // does not act twice. The list can be read again unchanged.
    EXPECT_EQ(ask("app_launch_action"), R"({"kind":"view","view":"music"})");
    EXPECT_EQ(ask("app_launch_action"), "null");
    EXPECT_EQ(ask("app_launch_args"), list);
}

TEST_F(LaunchFixture, SecondLaunchShowsTheWindowAndEmitsInOrder) {
    shell::FakeApp app;
    // No LaunchArgs is managed here, and the events go out at once; the next test manages one and
    // sees them held. Files come before the action.
    launch::on_second_instance(app, {"quen", "a.mp4", "--view", "podcast"}, dir.string());
    EXPECT_EQ(app.window.take_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
    auto events = app.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "open-files");
    EXPECT_EQ(events[0].second, nlohmann::json::array({at("a.mp4")}));
    EXPECT_EQ(events[1].first, "launch-action");
    EXPECT_EQ(events[1].second.dump(), R"({"kind":"view","view":"podcast"})");

    // A launch with nothing to open still brings the window forward, with no event sent.
    launch::on_second_instance(app, {"quen"}, dir.string());
    EXPECT_TRUE(app.take_events().empty());
    EXPECT_EQ(app.window.take_calls().size(), 3u);
}

TEST_F(LaunchFixture, SecondLaunchWaitsForThePageAndArrivesInOrder) {
    shell::FakeApp app;
    app.states().manage(
        std::make_shared<launch::LaunchArgs>(launch::parse_args({"quen", "a.mp4"}, dir.string())));
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(launch::kCommands);
    auto ask = [&](const char* name) {
        shell::Invocation c;
        c.command = name;
        c.responder = shell::Responder([](bool, std::string) {});
        dispatcher.invoke(std::move(c));
    };
    // Two launches while the page boots: held, the window still comes forward at once.
    launch::on_second_instance(app, {"quen", "a.mp4", "--view", "music"}, dir.string());
    launch::on_second_instance(app, {"quen", "--open-dialog"}, dir.string());
    EXPECT_TRUE(app.take_events().empty());
    // Three window calls for each of the two launches: only the events are held back.
    EXPECT_EQ(app.window.take_calls().size(), 6u);

    ask("app_launch_action"); // the action is asked after the list: no release yet
    EXPECT_TRUE(app.take_events().empty());
    ask("app_launch_args");
    auto events = app.take_events();
    // Held events come out in the order of the launches and are not merged: the first launch's
    // file and view, then the second one's dialog. Both actions arrive, although on a single
    // command line the later would replace the earlier.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "open-files");
    EXPECT_EQ(events[0].second, nlohmann::json::array({at("a.mp4")}));
    EXPECT_EQ(events[1].second.dump(), R"({"kind":"view","view":"music"})");
    EXPECT_EQ(events[2].second.dump(), R"({"kind":"openDialog"})");

    // Once the page listens, a later launch goes straight through, and nothing twice.
    ask("app_launch_args");
    EXPECT_TRUE(app.take_events().empty());
    launch::on_second_instance(app, {"quen", "a.mp4"}, dir.string());
    EXPECT_EQ(app.take_events().size(), 1u);
}

// A path that names nothing is told about, first launch or later, once the page listens; a
// URL, an option's value and an existing file are not.
TEST_F(LaunchFixture, MissingFilesAreToldToThePageOnceItListens) {
    shell::FakeApp app;
    // Two names must be reported: the plain "gone.mp4" and the decoded file URI. "gone.mkv" is
    // taken as the value of --view, "a.mp4" exists and the web address is not looked up on disk.
    app.states().manage(std::make_shared<launch::LaunchArgs>(launch::parse_args(
        {"quen", "gone.mp4", "a.mp4", "--view", "gone.mkv", "https://example.invalid/x",
         "file://" + dir.string() + "/also%20gone.mkv"},
        dir.string())));
    lib::Dispatcher dispatcher(app);
    dispatcher.bind(launch::kCommands);
    shell::Invocation c;
    c.command = "app_launch_args";
    c.responder = shell::Responder([](bool, std::string) {});
    EXPECT_TRUE(app.take_events().empty());
    dispatcher.invoke(std::move(c));
    auto events = app.take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, launch::kMissingEvent);
    EXPECT_EQ(events[0].second, nlohmann::json::array({at("gone.mp4"), at("also gone.mkv")}));

    // The list was asked for above, so nothing is held now. Files that were found are sent before
    // the missing ones, and "./gone.mp4" is reported as the full path with the dot resolved.
    launch::on_second_instance(app, {"quen", "a.mp4", "./gone.mp4"}, dir.string());
    events = app.take_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "open-files");
    EXPECT_EQ(events[1].first, launch::kMissingEvent);
    EXPECT_EQ(events[1].second, nlohmann::json::array({at("gone.mp4")}));
}

} // namespace
