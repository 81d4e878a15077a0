// The start's environment decisions and the core's two folder and file commands.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <unistd.h>

#include "app/lib.hpp"
#include "base/diag.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "shell/fake.hpp"

namespace {

namespace fs = std::filesystem;

// The name joins the process id and the running test's name, so two processes or two cases never
// share a folder. current_test_info() is null outside a running test, so build one only inside a
// test body. Leftovers of an earlier run are removed first.
struct TempDir {
    fs::path path = fs::temp_directory_path() /
                    ("quen-lib-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    TempDir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// The executable's folder and the presence lookup are passed in. XDG_STATE_HOME is set for real
// because the log path expected without portable mode lies under it.
TEST(StartEnvironment, FollowsThePresenceOfEachVariable) {
    TempDir t;
    const fs::path exe = t.path / "portable-copy";
    fs::create_directories(exe / "data");
    const fs::path plain = t.path / "installed";
    fs::create_directories(plain);
    ::setenv("XDG_STATE_HOME", (t.path / "state").c_str(), 1);

    struct Case {
        const char* name;
        fs::path exe_dir;
        std::set<std::string> present;
        bool portable;
    };
    const Case cases[] = {
        {"portable", exe, {}, true},
        // Present counts, even with an empty value: no portable mode beside a data folder.
        {"data dir variable", exe, {"QUEN_DATA_DIR"}, false},
        {"installed", plain, {}, false},
        {"unknown executable", fs::path(), {}, false},
    };
    for (const auto& c : cases) {
        // The lookup tells only whether a name is in the row's set, never a value. In the second
        // row the data folder exists, yet QUEN_DATA_DIR is present, so portable stays empty and
        // the log goes below the state folder.
        const auto env = lib::start_environment(
            [&](const char* name) { return c.present.contains(name); }, c.exe_dir);
        EXPECT_EQ(env.portable.has_value(), c.portable) << c.name;
        if (c.portable) {
            EXPECT_EQ(*env.portable, c.exe_dir / "data") << c.name;
            EXPECT_EQ(env.identifier, "net.tarnwick.quen.portable") << c.name;
            EXPECT_EQ(env.log_file, c.exe_dir / "data" / "logs" / "quen.log") << c.name;
        } else {
            EXPECT_EQ(env.identifier, "net.tarnwick.quen") << c.name;
            EXPECT_EQ(env.log_file, t.path / "state" / "net.tarnwick.quen" / "logs" / "quen.log")
                << c.name;
        }
    }
}

// The dispatcher is built from app, so app has to be declared before it.
struct Commands : ::testing::Test {
    shell::FakeApp app;
    lib::Dispatcher dispatcher{app};
    void SetUp() override {
        // The cases compare message texts, so the language must be fixed. The variable outlives
        // the fixture, hence the reset to 0 in TearDown.
        i18n::ui_language = 1;
        dispatcher.bind(lib::kProgramCommands);
    }
    void TearDown() override { i18n::ui_language = 0; }
    // Gives back the answer's text and drops the success flag, so an error message and a plain
    // "null" arrive the same way. The responder writes to a local by reference: use this only for
    // commands that answer before invoke returns.
    std::string call(const char* name) {
        std::string out;
        shell::Invocation c;
        c.command = name;
        c.body = lib::Json::object();
        c.window = &app.window;
        c.responder = shell::Responder([&](bool, std::string json) { out = json; });
        dispatcher.invoke(std::move(c));
        return out;
    }
};

TEST_F(Commands, LogOpenFolderMakesAndOpensTheLogFolder) {
    TempDir t;
    { std::ofstream(t.path / "file") << "x"; }
    ::setenv("XDG_STATE_HOME", (t.path / "file").c_str(), 1);
    // The state home is a regular file here, so no folder can be made beneath it. The empty list
    // after it shows that nothing was opened in that case.
    EXPECT_TRUE(call("log_open_folder").starts_with("Couldn't create the log folder: "));
    EXPECT_TRUE(app.opened.empty());

    ::setenv("XDG_STATE_HOME", (t.path / "state").c_str(), 1);
    app.open_error = "no handler";
    EXPECT_EQ(call("log_open_folder"), "Couldn't open the file manager: no handler");
    app.open_error.clear();
    EXPECT_EQ(call("log_open_folder"), "null");
    const auto folder = t.path / "state" / "net.tarnwick.quen" / "logs";
    EXPECT_TRUE(fs::is_directory(folder));
    // Two calls got as far as opening, but the one with open_error set left no entry.
    EXPECT_EQ(app.opened, std::vector<std::string>{folder.string()});

    // Once the setup hook named the crash-log folder, that one is opened.
    diag::set_crash_log_dir(t.path / "crash");
    EXPECT_EQ(call("log_open_folder"), "null");
    EXPECT_EQ(app.opened.back(), (t.path / "crash").string());
}

TEST_F(Commands, LicensesOpenFindsTheNoticesBesideTheProgram) {
    // This is a real folder next to the test binary, outside any TempDir, so the case clears it
    // before and after itself.
    const auto beside = lib::executable_path()->parent_path() / "licenses";
    const auto notices = beside / "THIRD-PARTY-NOTICES.txt";
    fs::remove_all(beside);
    EXPECT_EQ(call("licenses_open"), "License file not found");
    fs::create_directories(notices); // a folder of that name is no file
    EXPECT_EQ(call("licenses_open"), "License file not found");
    fs::remove_all(beside);
    fs::create_directories(beside);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next call.
    std::ofstream(notices) << "notices";
    app.open_error = "no viewer";
    EXPECT_EQ(call("licenses_open"), "Couldn't open the license file: no viewer");
    app.open_error.clear();
    EXPECT_EQ(call("licenses_open"), "null");
    EXPECT_EQ(app.opened, std::vector<std::string>{notices.string()});
    fs::remove_all(beside);
}

} // namespace
