// The native shell under Xvfb: real windows, a real web view, real second launches.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "shell/gtk/gl.hpp"
#include "tests/support/test_paths.hpp"

extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Process {
    pid_t pid = -1;
    int out = -1;
    std::string buffer;

    ~Process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }

    // The next line of standard output, or none at the deadline or at its end.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer.find('\n'); end != std::string::npos) {
                auto text = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd entry{out, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[4096];
            const auto got = ::read(out, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The payload of the next line starting with `tag`, skipping log lines.
    std::optional<Json> next(std::string_view tag, std::chrono::milliseconds timeout = 60s) {
        while (auto text = line(timeout)) {
            if (text->starts_with(tag) && text->size() > tag.size() && (*text)[tag.size()] == ' ')
                return Json::parse(text->substr(tag.size() + 1));
        }
        return std::nullopt;
    }

    // Waits for the exit and gives the exit code (-1 on a signal or timeout).
    int wait(std::chrono::milliseconds timeout = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // Drain output so the child never blocks on a full pipe.
            (void)line(20ms);
        }
        return -1;
    }

    std::string rest() {
        while (line(100ms)) {
        }
        return buffer;
    }
};

std::unique_ptr<Process> spawn(std::vector<std::string> args,
                               const std::map<std::string, std::string>& env = {},
                               bool capture = true) {
    auto process = std::make_unique<Process>();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (!env.contains(std::string(entry.substr(0, entry.find('=')))))
            environment.emplace_back(entry);
    }
    for (const auto& [key, value] : env)
        environment.push_back(key + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int failed =
        ::posix_spawn(&process->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    process->out = pipe_fds[0];
    if (failed) {
        process->pid = -1;
        return nullptr;
    }
    return process;
}

// Xvfb and openbox for the whole program when no display is given.
class Display : public ::testing::Environment {
  public:
    void SetUp() override {
        if (const char* display = std::getenv("DISPLAY"); display && *display)
            return;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // -noreset: a server reset, when its last client leaves, refuses clients connecting then.
        const char* xvfb[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen",  "0",
                              "1600x1000x24",  "-nolisten",  "tcp", "-noreset", nullptr};
        ASSERT_EQ(
            ::posix_spawn(&xvfb_, xvfb[0], &actions, nullptr, const_cast<char**>(xvfb), environ),
            0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        const char* wm[] = {"/usr/bin/openbox", nullptr};
        if (::posix_spawn(&openbox_, wm[0], nullptr, nullptr, const_cast<char**>(wm), environ))
            openbox_ = -1;
    }
    void TearDown() override {
        for (pid_t pid : {openbox_, xvfb_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                ::waitpid(pid, nullptr, 0);
            }
    }

  private:
    pid_t xvfb_ = -1, openbox_ = -1;
};

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

class NativeShell : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                fmt::format("quen-native-{}-{}", ::getpid(), counter_++);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "runtime");
        std::filesystem::create_directories(root_ / "cache");
        std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
        env_ = {{"QUEN_TEST_DATA", (root_ / "web").string()},
                {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
                {"XDG_CACHE_HOME", (root_ / "cache").string()},
                {"XDG_DATA_HOME", (root_ / "data").string()},
                // GTK, WebKit and Mesa keep allocations for the process lifetime.
                {"ASAN_OPTIONS", "detect_leaks=0"},
                {"NO_AT_BRIDGE", "1"}};
    }
    // The web view's helper processes may still write their caches here for a moment after the
    // program itself has ended.
    void TearDown() override {
        std::error_code error;
        for (int i = 0; i < 100 && (std::filesystem::remove_all(root_, error), error); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(error) << root_ << ": " << error.message();
    }

    std::unique_ptr<Process> app(std::string mode, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{QUEN_SHELL_TEST_APP, std::move(mode)};
        args.insert(args.end(), extra.begin(), extra.end());
        return spawn(std::move(args), env_);
    }

    // The log file of one run of the app in `mode`, which must end by itself with 0.
    std::string logged_run(std::string mode) {
        const auto log = root_ / "logs" / "quen.log";
        env_["QUEN_TEST_LOG"] = log.string();
        auto process = app(std::move(mode));
        EXPECT_TRUE(process);
        if (process) {
            EXPECT_EQ(process->wait(60s), 0);
        }
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    static inline int counter_ = 0;
    std::filesystem::path root_;
    std::map<std::string, std::string> env_;
};

TEST_F(NativeShell, PageReachesTheBackendUnderItsPolicy) {
    auto process = app("page");
    ASSERT_TRUE(process);
    const auto setup = process->next("SETUP");
    ASSERT_TRUE(setup) << process->rest();
    EXPECT_EQ((*setup)["visible"], false); // created hidden

    std::map<std::string, Json> reports;
    while (auto report = process->next("REPORT")) {
        const auto name = (*report)["name"].get<std::string>();
        reports[name] = (*report)["value"];
        if (name == "visible_after" || name == "failure")
            break;
    }
    ASSERT_FALSE(reports.contains("failure")) << reports["failure"];
    EXPECT_EQ(reports["echo"]["args"], (Json{{"x", 1}, {"text", "한글"}}));
    EXPECT_EQ(reports["echo"]["thread"], "quen-ipc");
    // A large answer (written as ASCII text) comes back whole and unchanged.
    EXPECT_EQ(reports["large"], (Json{{"count", 20000},
                                      {"first", {{"i", 0}, {"t", "노래 😀 \u2028 \"q\" 0"}}},
                                      {"last", {{"i", 19999}, {"t", "노래 😀 \u2028 \"q\" 19999"}}},
                                      {"odd", "\uFFFDx"}}));
    EXPECT_EQ(reports["unknown"], (Json{{"err", "Command nope not found"}}));
    EXPECT_EQ(reports["thrown"], (Json{{"err", "the command ended without an answer"}}));
    EXPECT_EQ(reports["acl"], (Json{{"err", "Command window.set_icon not allowed by ACL"}}));
    EXPECT_EQ(reports["version"], QUEN_VERSION);
    EXPECT_EQ(reports["url"], (Json{{"err", "Not allowed to open the URL file:///etc/passwd"}}));

    const auto& csp = reports["csp"];
    EXPECT_EQ(csp["bootRan"], true) << csp;    // the document's own inline script is hashed
    EXPECT_EQ(csp["inlineRan"], false) << csp; // an unlisted inline script is refused
    EXPECT_EQ(csp["ownFetch"], true) << csp;   // connect-src names only the bridge
    EXPECT_EQ(csp["otherFetch"], true) << csp;
    const auto violations = csp["violations"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(violations.begin(), violations.end(), "script-src-elem") +
                  std::count(violations.begin(), violations.end(), "script-src"),
              1)
        << csp;
    EXPECT_EQ(std::count(violations.begin(), violations.end(), "connect-src"), 2) << csp;

    EXPECT_EQ(reports["events"], (Json{{"ordered", true}, {"received", 2000}}));
    EXPECT_EQ(reports["visible_before"], false);
    EXPECT_EQ(reports["visible_after"], true);
    EXPECT_EQ(process->next("EXIT"), Json(0));
    EXPECT_EQ(process->wait(), 0);
}

TEST_F(NativeShell, WindowEventsFollowTheWindow) {
    auto process = app("window");
    ASSERT_TRUE(process);
    std::map<std::string, Json> steps;
    for (int i = 0; i < 5; ++i) {
        const auto step = process->next("STEP");
        ASSERT_TRUE(step) << process->rest();
        for (const auto& [key, value] : step->items())
            steps[key] = value;
    }
    for (const auto* key : {"focused", "resized", "moved", "minimized", "is_minimized",
                            "placed_minimized", "restored"})
        EXPECT_EQ(steps[key], true) << key;
    // Closing the window ends the run with code 0 after the close request.
    std::optional<Json> close;
    while (auto event = process->next("WINDOW"))
        if ((*event)["kind"] == "CloseRequested") {
            close = event;
            break;
        }
    EXPECT_TRUE(close);
    EXPECT_EQ(process->next("EXIT"), Json(0));
    EXPECT_EQ(process->wait(), 0);
}

// openbox puts a newly shown window into a frame that starts at 0,0 and moves it to its place
// afterwards: the window answers and reports only the placement it was given.
TEST_F(NativeShell, AShownWindowAnswersOnlyThePlaceItIsPutAt) {
    auto process = app("placement");
    ASSERT_TRUE(process);
    const auto report = process->next("PLACEMENT");
    ASSERT_TRUE(report) << process->rest();
    const Json place{140, 90}, size{1000, 700};
    for (const auto& show : (*report)["shows"])
        EXPECT_EQ(show, (Json{place, size})) << *report; // asked at once, before it is placed
    ASSERT_FALSE((*report)["moves"].empty()) << *report;
    for (const auto& move : (*report)["moves"])
        EXPECT_EQ(move, place) << *report;
    for (const auto& resize : (*report)["sizes"])
        EXPECT_EQ(resize, size) << *report;
    EXPECT_EQ(process->next("EXIT"), Json(0));
    EXPECT_EQ(process->wait(), 0);
}

// A maximize the window manager starts by itself (a pager asks it): whatever it reports on the
// way while the window still answers "not maximized" is the normal placement.
TEST_F(NativeShell, AMaximizeTheWindowManagerStartsReportsNoMaximizedNormalPlacement) {
    auto process = app("wm-maximize");
    ASSERT_TRUE(process);
    const auto report = process->next("WM_MAXIMIZE");
    ASSERT_TRUE(report) << process->rest();
    EXPECT_EQ((*report)["maximized"], true) << *report;
    ASSERT_FALSE((*report)["events"].empty()) << *report;
    for (const auto& e : (*report)["events"]) {
        if (e["maximized"] == true)
            continue;
        const Json at{e["x"], e["y"]};
        const Json normal = e["kind"] == "Moved" ? Json{140, 90} : Json{1000, 700};
        EXPECT_EQ(at, normal) << *report;
    }
    EXPECT_EQ(process->next("EXIT"), Json(0));
    EXPECT_EQ(process->wait(), 0);
}

TEST_F(NativeShell, StateChangesAnswerOnceTheWindowShowsThem) {
    auto process = app("states");
    ASSERT_TRUE(process);
    const auto report = process->next("REPORT");
    ASSERT_TRUE(report) << process->rest();
    ASSERT_EQ((*report)["name"], "states") << *report;
    const auto& v = (*report)["value"];
    const auto& normal = v["normal"];
    EXPECT_EQ(v["maximized"]["state"], true) << v;
    EXPECT_GT(v["maximized"]["size"]["width"].get<int>(), normal["width"].get<int>()) << v;
    EXPECT_EQ(v["restored"]["state"], false) << v;
    EXPECT_EQ(v["restored"]["size"], normal) << v;
    EXPECT_EQ(v["full"]["state"], true) << v;
    EXPECT_GT(v["full"]["size"]["width"].get<int>(), normal["width"].get<int>()) << v;
    EXPECT_EQ(v["back"]["state"], false) << v;
    EXPECT_EQ(v["back"]["size"], normal) << v;
    // Nothing to change: the answer comes at once, not after the time-out.
    EXPECT_LT(v["noChangeMs"].get<double>(), 900) << v;
    EXPECT_EQ(process->next("EXIT"), Json(0));
    EXPECT_EQ(process->wait(), 0);
}

// The window-size menu resizes and centres in one go, before the window manager has shown the
// new size: the centre is the new size's.
TEST_F(NativeShell, ANewSizeCentredAtOnceIsCentredAtThatSize) {
    auto process = app("center");
    ASSERT_TRUE(process);
    const auto report = process->next("REPORT");
    ASSERT_TRUE(report) << process->rest();
    ASSERT_EQ((*report)["name"], "center") << *report;
    const auto& v = (*report)["value"];
    ASSERT_EQ(v["size"], (Json{{"width", 640}, {"height", 360}})) << v;
    const int width = v["screen"]["width"].get<int>(), height = v["screen"]["height"].get<int>();
    EXPECT_NEAR(v["at"]["x"].get<int>(), (width - 640) / 2, 1) << v;
    EXPECT_NEAR(v["at"]["y"].get<int>(), (height - 360) / 2, 1) << v;
    EXPECT_EQ(process->next("EXIT"), Json(0));
    EXPECT_EQ(process->wait(), 0);
}

// A file dialog never opens in GTK's recent files, where a typed path does nothing: it starts in
// the user folder the page names, else in the home folder.
TEST_F(NativeShell, FileDialogsOpenInAFolder) {
    const auto home = root_ / "home", music = home / "Songs";
    std::filesystem::create_directories(music);
    std::filesystem::create_directories(root_ / "config");
    std::ofstream(root_ / "config" / "user-dirs.dirs")
        << "XDG_MUSIC_DIR=\"" << music.string() << "\"\nXDG_VIDEOS_DIR=\""
        << (home / "gone").string() << "\"\n";
    env_["HOME"] = home.string();
    env_["XDG_CONFIG_HOME"] = (root_ / "config").string();
    auto process = app("dialogs");
    ASSERT_TRUE(process);
    const auto report = process->next("REPORT");
    ASSERT_TRUE(report) << process->rest();
    ASSERT_EQ((*report)["name"], "dialogs") << *report;
    // No hint; the music folder; a videos folder that does not exist.
    EXPECT_EQ((*report)["value"], (Json{home.string(), music.string(), home.string()}));
    EXPECT_EQ(process->next("EXIT"), Json(0));
    EXPECT_EQ(process->wait(), 0);
}

// Also when the window manager takes the full screen before the size, and keeps the size before
// as the one to come back to.
TEST_F(NativeShell, LeavingFullScreenComesBackToTheSizeAskedJustBefore) {
    for (const char* mode : {"fullscreen-size", "fullscreen-size-state-first"}) {
        SCOPED_TRACE(mode);
        auto process = app(mode);
        ASSERT_TRUE(process);
        const auto report = process->next("FULLSCREEN_SIZE");
        ASSERT_TRUE(report) << process->rest();
        EXPECT_EQ((*report)["steps"], (Json{true, true, true, true})) << *report;
        EXPECT_EQ((*report)["size"], (Json{1000, 700})) << *report;
        EXPECT_EQ(process->next("EXIT"), Json(0));
        EXPECT_EQ(process->wait(), 0);
    }
}

// A setup that reports an error, panics or throws ends the program before the command queue
// opens.
class FailingSetup : public NativeShell, public ::testing::WithParamInterface<const char*> {};

TEST_P(FailingSetup, EndsWith101) {
    auto process = app(GetParam());
    ASSERT_TRUE(process);
    EXPECT_EQ(process->wait(90s), 101);
}

INSTANTIATE_TEST_SUITE_P(Setup, FailingSetup, ::testing::Values("fail", "panic", "throw"));

TEST_F(NativeShell, LogFileThatCannotBeOpenedEndsWith101) {
    std::filesystem::create_directories(root_);
    { std::ofstream(root_ / "not-a-folder") << "x"; }
    env_["QUEN_TEST_LOG"] = (root_ / "not-a-folder" / "logs" / "quen.log").string();
    auto process = app("page");
    ASSERT_TRUE(process);
    EXPECT_EQ(process->next("SETUP", 90s), std::nullopt); // ends before the setup hook runs
    EXPECT_EQ(process->wait(30s), 101);
}

TEST_F(NativeShell, ProgramWhoseLogFolderCannotBeMadeEndsWith101) {
    { std::ofstream(root_ / "state") << "a file where the log folder's parent should be"; }
    auto env = env_;
    env["XDG_STATE_HOME"] = (root_ / "state").string();
    env["QUEN_DATA_DIR"] = (root_ / "quen-data").string();
    auto process = spawn({QUEN_EXECUTABLE}, env);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->wait(60s), 101);
}

TEST_F(NativeShell, LibraryLogRecordsReachTheLogFile) {
    const std::string text = logged_run("glib-log");
    EXPECT_NE(text.find("[glib::Gtk][ERROR] gtk_widget_show: assertion"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[glib::WebKit][WARN] from webkit\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("never logged"), std::string::npos) << text;
}

// Xvfb has only Mesa's software rasteriser, so the page's layers are painted by the CPU. With a
// render node the renderer is asked on a thread of its own while GTK starts; without one the
// web process starts without that answer.
TEST_F(NativeShell, TheSoftwareRasteriserOfTheDisplayIsFound) {
    const std::string text = logged_run("glib-log");
    const char* source =
        shell::gtk::render_node_present() ? "GL renderer \"llvmpipe" : "no GPU render node";
    EXPECT_NE(text.find(source), std::string::npos) << text;
    EXPECT_NE(text.find("the page's layers are painted by the CPU"), std::string::npos) << text;
}

// GTK grabs the X server while it opens the display; a connection opened on another thread then
// waits on the server with Xlib's global lock held, which GTK needs before it lets go. The test
// program holds such a connection until GTK's grab is on (see grab_race.cpp): the window must
// show all the same.
TEST_F(NativeShell, TheWindowShowsWhenAConnectionMeetsGtksServerGrab) {
    env_["QUEN_TEST_GRAB_RACE"] = "1";
    auto process = app("frame");
    ASSERT_TRUE(process);
    const auto report = process->next("REPORT");
    ASSERT_TRUE(report) << "no window: " << process->rest();
    EXPECT_EQ((*report)["name"], "frame") << *report;
}

// The value of `variable` in the environment of the first web process under `parent`, once it
// runs; empty where it is unset.
std::optional<std::string> web_process_variable(pid_t parent, std::string_view variable) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            const auto close = text.rfind(')');
            if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos)
                continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) != 2 ||
                ppid != parent)
                continue;
            std::ifstream environ_file(entry.path() / "environ");
            const std::string prefix = std::string(variable) + "=";
            std::string entry_text;
            while (std::getline(environ_file, entry_text, '\0'))
                if (entry_text.starts_with(prefix))
                    return entry_text.substr(prefix.size());
            return std::string();
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// The web process starts with fixed malloc thresholds and a later optimizing compiler, unless
// the user gave their own.
TEST_F(NativeShell, TheWebProcessStartsWithFixedMallocThresholdsAndALaterOptimizer) {
    struct Case {
        const char* variable;
        const char* given;
        std::string expected;
    };
    const Case cases[] = {
        {"GLIBC_TUNABLES", nullptr, "glibc.malloc.trim_threshold=131072"},
        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2"},
        {"JSC_thresholdForOptimizeAfterWarmUp", nullptr, "20000"},
        {"JSC_thresholdForOptimizeAfterWarmUp", "500", "500"},
    };
    for (const auto& [variable, given, expected] : cases) {
        if (given)
            env_[variable] = given;
        else
            env_.erase(variable);
        auto process = app("page");
        ASSERT_TRUE(process);
        ASSERT_TRUE(process->next("SETUP")) << process->rest();
        EXPECT_EQ(web_process_variable(process->pid, variable), expected)
            << variable << " " << (given ? given : "none");
        env_.erase(variable);
    }
}

