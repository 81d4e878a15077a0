// The video surface under a real X server (Xvfb, started here when no display is set).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/display.hpp"
#include "tests/support/gtk_main.hpp"
#include "tests/support/test_paths.hpp"
#include <gtk/gtk.h>

#include "fixture.hpp"
#include "player/gateway.hpp"
#include "player/shot.hpp"
#include "player/video_gtk.hpp"

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

using namespace fixture;

namespace {

// Work from other threads runs on the GTK main loop, as the real shell does it.
class GtkApp : public EventApp {
  public:
    void run_on_main(const std::function<void()>& fn) override { gtkmain::run_on_main(fn); }
    bool on_main_thread() const override { return gtkmain::on_main_thread(); }
};

// Runs the main loop until `done` or the limit.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(2ms); // nothing to wait on but the loop itself
    }
    return true;
}

std::size_t distinct_colours(GdkPixbuf* pixbuf) {
    std::set<std::uint32_t> seen;
    const int n = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); y += 4)
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); x += 4) {
            const guchar* p = px + y * stride + x * n;
            seen.insert((p[0] >> 4) << 8 | (p[1] >> 4) << 4 | (p[2] >> 4));
        }
    return seen.size();
}

// The clip every test plays: a real file, since the gateway refuses lavfi addresses.
fs::path test_clip() {
    const auto clip = fs::path(QUEN_TEST_BUILD_DIR) / "video-surface.mp4";
    if (!fs::exists(clip)) {
        // Each test program writes its own part: several may start at once.
        const auto part = clip.string() + "." + std::to_string(::getpid()) + ".part.mp4";
        const auto make =
            "ffmpeg -v error -y -f lavfi -i testsrc2=duration=20:size=320x240:rate=25 "
            "-c:v libx264 -pix_fmt yuv420p '" +
            part + "' && mv '" + part + "' '" + clip.string() + "'";
        EXPECT_EQ(std::system(make.c_str()), 0) << make;
    }
    return clip;
}

std::size_t count_lines(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return 0;
    std::size_t lines = 0;
    for (int c; (c = std::fgetc(file)) != EOF;)
        lines += c == '\n';
    std::fclose(file);
    return lines;
}

// A window with the video surface under a label that stands for the page.
struct PageOverVideo {
    GtkWidget* window;
    GtkWidget* surface;
    GtkWidget* page;
};

PageOverVideo page_over_video(GtkApp& app) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
    GtkWidget* overlay = gtk_overlay_new();
    GtkWidget* surface = player::create_video_surface(app);
    gtk_container_add(GTK_CONTAINER(overlay), surface);
    GtkWidget* page = gtk_label_new(nullptr);
    gtk_widget_set_valign(page, GTK_ALIGN_START);
    gtk_widget_set_halign(page, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
    gtk_container_add(GTK_CONTAINER(window), overlay);
    return {window, surface, page};
}

// Starts the player drawing into `surface` and plays the test clip until playback has begun.
::testing::AssertionResult play_clip(GtkApp& app, GtkWidget* surface,
                                     const std::shared_ptr<player::PlayerState>& state) {
    auto config = null_output_config();
    config.video_output = "libmpv";
    config.on_created = player::attach_video_surface(app, surface);
    if (!player::start(app, state, config))
        return ::testing::AssertionFailure() << "the player did not start";
    if (!pump_until([&] { return state->instance.get() != nullptr; }))
        return ::testing::AssertionFailure() << "no engine was made";
    const auto clip = test_clip();
    auto loaded = std::async(std::launch::async, [&] {
        return player::mpv_command(*state, {"loadfile", clip.string(), "replace"});
    });
    if (!pump_until([&] { return app.wait_mpv("playback-restart", 0, 0ms) >= 0; }))
        return ::testing::AssertionFailure() << "the clip did not start";
    if (!loaded.get())
        return ::testing::AssertionFailure() << "loadfile failed";
    return ::testing::AssertionSuccess();
}

