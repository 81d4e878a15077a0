/*
 * Checks how the window's position, size and maximized flag are read from window.json, captured
 * while the window changes, written back and applied at the next start. Loading puts a WindowState
 * into the app; captures then update its document, and saving writes that document to the file, so
 * a test loads before it does anything else with the state. Commands run through a dispatcher
 * against a fake window that records the calls made on it. Full screen and the hold suspend
 * capture through process-wide flags, which the fixture resets before each test.
 */
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/lib.hpp"
#include "app/setup.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/fullscreen.hpp"
#include "desktop/winstate.hpp"
#include "settings/settings.hpp"
#include "shell/fake.hpp"

namespace {

namespace fs = std::filesystem;
using winstate::Placement;
using Calls = std::vector<std::string>;
} // namespace

namespace winstate {
// GoogleTest finds this printer through the argument's namespace, so it must sit in winstate, not
// in the unnamed namespace. A failure then reads "-5,10 800x600 max" and not as raw bytes.
void PrintTo(const Placement& p, std::ostream* out) {
    *out << p.x << "," << p.y << " " << p.width << "x" << p.height << (p.maximized ? " max" : "");
}
} // namespace winstate

namespace {

// Opened as binary so that line ends are compared exactly as written. A missing file reads as
// empty text, which differs from the "null" of a saved but empty placement.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The process id keeps test programs running side by side apart, and the counter separates
// directories within one process, where a test may use the fixture's directory and its own at
// once.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("quen-winstate-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // The static inside the function is shared by all instances, so each new directory gets the
    // next number.
    static int& counter() {
        static int n = 0;
        return n;
    }
};

TEST(WindowJson, ReadsByTheRulesOfTheFile) {
    struct Case {
        std::string text;
        std::optional<Placement> placement;
        std::string error; // a part of the error text; empty when it reads
    };
    const Placement p{-5, 10, 800, 600, true};
    // An object may list its keys in any order and carry extra ones, but needs all five fields,
    // each once. An array must have exactly five elements. Numbers must be written as integers:
    // 1e2 is refused although it equals 100. 2147483648 and -2147483649 each lie one step outside
    // the 32-bit range.
    const std::vector<Case> cases = {
        {"null", std::nullopt, ""},
        {R"({"x":-5,"y":10,"width":800,"height":600,"maximized":true})", p, ""},
        {R"({"maximized":true,"height":600,"width":800,"y":10,"x":-5,"extra":[1]})", p, ""},
        {"[-5,10,800,600,true]", p, ""},
        {" [-5, 10, 800, 600, true] \n", p, ""},
        {R"({"x":10.5,"y":10,"width":800,"height":600,"maximized":true})", {}, "floating point"},
        {R"({"x":1e2,"y":10,"width":800,"height":600,"maximized":true})", {}, "floating point"},
        {R"({"x":-5,"y":10,"width":800,"height":600})", {}, "missing field `maximized`"},
        {R"({"x":1,"x":1,"y":10,"width":800,"height":600,"maximized":true})",
         {},
         "duplicate field `x`"},
        {R"({"x":2147483648,"y":10,"width":800,"height":600,"maximized":true})", {}, "i32"},
        {R"({"x":-2147483649,"y":10,"width":800,"height":600,"maximized":true})", {}, "i32"},
        {R"({"x":1,"y":10,"width":800,"height":600,"maximized":1})", {}, "bool"},
        {"[-5,10,800,600]", {}, "invalid length 4, expected struct Placement with 5 elements"},
        {"[-5,10,800,600,true,1]", {}, "invalid length 6"},
        {"true", {}, "struct Placement"},
        {"null x", {}, "trailing"},
        {"\xEF\xBB\xBFnull", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = winstate::read_placement(c.text);
        // This case has no error text to look for, and an empty error otherwise means that the
        // text reads. It is therefore handled before the general check.
        if (c.text.starts_with("\xEF\xBB\xBF")) {
            EXPECT_FALSE(read) << "a byte-order mark is not JSON";
            continue;
        }
        // Two levels are checked: the text must read, and what it holds may still be no placement
        // at all, as with "null".
        if (c.error.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.placement);
        } else {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
        }
    }
}