// The screen as the X server shows it, not as the web view renders it.
class ScreenGrab {
  public:
    ScreenGrab() : display_(XOpenDisplay(nullptr)) {}
    ~ScreenGrab() {
        if (image_)
            XDestroyImage(image_);
        if (display_)
            XCloseDisplay(display_);
    }
    explicit operator bool() const { return display_ != nullptr; }

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };

    // The outer rectangle of the mapped top-level (the window manager's frame, when it adds
    // one) whose own window or a child of it has this title.
    std::optional<Rect> top_level(const std::string& title) {
        const Window root = DefaultRootWindow(display_);
        for (const Window top : children(root)) {
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(display_, top, &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            if (!has_title(top, title, 3))
                continue;
            const int border = attributes.border_width;
            return Rect{attributes.x, attributes.y, attributes.width + 2 * border,
                        attributes.height + 2 * border};
        }
        return std::nullopt;
    }

    void grab(const Rect& area) {
        if (image_)
            XDestroyImage(image_);
        area_ = area;
        image_ = XGetImage(display_, DefaultRootWindow(display_), area.x, area.y,
                           static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                           AllPlanes, ZPixmap);
    }
    bool grabbed() const { return image_ != nullptr; }

    // Red, green and blue of a pixel of the last grab, relative to its area.
    std::array<int, 3> rgb(int x, int y) const {
        const unsigned long pixel = XGetPixel(image_, x, y);
        const auto channel = [&](unsigned long mask) {
            int shift = 0;
            while (mask && !(mask & 1)) {
                mask >>= 1;
                ++shift;
            }
            return static_cast<int>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
        };
        return {channel(image_->red_mask), channel(image_->green_mask), channel(image_->blue_mask)};
    }

  private:
    std::vector<Window> children(Window parent) {
        Window root = 0, up = 0;
        Window* list = nullptr;
        unsigned count = 0;
        std::vector<Window> found;
        if (XQueryTree(display_, parent, &root, &up, &list, &count) && list) {
            found.assign(list, list + count);
            XFree(list);
        }
        return found;
    }
    bool has_title(Window window, const std::string& title, int depth) {
        char* name = nullptr;
        if (XFetchName(display_, window, &name) && name) {
            const bool same = title == name;
            XFree(name);
            if (same)
                return true;
        }
        if (depth == 0)
            return false;
        for (const Window child : children(window))
            if (has_title(child, title, depth - 1))
                return true;
        return false;
    }

    ::Display* display_;
    XImage* image_ = nullptr;
    Rect area_;
};