// Straight to the engine, pumping the main loop meanwhile: test settings, not the page's.
::testing::AssertionResult set_engine(player::PlayerState& state, const std::string& name,
                                      const nlohmann::json& value) {
    auto set = std::async(std::launch::async, [&]() -> mpv::Status {
        auto mpv = player::with_mpv(state);
        if (!mpv)
            return std::unexpected(mpv.error());
        return mpv::set_property(**mpv, name, value);
    });
    if (!pump_until([&] { return set.wait_for(0ms) == std::future_status::ready; }))
        return ::testing::AssertionFailure() << name << ": no answer";
    if (auto done = set.get(); !done)
        return ::testing::AssertionFailure() << name << ": " << done.error();
    return ::testing::AssertionSuccess();
}

// The window as the X server shows it, saved to `png` for a look when a check fails.
GdkPixbuf* window_shot(GtkWidget* window, const fs::path& png) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                 gdk_window_get_height(gdk));
    if (shot != nullptr)
        gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
    return shot;
}

} // namespace

// Runs the main loop for at least `least`, then until `want` more frames were drawn, or `most`
// at the longest; gives the seconds it ran.
double pump_frames(const fs::path& frames, std::size_t want, std::chrono::seconds least,
                   std::chrono::seconds most) {
    const auto before = count_lines(frames);
    const auto from = std::chrono::steady_clock::now();
    pump_until(
        [&] {
            const auto spent = std::chrono::steady_clock::now() - from;
            return spent > most || (spent > least && count_lines(frames) - before >= want);
        },
        most + 5s);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Forces a way of drawing and names the file each drawn frame is noted in; needs a display.
fs::path force_mode(const std::string& mode, const std::string& prefix) {
    const auto frames = fs::path(QUEN_TEST_BUILD_DIR) / (prefix + mode + ".txt");
    ::setenv("QUEN_VIDEO_SURFACE", mode.c_str(), 1);
    ::setenv("QUEN_FRAME_TIMES", frames.c_str(), 1);
    testdisplay::ensure_display();
    return frames;
}

// Each way of drawing, forced: the clip plays under a page that redraws 60 times a second, the
// page stays on top, and mpv draws only the clip's own frames (the page's redraws reuse the last
// frame).
class VideoSurfaceMode : public ::testing::TestWithParam<const char*> {};

TEST_P(VideoSurfaceMode, PlaysUnderAChangingPageAtTheClipsRate) {
    const std::string mode = GetParam();
    const auto frames = force_mode(mode, "video-frames-");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkApp app;
    const auto [window, surface, page] = page_over_video(app);
    gtk_widget_show_all(window);
    struct Ticker {
        GtkWidget* label;
        int n = 0;
    } ticker{page};
    const auto tick = +[](gpointer data) -> gboolean {
        auto* t = static_cast<Ticker*>(data);
        const auto markup = "<span size='xx-large' background='#ff00ff'>PAGE " +
                            std::to_string(t->n++ % 10) + "</span>";
        gtk_label_set_markup(GTK_LABEL(t->label), markup.c_str());
        return G_SOURCE_CONTINUE;
    };
    tick(&ticker);
    const guint ticking = g_timeout_add(16, tick, &ticker);

    auto state = std::make_shared<player::PlayerState>();
    ASSERT_TRUE(play_clip(app, surface, state));
    EXPECT_EQ(player::video_surface_mode(surface), mode);
    // At half speed (12.5 frames a second) the page's redraws outnumber the clip's frames even
    // when a loaded machine holds the page's ticker to half its 60 a second.
    // Every frame is drawn, late if need be: a loaded machine slows the clip down instead of
    // dropping its frames (it drew 2 in 20 s beside a full test run).
    for (const auto& [name, value] :
         {std::pair{"speed", nlohmann::json(0.5)}, std::pair{"framedrop", nlohmann::json("no")}})
        ASSERT_TRUE(set_engine(*state, name, value)) << name;
    const auto pump_for = [&](auto span) {
        const auto from = std::chrono::steady_clock::now();
        pump_until([&] { return std::chrono::steady_clock::now() - from > span; });
    };
    pump_for(500ms);
    const auto position = [&] {
        auto read =
            std::async(std::launch::async, [&] { return player::mpv_get(*state, "time-pos"); });
        pump_until([&] { return read.wait_for(0ms) == std::future_status::ready; });
        const auto value = read.get();
        return value && value->is_number() ? value->get<double>() : -1.0;
    };
    const double start = position();
    const auto before = count_lines(frames);
    const auto ticks_before = ticker.n;
    // At least 2 s, and on a loaded machine until ten frames came (or a generous limit): the
    // rate is judged against the time it took, not a fixed window. The clip lasts 20 s; beside
    // busy loops on every core the software renderer drew under one frame a second of it.
    const double seconds = pump_frames(frames, 10, 2s, 20s);
    const auto drawn = count_lines(frames) - before;
    const double played = position() - start;
    const auto page_redraws = ticker.n - ticks_before;
    std::printf("drawn %zu frames of %.1f s of the clip in %.1f s while the page changed %d "
                "times\n",
                drawn, played, seconds, page_redraws);
    EXPECT_GE(drawn, 5u) << "the clip should play";
    // The frames are counted a moment apart from the window's ends, as the clip's time below.
    EXPECT_LE(static_cast<double>(drawn), 14.0 * seconds + 3)
        << "drawn more often than the clip's 12.5 frames a second";
    // The page's redraws reuse the last frame: mpv draws only the clip's own 25 a second of its
    // time (on a quiet machine the page changes several times as often).
    EXPECT_LE(static_cast<double>(drawn), 25.0 * played + 3)
        << "the page's redraws should reuse the last frame";

    const auto png = fs::path(QUEN_TEST_BUILD_DIR) / ("video-surface-" + mode + ".png");
    GdkPixbuf* shot = window_shot(window, png);
    ASSERT_NE(shot, nullptr);
    EXPECT_GT(distinct_colours(shot), 20u) << "the test pattern should be visible: " << png;
    // The page's box (magenta) is drawn over the video.
    GtkAllocation box;
    gtk_widget_get_allocation(page, &box);
    const guchar* px = gdk_pixbuf_get_pixels(shot) + (box.y + 2) * gdk_pixbuf_get_rowstride(shot) +
                       (box.x + 2) * gdk_pixbuf_get_n_channels(shot);
    EXPECT_TRUE(px[0] > 240 && px[1] < 16 && px[2] > 240)
        << "page box pixel " << int(px[0]) << "," << int(px[1]) << "," << int(px[2]) << ": " << png;
    g_object_unref(shot);
    g_source_remove(ticking);
}

// Frames that come faster than they can be drawn (a slow renderer, a loaded machine) never
// hold the main loop: what runs at the priority of the web view's own messages (WebKit
// dispatches them at G_PRIORITY_HIGH_IDLE) keeps running while the video plays.
TEST_P(VideoSurfaceMode, FramesNeverHoldTheWebViewsMessages) {
    const std::string mode = GetParam();
    const auto frames = force_mode(mode, "video-flood-");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkApp app;
    const auto [window, surface, page] = page_over_video(app);
    gtk_window_resize(GTK_WINDOW(window), 960, 720);
    gtk_widget_show_all(window);
    auto state = std::make_shared<player::PlayerState>();
    ASSERT_TRUE(play_clip(app, surface, state));
    // Eight times the clip's rate, every frame drawn: the engine always has a frame due.
    for (const auto& [name, value] :
         {std::pair{"loop-file", nlohmann::json("inf")},
          std::pair{"framedrop", nlohmann::json("no")}, std::pair{"speed", nlohmann::json(8.0)}})
        ASSERT_TRUE(set_engine(*state, name, value)) << name;

    // A message every 20 ms at the web view's priority, counted as it is served.
    int served = 0;
    const guint messages = g_timeout_add_full(
        G_PRIORITY_HIGH_IDLE, 20,
        +[](gpointer count) -> gboolean {
            ++*static_cast<int*>(count);
            return G_SOURCE_CONTINUE;
        },
        &served, nullptr);
    const auto before = count_lines(frames);
    // Long enough for many frames, however slowly this machine draws them.
    const double seconds = pump_frames(frames, 30, 3s, 30s);
    g_source_remove(messages);
    const auto drawn = count_lines(frames) - before;
    std::printf("%s: %zu frames drawn and %d of %.0f messages served in %.1f s\n", mode.c_str(),
                drawn, served, seconds * 50, seconds);
    EXPECT_GE(drawn, 10u) << "the clip should keep playing";
    // Held by frames, none is served; a loaded machine still serves most of them.
    EXPECT_GE(served, static_cast<int>(seconds * 50 / 10))
        << "the web view's messages waited behind the frames";
}

INSTANTIATE_TEST_SUITE_P(Modes, VideoSurfaceMode,
                         ::testing::Values("readback", "gl-area", "software"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

TEST(VideoSurface, FrameDrawnUnderThePageAndCopiedToTheClipboard) {
    testdisplay::ensure_display();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkApp app;
    const auto [window, surface, page] = page_over_video(app);
    gtk_label_set_markup(
        GTK_LABEL(page),
        "<span size='xx-large' foreground='white' background='#000000'>PAGE</span>");
    gtk_widget_show_all(window);

    auto state = std::make_shared<player::PlayerState>();
    ASSERT_TRUE(play_clip(app, surface, state));
    std::printf("video surface: %s\n", std::string(player::video_surface_mode(surface)).c_str());
    const auto shown = std::chrono::steady_clock::now();
    pump_until([&] { return std::chrono::steady_clock::now() - shown > 1s; });

    const auto png = fs::path(QUEN_TEST_BUILD_DIR) / "video-surface.png";
    GdkPixbuf* shot = window_shot(window, png);
    ASSERT_NE(shot, nullptr);
    ASSERT_TRUE(fs::exists(png));
    EXPECT_GT(distinct_colours(shot), 20u) << "the test pattern should be visible: " << png;
    g_object_unref(shot);

    // The player's own screenshot of the frame, named by title, position and time stamp; the
    // engine writes it with the user's umask, as any file the user keeps.
    const mode_t old_mask = ::umask(002);
    auto saved = std::async(std::launch::async,
                            [&] { return shot::screenshot_save(*state, "My: Show", 3725.9); });
    ASSERT_TRUE(pump_until([&] { return saved.wait_for(0s) == std::future_status::ready; }));
    ::umask(old_mask);
    auto saved_path = saved.get();
    ASSERT_TRUE(saved_path) << saved_path.error();
    const fs::path frame = saved_path->get<std::string>();
    EXPECT_EQ(frame.parent_path(), home() / "Pictures" / "Quen");
    EXPECT_TRUE(frame.filename().string().starts_with("My Show 1-02-05 ")) << frame;
    EXPECT_TRUE(fs::exists(frame));
    EXPECT_EQ(fs::status(frame).permissions() & fs::perms::all, fs::perms(0664)) << frame;

    ASSERT_TRUE(shot::copy_to_clipboard(app, png));
    const auto out = home() / "clipboard.png";
    GPid pid = 0;
    const std::string cmd = "xclip -selection clipboard -t image/png -o > '" + out.string() + "'";
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                              nullptr, nullptr, &pid, nullptr));
    bool exited = false;
    g_child_watch_add(
        pid, [](GPid, gint, gpointer done) { *static_cast<bool*>(done) = true; }, &exited);
    ASSERT_TRUE(pump_until([&] { return exited; }));
    auto copied = shot::decode_png(out);
    ASSERT_TRUE(copied) << copied.error();
    auto original = shot::decode_png(png);
    ASSERT_TRUE(original);
    EXPECT_EQ(copied->width, original->width);
    EXPECT_EQ(copied->height, original->height);
    EXPECT_EQ(copied->rgba, original->rgba);
}
