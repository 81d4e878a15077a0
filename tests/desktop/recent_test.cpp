/*
 * Checks three parts of the recent-files feature: the worker that decides when to rebuild the
 * list, the filter that turns play history into links, and the step that hands those links to
 * GTK's recent manager. The worker tests run on a scripted clock, so seconds of waiting cost no
 * real time and build times can be compared exactly. The last test uses the real GtkRecentManager
 * and reads back the file it writes. The tests share one temporary directory, which also serves as
 * XDG_DATA_HOME, so the user's own recent list stays untouched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "desktop/recent.hpp"
#include "i18n/i18n.hpp"
#include "tests/support/display.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recent::Signals;

struct TempData {
    fs::path root;
    TempData() {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/quen-recent-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        fs::create_directories(root / "data");
    }
    ~TempData() {
        // The error_code overload reports a failed removal without throwing, which matters in a
        // destructor.
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};
// Built before main runs, so XDG_DATA_HOME is set before a test first calls GTK; GLib caches the
// user data directory once it has looked it up.
const TempData temp;

fs::path touch(const std::string& name) {
    fs::path file = temp.root / "media" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    return file;
}

// Signals at scripted times on a clock that only moves when the worker waits.
struct ScriptedSignals : Signals {
    Clock::time_point start = Clock::time_point{} + 1h, clock = start;
    std::vector<Clock::duration> at; // signal times since start, ascending
    std::size_t next = 0;
    // Runs at the start of each wait, before the outcome is chosen, so a test can change the
    // history or language between wake-ups.
    std::function<void()> on_wait;

    Wake wait(std::optional<Clock::time_point> deadline) override {
        if (on_wait)
            on_wait();
        // A signal wins only if it comes strictly before the deadline; one at the same instant
        // stays queued for the next wait.
        if (next < at.size() && (!deadline || start + at[next] < *deadline)) {
            clock = start + at[next++];
            return Wake::Signal;
        }
        // With no signals left and no deadline to reach, nothing could wake the worker again, so
        // the script ends here.
        if (!deadline)
            return Wake::Closed;
        clock = *deadline;
        return Wake::Deadline;
    }
    Clock::time_point now() override { return clock; }
};

struct Run {
    std::vector<std::chrono::milliseconds> builds;
};

Run drive(ScriptedSignals& signals,
          const std::function<std::vector<recent::HistoryEntry>()>& history) {
    Run run;
    recent::run_worker(signals, history, [&](const recent::Build&) {
        // Records the scripted time since start, not real time.
        run.builds.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(signals.clock - signals.start));
    });
    return run;
}

TEST(RecentWorker, WaitsForQuietBeforeEachBuild) {
    fs::path a = touch("a.mkv");
    std::vector<recent::HistoryEntry> history{{a.string(), "A"}};
    int version = 0;
    auto source = [&] {
        auto copy = history;
        // The title carries the version, so raising it in on_wait makes the list differ from the
        // last one built.
        copy.front().title = "A" + std::to_string(version);
        return copy;
    };
    struct Case {
        const char* name;
        std::vector<Signals::Clock::duration> signals;
        std::vector<std::chrono::milliseconds> builds;
        bool change = true; // the list differs at every build
    };
    // In the third case each signal moves the deadline to 2 s after itself, and the next arrives 1
    // s later, ahead of it. After the signal at 5 s nothing interrupts, so the only build comes at
    // 7 s. In the last case the worker still wakes at 12 s but finds the same list.
    for (const Case& c : std::initializer_list<Case>{
             {"first build after 4 s", {}, {4000ms}},
             {"a signal in the first 4 s builds 2 s after it", {1s}, {3000ms}},
             {"signals every second build only once they stop", {1s, 2s, 3s, 4s, 5s}, {7000ms}},
             {"a later signal rebuilds 2 s after it", {10s}, {4000ms, 12000ms}},
             {"an unchanged list builds nothing again", {10s}, {4000ms}, false},
         }) {
        ScriptedSignals signals;
        signals.at = c.signals;
        version = 0;
        signals.on_wait = [&] {
            if (c.change)
                ++version;
        };
        EXPECT_EQ(drive(signals, source).builds, c.builds) << c.name;
    }
}

TEST(RecentWorker, LanguageChangeRebuildsTheSameList) {
    fs::path a = touch("b.mkv");
    std::vector<recent::HistoryEntry> history{{a.string(), "B"}};
    ScriptedSignals signals;
    signals.at = {10s};
    int waits = 0;
    // The first wait ends at the 4 s deadline with a build. The second begins after it, so the new
    // language is in place when the 10 s signal leads to the build at 12 s.
    signals.on_wait = [&] {
        if (++waits == 2)
            i18n::ui_language = 2; // after the first build
    };
    i18n::ui_language = 1;
    EXPECT_EQ(drive(signals, [&] { return history; }).builds,
              (std::vector<std::chrono::milliseconds>{4000ms, 12000ms}));
    // The language is global to the process, so it is set back for the tests that follow.
    i18n::ui_language = 0;
}

TEST(RecentFiles, KeepsExistingLocalFilesOnceNewestFirst) {
    fs::path one = touch("one.mkv"), two = touch("two.mp4"), song = touch("song.flac");
    // Seven entries give three links: the web address, the relative path and the missing file drop
    // out, and the repeat of one.mkv loses to the newer entry. Titles are trimmed, and an empty or
    // blank one becomes the file name.
    std::vector<recent::HistoryEntry> history{
        {"https://example.invalid/v.mp4", "web"},
        {one.string(), "  One  "},
        {"relative/file.mkv", "relative"},
        {two.string(), ""},
        {one.string(), "older duplicate"},
        {(temp.root / "missing.mkv").string(), "gone"},
        {song.string(), "   "},
    };
    auto links = recent::recent_items(history);
    std::vector<recent::RecentLink> expected{
        {"One", one.string()}, {"two.mp4", two.string()}, {"song.flac", song.string()}};
    EXPECT_EQ(links, expected);

    // Twelve valid files against a limit of ten: f10 and f11, the oldest, are cut.
    std::vector<recent::HistoryEntry> many;
    for (int i = 0; i < 12; ++i)
        many.push_back({touch("f" + std::to_string(i) + ".mkv").string(), ""});
    links = recent::recent_items(many);
    ASSERT_EQ(links.size(), 10u);
    EXPECT_EQ(links.front().title, "f0.mkv");
    EXPECT_EQ(links.back().title, "f9.mkv");
}

std::string xbel() {
    std::ifstream in(temp.root / "data" / "recently-used.xbel");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// GtkRecentManager writes its file from the main loop.
void settle() {
    // Runs the full three seconds even if the file is written sooner.
    auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(20000);
    }
}

// GTK's assertions, which a new user's log showed.
int gtk_criticals = 0;

TEST(RecentFiles, AppliedThroughTheRecentManagerAndPrunedWhenTheHistoryLeaves) {
    // The recent manager reads its age limit from GTK's settings, which need a display.
    testdisplay::ensure_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // GLib matches a handler against the message's whole level, so the fatal flag is included to
    // catch criticals that were made fatal too.
    g_log_set_handler(
        "Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
            ADD_FAILURE() << message;
            ++gtk_criticals;
        },
        nullptr);
    std::vector<recent::RecentLink> links;
    for (int i = 0; i < 10; ++i) {
        fs::path f = touch("r" + std::to_string(i) + ".mkv");
        links.push_back({"R" + std::to_string(i), f.string()});
    }
    GtkRecentManager* manager = gtk_recent_manager_get_default();
    // A new user: no recently-used.xbel yet.
    ASSERT_FALSE(fs::exists(temp.root / "data" / "recently-used.xbel"));
    recent::apply_recent({links.front()}, "/opt/quen dir/quen");
    EXPECT_EQ(gtk_criticals, 0);
    settle();
    EXPECT_NE(xbel().find("r0.mkv"), std::string::npos);

    // Registered first under another application's name, so this entry will belong to two
    // applications once the links are applied.
    fs::path shared = touch("shared.mkv");
    char* shared_uri = g_filename_to_uri(shared.c_str(), nullptr, nullptr);
    GtkRecentData other{};
    other.mime_type = const_cast<char*>("video/x-matroska");
    other.app_name = const_cast<char*>("Other Player");
    other.app_exec = const_cast<char*>("other %u");
    gtk_recent_manager_add_full(manager, shared_uri, &other);
    links.push_back({"Shared", shared.string()});

    recent::apply_recent(links, "/opt/quen dir/quen");
    settle();
    std::string text = xbel();
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(text.find("r" + std::to_string(i) + ".mkv"), std::string::npos);
    EXPECT_NE(text.find("Quen Player"), std::string::npos);

    // A rebuild with the same files leaves their times alone: what was opened elsewhere since
    // stays above them.
    auto stamps = [&] {
        std::vector<time_t> out;
        for (const auto& link : links) {
            char* uri = g_filename_to_uri(link.path.c_str(), nullptr, nullptr);
            GtkRecentInfo* info = gtk_recent_manager_lookup_item(manager, uri, nullptr);
            out.push_back(info ? gtk_recent_info_get_modified(info) : 0);
            if (info)
                gtk_recent_info_unref(info);
            g_free(uri);
        }
        return out;
    };
    const auto before = stamps();
    char* elsewhere = g_filename_to_uri(touch("elsewhere.mkv").c_str(), nullptr, nullptr);
    gtk_recent_manager_add_full(manager, elsewhere, &other);
    g_free(elsewhere);
    // Three seconds of settling lie between the first full apply and this one, so adding the
    // entries again would show as later times.
    recent::apply_recent(links, "/opt/quen dir/quen");
    settle(); // longer than the times' one-second grain
    EXPECT_EQ(stamps(), before);

    recent::apply_recent({}, "/opt/quen dir/quen"); // the history was cleared
    settle();
    text = xbel();
    // r0.mkv was registered by apply_recent alone, so clearing the history removes the whole
    // entry.
    EXPECT_EQ(text.find("r0.mkv"), std::string::npos);
    EXPECT_NE(text.find("shared.mkv"), std::string::npos); // another application has it too
    g_free(shared_uri);
    EXPECT_EQ(gtk_criticals, 0);
}

} // namespace