bool close_to(std::array<int, 3> got, std::array<int, 3> want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 12)
            return false;
    return true;
}

// The report named `name`, skipping others.
std::optional<Json> report_named(Process& process, std::string_view name) {
    while (auto report = process.next("REPORT"))
        if ((*report)["name"] == name)
            return (*report)["value"];
    return std::nullopt;
}

void xdotool(const std::string& args) {
    const auto command = "xdotool " + args;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// A press that asks for a window move, held or already let go (a click shorter than the page's
// round trip): only a held one moves the window; a let-go one must not leave the window
// following the pointer until the next click.
TEST_F(NativeShell, AWindowMoveStartsOnlyWhileTheButtonIsHeld) {
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "held" : "let go");
        auto process = app(hold ? "drag-hold" : "drag-click");
        ASSERT_TRUE(process);
        ASSERT_TRUE(report_named(*process, "ready")) << process->rest();
        ScreenGrab screen;
        ASSERT_TRUE(screen);
        std::optional<ScreenGrab::Rect> before;
        for (int i = 0; i < 200 && !before; ++i, std::this_thread::sleep_for(50ms))
            before = screen.top_level("Quen Player");
        ASSERT_TRUE(before);
        xdotool(fmt::format("mousemove {} {}", before->x + before->width / 2,
                            before->y + before->height / 2));
        xdotool(hold ? "mousedown 1" : "click 1");
        ASSERT_TRUE(report_named(*process, "asked")) << process->rest();
        for (int i = 0; i < 10; ++i)
            xdotool("mousemove_relative -- 15 10");
        // A move shows within moments; one that never comes is waited for a bounded while.
        std::optional<ScreenGrab::Rect> after;
        const auto deadline = std::chrono::steady_clock::now() + (hold ? 20s : 2s);
        while (std::chrono::steady_clock::now() < deadline) {
            after = screen.top_level("Quen Player");
            if (after && (after->x != before->x || after->y != before->y))
                break;
            std::this_thread::sleep_for(50ms);
        }
        if (hold)
            xdotool("mouseup 1");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->x != before->x || after->y != before->y, hold)
            << before->x << "," << before->y << " -> " << after->x << "," << after->y;
        xdotool("click 1"); // ends a move that was started after all
    }
}