// The comparison covers key order, the indent of two spaces and the absence of a final line break.
// No placement is written as "null", not as an empty file.
TEST(WindowJson, WritesTheExactText) {
    EXPECT_EQ(winstate::write_placement(std::nullopt), "null");
    EXPECT_EQ(winstate::write_placement(Placement{-5, 10, 800, 600, true}),
              "{\n  \"x\": -5,\n  \"y\": 10,\n  \"width\": 800,\n  \"height\": 600,\n"
              "  \"maximized\": true\n}");
}

TEST(WindowJson, AcceptedRangeIsInclusive) {
    struct Case {
        Placement p;
        bool accepted;
    };
    // Each limit is tested on both sides: widths from 240 and heights from 150 are accepted, both
    // up to 32000, and each coordinate from -63999 to 63999.
    const std::vector<Case> cases = {
        {{0, 0, 240, 150, false}, true},          {{0, 0, 239, 150, false}, false},
        {{0, 0, 240, 149, false}, false},         {{0, 0, 32000, 32000, false}, true},
        {{0, 0, 32001, 600, false}, false},       {{0, 0, 800, 32001, false}, false},
        {{-63999, 63999, 800, 600, false}, true}, {{63999, -63999, 800, 600, false}, true},
        {{64000, 0, 800, 600, false}, false},     {{-64000, 0, 800, 600, false}, false},
        {{0, 64000, 800, 600, false}, false},     {{0, -64000, 800, 600, false}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(winstate::in_range(c.p), c.accepted)
            << c.p.x << "," << c.p.y << " " << c.p.width << "x" << c.p.height;
}

// The app is declared before the window reference and the dispatcher because both are initialized
// from it.
struct Placements : ::testing::Test {
    TempDir dir;
    shell::FakeApp app;
    shell::FakeWindow& window = app.window;
    lib::Dispatcher dispatcher{app};

    void SetUp() override {
        // These flags are globals, so a value left behind by one test would switch capture off in
        // the next.
        winstate::fullscreen_active = false;
        winstate::placement_hold = false;
        fullscreen::maximized_before_fullscreen = false;
        dispatcher.bind(fullscreen::kCommands);
    }
    // Without text no file is created, and the state starts with no saved placement. With text the
    // file is written first, because load_placement reads it at once.
    void load(std::optional<std::string> file = std::nullopt) {
        if (file)
            std::ofstream(dir.path / "window.json", std::ios::binary) << *file;
        winstate::load_placement(app, dir.path);
    }
    // Valid only after load(), which is what puts the state into the app.
    winstate::WindowState& state() { return *app.state<winstate::WindowState>(); }
    std::optional<Placement> saved() { return state().document->copy(); }
    // Runs one command for the fake window and returns the text of its answer, which must have
    // arrived by the time invoke returns.
    std::string call(const char* name, lib::Json body = lib::Json::object()) {
        std::string out;
        shell::Invocation c;
        c.command = name;
        c.body = std::move(body);
        c.window = &window;
        c.responder = shell::Responder([&](bool, std::string json) { out = json; });
        dispatcher.invoke(std::move(c));
        return out;
    }
    // Only sets the fake's fields. Nothing is captured until the test records the state or sends a
    // window event.
    void show_at(shell::Point position, shell::Size size) {
        window.visible = true;
        window.position = position;
        window.size = size;
    }
};

TEST_F(Placements, CaptureStoresOnlyAVisibleNormalOrMaximizedWindowThatChanged) {
    load();
    winstate::record_window_state(app, window); // hidden: the restore's own changes
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_FALSE(state().document->dirty());

    window.visible = true;
    window.maximized = true; // maximized with no known normal rectangle
    winstate::record_window_state(app, window);
    EXPECT_EQ(saved(), std::nullopt);

    window.maximized = false;
    show_at({-20, 30}, {1000, 700});
    winstate::record_window_state(app, window);
    EXPECT_EQ(saved(), (Placement{-20, 30, 1000, 700, false}));
    // Nothing has saved the document since the first capture, so dirty() could not reveal a second
    // store. The generation can.
    const auto generation = state().document->generation();

    winstate::record_window_state(app, window); // unchanged: not dirty again
    EXPECT_EQ(state().document->generation(), generation);

    window.maximized = true;
    // Only the flag may change here; the normal rectangle from before must survive, so that the
    // window has a size to return to after un-maximizing.
    window.position = {0, 0};
    window.size = {1920, 1050}; // the maximized geometry is never the saved one
    winstate::record_window_state(app, window);
    EXPECT_EQ(saved(), (Placement{-20, 30, 1000, 700, true}));

    window.maximized = false;
    // Each state is switched on alone, with a new size that is in range, so a capture that was not
    // skipped would show in the saved value.
    for (auto skip : {&shell::FakeWindow::minimized, &shell::FakeWindow::fullscreen}) {
        window.*skip = true;
        window.size = {900, 600};
        winstate::record_window_state(app, window);
        EXPECT_EQ(saved(), (Placement{-20, 30, 1000, 700, true}));
        window.*skip = false;
    }
    // The window is visible and normal here and still 900 by 600, so only the flag can be what
    // keeps the saved placement as it was.
    for (bool* flag : {&winstate::fullscreen_active, &winstate::placement_hold}) {
        *flag = true;
        winstate::record_window_state(app, window);
        EXPECT_EQ(saved(), (Placement{-20, 30, 1000, 700, true}));
        *flag = false;
    }

    window.size = {239, 600}; // out of range: kept as it was
    winstate::record_window_state(app, window);
    EXPECT_EQ(saved(), (Placement{-20, 30, 1000, 700, true}));

    // The position is still {0, 0} from the maximized step, which is why the captured rectangle
    // starts there and not at the old -20, 30.
    window.size = {900, 600}; // un-maximized where the window manager put it
    winstate::record_window_state(app, window);
    EXPECT_EQ(saved(), (Placement{0, 0, 900, 600, false}));
}

// The fake's fields are changed before each event is sent, as a real window has already moved or
// resized when it reports so.
TEST_F(Placements, WindowEventsCaptureOnMoveAndResize) {
    load();
    show_at({10, 20}, {800, 600});
    lib::on_window_event(app, {shell::WindowEventKind::Moved, 10, 20});
    EXPECT_EQ(saved(), (Placement{10, 20, 800, 600, false}));
    window.size = {820, 610};
    lib::on_window_event(app, {shell::WindowEventKind::Resized, 820, 610});
    EXPECT_EQ(saved(), (Placement{10, 20, 820, 610, false}));
}

TEST_F(Placements, FileIsWrittenExactlyAndACorruptOneSetAside) {
    // The fraction in x makes the whole file unreadable. It is then kept under the .bak name and
    // the state starts with nothing saved, instead of taking over the valid fields.
    load(R"({"x":10.5,"y":10,"width":800,"height":600,"maximized":true})");
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_TRUE(fs::exists(dir.path / "window.json.bak"));

    show_at({40, 50}, {1024, 768});
    winstate::record_window_state(app, window);
    winstate::save_window(app);
    EXPECT_EQ(slurp(dir.path / "window.json"),
              "{\n  \"x\": 40,\n  \"y\": 50,\n  \"width\": 1024,\n  \"height\": 768,\n"
              "  \"maximized\": false\n}");

    // Forgetting does not delete the file; the next save replaces its content with "null", which
    // loads as no placement.
    winstate::forget_placement(app);
    winstate::save_window(app);
    EXPECT_EQ(slurp(dir.path / "window.json"), "null");
}

// The settings know nothing of the window: the program's command wiring connects turning
// "remember the window" off to forgetting the saved placement.
TEST_F(Placements, TurningRememberTheWindowOffForgetsTheSavedPlacement) {
    load();
    show_at({40, 50}, {1024, 768});
    winstate::record_window_state(app, window);
    ASSERT_EQ(saved(), (Placement{40, 50, 1024, 768, false}));
    // The settings command needs its own state in the app, kept here in the same directory as
    // window.json.
    settings::manage_state(app, dir.path);
    // The fixture's dispatcher knows only the full-screen commands, so the complete set goes into
    // one of its own.
    lib::Dispatcher wired{app};
    lib::register_all_commands(wired);

    // The answer may come after invoke has returned, so the test waits on a future. Shared
    // ownership keeps the promise alive for as long as the responder needs it.
    auto answered = std::make_shared<std::promise<bool>>();
    auto ok = answered->get_future();
    shell::Invocation c;
    c.command = "settings_set";
    c.body = {{"patch", {{"rememberWindow", false}}}};
    c.responder =
        shell::Responder([answered](bool done, std::string) { answered->set_value(done); });
    ASSERT_TRUE(wired.invoke(std::move(c)));
    ASSERT_TRUE(ok.get());
    // The placement must already be gone when the command answers, before anything is saved.
    EXPECT_EQ(saved(), std::nullopt);
    winstate::save_window(app);
    EXPECT_EQ(slurp(dir.path / "window.json"), "null");
}

TEST_F(Placements, RestoreAppliesASavedWindowThatMeetsAMonitor) {
    struct Case {
        std::string file;
        bool remember;
        Calls calls;
        bool pending_maximize;
    };
    // An empty call list means the saved placement was left unused. That happens when remembering
    // is off, when nothing is saved, when the width is below 240, or when no monitor is met. The
    // first monitor covers x from 0 to 1919, so a window at 1920 only touches its edge, while one
    // at 2000 lies on the second monitor.
    const std::vector<Case> cases = {
        {"[100,80,900,600,false]", true, {"size", "position"}, false},
        {"[100,80,900,600,true]", true, {"size", "position"}, true},
        {"[100,80,900,600,false]", false, {}, false},
        {"null", true, {}, false},
        {"[100,80,239,600,false]", true, {}, false},
        // The top band from y = -47 to 1 still meets the monitor; from -48 it does not.
        {"[100,-47,900,600,false]", true, {"size", "position"}, false},
        {"[100,-48,900,600,false]", true, {}, false},
        {"[1920,80,900,600,false]", true, {}, false},
        {"[2000,80,900,600,false]", true, {"size", "position"}, false}, // the second monitor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A new app for each case, so that no state or recorded calls carry over from the one
        // before.
        shell::FakeApp fresh;
        std::vector<winstate::Rect> monitors = {{0, 0, 1920, 1080}};
        if (c.file.starts_with("[2000"))
            monitors.push_back({1920, 0, 1920, 1080});
        TempDir here;
        std::ofstream(here.path / "window.json") << c.file;
        winstate::load_placement(fresh, here.path);
        winstate::restore_placement(fresh, fresh.window, c.remember, monitors);
        EXPECT_EQ(fresh.window.take_calls(), c.calls);
        // Restoring does not maximize the window; it only notes that this is still to be done, and
        // the reveal command does it later.
        EXPECT_EQ(fresh.state<winstate::WindowState>()->pending_maximize, c.pending_maximize);
        if (!c.calls.empty()) {
            // The expected numbers are read back from the file, so the cases need not repeat them.
            auto p = *winstate::read_placement(slurp(here.path / "window.json"));
            EXPECT_EQ(fresh.window.size.width, p->width);
            EXPECT_EQ(fresh.window.position.x, p->x);
        }
    }
}

TEST_F(Placements, HoldSuspendsCaptureAndItsReleaseCapturesLater) {
    load();
    show_at({10, 10}, {800, 600});
    EXPECT_EQ(call("window_state_hold", {{"on", true}}), "null");
    // 300 by 200 is within the accepted range, so only the hold can keep it from being saved.
    window.size = {300, 200}; // the mini player
    lib::on_window_event(app, {shell::WindowEventKind::Resized, 300, 200});
    EXPECT_EQ(saved(), std::nullopt);
    // The resize event posted work of its own. It is dropped so that the count below covers only
    // what releasing the hold posts.
    app.posted.clear(); // the web-view visibility check

    window.size = {800, 600};
    EXPECT_EQ(call("window_state_hold", {{"on", false}}), "null");
    // Releasing the hold does not capture at once; it posts a delayed task. Once that has run, the
    // saved size is the window's current one, although no event followed the release.
    ASSERT_EQ(app.posted.size(), 1u);
    EXPECT_EQ(app.posted[0].second, winstate::kRecaptureDelay);
    app.run_posted();
    EXPECT_EQ(saved(), (Placement{10, 10, 800, 600, false}));

    EXPECT_NE(call("window_state_hold", {{"on", "yes"}}).find("invalid args `on`"),
              std::string::npos);
}

TEST_F(Placements, FullScreenRemembersMaximizedAndCapturesAfterLeaving) {
    load();
    show_at({10, 10}, {800, 600});
    winstate::record_window_state(app, window);
    // Set after the capture, so the saved placement still says not maximized and a later change of
    // the flag can be seen.
    window.maximized = true;
    window.take_calls();

    EXPECT_EQ(call("window_set_fullscreen", {{"on", true}}), "null");
    EXPECT_TRUE(winstate::fullscreen_active);
    // The order matters: a maximized window is returned to normal before it goes full screen, and
    // the earlier state is kept to be put back on leaving.
    EXPECT_EQ(window.take_calls(), (Calls{"unmaximize", "fullscreen on", "focus"}));
    // The full-screen size would pass the range check, so it is the active flag that keeps it out
    // of the saved placement.
    window.size = {1920, 1080};
    lib::on_window_event(app, {shell::WindowEventKind::Resized, 1920, 1080});
    EXPECT_EQ(saved(), (Placement{10, 10, 800, 600, false}));
    app.posted.clear();

    EXPECT_EQ(call("window_set_fullscreen", {{"on", false}}), "null");
    EXPECT_FALSE(winstate::fullscreen_active);
    EXPECT_EQ(window.take_calls(), (Calls{"fullscreen off", "maximize"}));
    ASSERT_EQ(app.posted.size(), 1u);
    EXPECT_EQ(app.posted[0].second, winstate::kRecaptureDelay);
    // The window is maximized again when the delayed capture runs, so only the flag changes: the
    // rectangle stays 10,10 800x600 although the fake still reports 1920 by 1080.
    app.run_posted();
    EXPECT_EQ(saved(), (Placement{10, 10, 800, 600, true}));

    // From a normal window: no maximize on leaving; twice on forgets the first maximized.
    window.maximized = true;
    // The first call finds a maximized window, remembers that and un-maximizes it. The second
    // finds it normal and overwrites the remembered value with false, so leaving full screen does
    // not maximize.
    EXPECT_EQ(call("window_set_fullscreen", {{"on", true}}), "null");
    EXPECT_EQ(call("window_set_fullscreen", {{"on", true}}), "null");
    EXPECT_FALSE(fullscreen::maximized_before_fullscreen);
    EXPECT_EQ(call("window_set_fullscreen", {{"on", false}}), "null");
    EXPECT_EQ(window.take_calls(), (Calls{"unmaximize", "fullscreen on", "focus", "fullscreen on",
                                          "focus", "fullscreen off"}));
}

TEST_F(Placements, RevealAppliesAPendingMaximizeOnceThenCaptures) {
    load("[100,80,900,600,true]");
    winstate::restore_placement(app, window, true, {{0, 0, 1920, 1080}});
    // Drops the size and position calls made by the restore, so the next check sees only what the
    // reveal does.
    window.take_calls();
    EXPECT_EQ(call("window_reveal"), "null");
    // Maximizing comes before showing, so the window does not appear at its normal size first.
    EXPECT_EQ(window.take_calls(), (Calls{"maximize", "show"}));
    EXPECT_EQ(saved(), (Placement{100, 80, 900, 600, true}));
    EXPECT_FALSE(state().document->dirty()) << "an unchanged placement stores nothing";

    // The first reveal used up the pending maximize. Without that, a user who had un-maximized the
    // window would find it maximized again after a later reveal.
    EXPECT_EQ(call("window_reveal"), "null");
    EXPECT_EQ(window.take_calls(), Calls{"show"});
}

} // namespace