class NativeFrame : public NativeShell, public ::testing::WithParamInterface<bool> {};

// Without a compositor and under one (xcompmgr, whose shadows fall outside the window).
TEST_P(NativeFrame, WindowShowsThePageAndNothingAroundIt) {
    std::unique_ptr<Process> compositor;
    if (GetParam()) {
        ASSERT_TRUE(std::filesystem::exists("/usr/bin/xcompmgr"))
            << "scripts/setup installs xcompmgr";
        compositor = spawn({"/usr/bin/xcompmgr", "-c"}, {}, false);
        ASSERT_TRUE(compositor);
    }
    auto process = app("frame");
    ASSERT_TRUE(process);
    const auto report = process->next("REPORT");
    ASSERT_TRUE(report) << process->rest();
    ASSERT_EQ((*report)["name"], "frame") << *report;
    const int width = (*report)["value"]["width"], height = (*report)["value"]["height"];
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);

    ScreenGrab screen;
    ASSERT_TRUE(screen) << "no X display";
    // The window manager maps the window a moment after the page asked to show it.
    std::optional<ScreenGrab::Rect> outer;
    for (int i = 0; i < 100 && !outer; ++i) {
        outer = screen.top_level("Quen Player");
        if (!outer)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(outer) << "no mapped window titled Quen Player";
    // Nothing surrounds the page: the outer size is the page's.
    EXPECT_EQ(outer->width, width);
    EXPECT_EQ(outer->height, height);

    // Every edge row and column, and the rows of the title band, show the page's colours.
    constexpr std::array<int, 3> kBand{255, 0, 128}, kBody{0, 128, 255};
    std::vector<std::string> wrong;
    for (int attempt = 0; attempt < 40; ++attempt) {
        screen.grab(*outer);
        ASSERT_TRUE(screen.grabbed());
        wrong.clear();
        const auto check = [&](int x, int y, std::array<int, 3> want) {
            if (!close_to(screen.rgb(x, y), want) && wrong.size() < 8) {
                const auto got = screen.rgb(x, y);
                wrong.push_back(fmt::format("({},{}) is {},{},{}", x, y, got[0], got[1], got[2]));
            }
        };
        for (int x = 0; x < outer->width; x += 7)
            for (const int y : {0, 1, 20, 43})
                check(x, y, kBand);
        for (int x = 0; x < outer->width; x += 7)
            for (const int y : {44, outer->height / 2, outer->height - 1})
                check(x, y, kBody);
        for (int y = 50; y < outer->height; y += 7)
            for (const int x : {0, outer->width - 1})
                check(x, y, kBody);
        if (wrong.empty())
            break;
        std::this_thread::sleep_for(50ms); // the first frame may still be on its way
    }
    EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "; "));
}

INSTANTIATE_TEST_SUITE_P(Compositing, NativeFrame, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Composited" : "Plain"; });

TEST_F(NativeShell, TextFieldMenuKeepsOnlyEditActions) {
    auto process = app("menu");
    ASSERT_TRUE(process);
    const auto kept = process->next("MENU");
    ASSERT_TRUE(kept) << process->rest();
    EXPECT_EQ(*kept, (Json{"cut", "copy", "paste", "-", "select all"}));
    EXPECT_EQ(process->wait(), 0);
}

// In a ThreadSanitizer build this also fails when a caller's job is touched after it returned.
TEST_F(NativeShell, CallsFromOtherThreadsRunOnTheMainThreadAndReturnAfterThem) {
    auto process = app("main-jobs");
    ASSERT_TRUE(process);
    const auto jobs = process->next("JOBS");
    ASSERT_TRUE(jobs) << process->rest();
    EXPECT_EQ(*jobs, (Json{{"ran", 20000}, {"off_main", 0}}));
    EXPECT_EQ(process->wait(), 0) << process->rest();
}

TEST_F(NativeShell, SecondLaunchHandsItsArgumentsOver) {
    auto first = app("single");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next("READY")) << first->rest();
    auto second = app("single", {"--view", "music", "a b.mp4"});
    ASSERT_TRUE(second);
    // Both start a GTK program under sanitizers; a loaded machine takes its time.
    EXPECT_EQ(second->wait(90s), 0);
    EXPECT_EQ(second->rest(), ""); // no setup, no log line
    const auto handed = first->next("SECOND");
    ASSERT_TRUE(handed) << first->rest();
    EXPECT_EQ((*handed)["args"],
              (Json{QUEN_SHELL_TEST_APP, "single", "--view", "music", "a b.mp4"}));
    EXPECT_EQ((*handed)["cwd"], std::filesystem::current_path().string());
    EXPECT_EQ(first->wait(90s), 0);
}

// The toplevel windows of `pid` (by _NET_WM_PID) under `parent`, depth first.
void windows_of(::Display* display, Window parent, unsigned long pid, std::vector<Window>& out) {
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (wm_pid != None &&
        XGetWindowProperty(display, parent, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        if (format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(data) == pid)
            out.push_back(parent);
        XFree(data);
    }
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(display, parent, &root, &up, &children, &n) && children) {
        for (unsigned int i = 0; i < n; ++i)
            windows_of(display, children[i], pid, out);
        XFree(children);
    }
}

// Another client (a window manager that crashed with our window in its frame, a tool) destroys
// the main window: the program ends as after a close, its exit handler run, and a later
// launch is a first launch again instead of a hand-over to a program without a window.
TEST_F(NativeShell, MainWindowDestroyedFromOutsideEndsTheProgram) {
    auto first = app("single");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->next("READY")) << first->rest();
    ::Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    // Windows of other programs may go while the tree is walked: their errors are no failure.
    const auto previous = XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    std::vector<Window> windows;
    windows_of(display, DefaultRootWindow(display), static_cast<unsigned long>(first->pid),
               windows);
    Window main = 0;
    for (Window w : windows) {
        char* name = nullptr;
        if (XFetchName(display, w, &name) && name) {
            if (std::string_view(name) == "Quen Player")
                main = w;
            XFree(name);
        }
    }
    ASSERT_NE(main, 0u) << windows.size() << " windows of the program, none named Quen Player";
    XDestroyWindow(display, main);
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);

    const auto exit = first->next("EXIT", 60s);
    ASSERT_TRUE(exit) << "no exit after the window was destroyed: " << first->rest();
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(first->wait(60s), 0);

    auto later = app("single");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->next("READY")) << "the later launch handed over: " << later->rest();
}

} // namespace
