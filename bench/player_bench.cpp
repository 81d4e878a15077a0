// Playback figures under a private Xvfb, printed one a line: loadfile to the first frame that the
// video surface (libmpv's render API in a GTK window) put on the screen; the CPU of 10 s of a
// 1080p clip in the window, with the frames mpv dropped and the events per second reaching the
// page with the pump's CPU; then `mpv --vo=x11` (and `--vo=gpu`) playing the same file in a
// window of the same size, its CPU and the X server's beside ours. Printed, never asserted.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "platform/process.hpp"
#include "player/gateway.hpp"
#include "player/player.hpp"
#include "player/video_gtk.hpp"
#include "shell/fake.hpp"
#include "tests/support/gtk_main.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 720;

struct BenchApp : shell::FakeApp {
    std::atomic<std::uint64_t> events{0};
    std::atomic<bool> restarted{false};
    std::optional<Clock::time_point> restart_at; // main thread reads it after `restarted`
    void emit(std::string_view, const shell::OrderedJson& payload) override {
        ++events;
        if (payload.value("type", "") == "playback-restart" && !restarted) {
            restart_at = Clock::now();
            restarted = true;
        }
    }
    void run_on_main(const std::function<void()>& fn) override { gtkmain::run_on_main(fn); }
    bool on_main_thread() const override { return gtkmain::on_main_thread(); }
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a /proc stat file, in seconds; 0 when it cannot be read.
double stat_cpu_seconds(const fs::path& stat_file) {
    std::string stat;
    std::getline(std::ifstream(stat_file), stat);
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds(pid_t pid) {
    return stat_cpu_seconds(fs::path("/proc") / std::to_string(pid) / "stat");
}

// CPU seconds of this process's thread named `name`.
double thread_cpu_seconds(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name)
            return stat_cpu_seconds(task.path() / "stat");
    }
    return 0;
}

fs::path program(const char* name) {
    gchar* found = g_find_program_in_path(name);
    fs::path p = found != nullptr ? found : name;
    g_free(found);
    return p;
}

// Runs the main loop until `done` or the limit; false at the limit.
bool pump_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto end = Clock::now() + limit;
    // Wakes the loop so the limit is noticed when nothing else happens.
    guint tick = g_timeout_add(5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
        if (Clock::now() > end) {
            ok = false;
            break;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

void pump_for(Clock::duration d) {
    const auto end = Clock::now() + d;
    pump_until([&] { return Clock::now() >= end; }, d + 1s);
}

// A private X server, so its CPU can be told apart; DISPLAY points at it.
std::optional<process::Child> start_xvfb() {
    auto xvfb = process::Child::spawn(
        {program("Xvfb"),
         {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
         {},
         {}});
    if (!xvfb) {
        std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str());
        return std::nullopt;
    }
    auto out = xvfb->take_stdout();
    std::string display;
    process::read_lines(out.get(), -1, [&](std::string_view line) {
        display = std::string(line);
        return false;
    });
    if (display.empty())
        return std::nullopt;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return std::move(*xvfb);
}

struct FirstFrame {
    GtkWidget* window = nullptr;
    std::optional<Clock::time_point> at;
};

// Whether the window's centre shows colour: the test pattern is bright, the idle surface black.
bool centre_shows_video(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr)
        return false;
    const int side = 32, x = gdk_window_get_width(gdk) / 2 - side / 2,
              y = gdk_window_get_height(gdk) / 2 - side / 2;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, x, y, side, side);
    if (shot == nullptr)
        return false;
    const int n = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    bool bright = false;
    for (int row = 0; row < side && !bright; ++row)
        for (int col = 0; col < side && !bright; ++col) {
            const guchar* p = px + row * stride + col * n;
            bright = p[0] > 48 || p[1] > 48 || p[2] > 48;
        }
    g_object_unref(shot);
    return bright;
}

// Every painted frame of the window is looked at until one shows the video.
void watch_first_frame(FirstFrame& first) {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(first.window);
    g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                         auto& f = *static_cast<FirstFrame*>(data);
                         if (!f.at && centre_shows_video(f.window))
                             f.at = Clock::now();
                     }),
                     &first);
}

struct Usage {
    double own = 0, x = 0, peer = 0;
};

// The peer: mpv with its own video output `vo` (options), a window of the same size, the same
// file, no audio device.
std::optional<Usage> peer_playback(const fs::path& clip, pid_t xvfb, const std::string& vo) {
    std::vector<std::string> args{"--no-config"};
    std::istringstream words(vo);
    for (std::string word; words >> word;)
        args.push_back("--" + word);
    args.insert(args.end(),
                {"--ao=null", "--quiet", "--keep-open=yes",
                 "--geometry=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + "+0+0",
                 "--term-playing-msg=PLAYING", clip.string()});
    auto mpv = process::Child::spawn({program("mpv"), args, {}, {}});
    if (!mpv) {
        std::printf("mpv --%s: not run (%s)\n", vo.c_str(), mpv.error().c_str());
        return std::nullopt;
    }
    auto out = mpv->take_stdout();
    auto err = mpv->take_stderr();
    std::promise<bool> playing; // false: it ended without playing
    std::thread reader([&, fd = out.get()] {
        bool told = false;
        process::read_lines(fd, -1, [&](std::string_view line) {
            if (!told && line.find("PLAYING") != std::string_view::npos) {
                told = true;
                playing.set_value(true);
            }
            return true;
        });
        if (!told)
            playing.set_value(false);
    });
    std::thread drain([fd = err.get()] { process::read_lines(fd, -1, [](auto) { return true; }); });
    std::optional<Usage> usage;
    if (playing.get_future().get()) {
        std::this_thread::sleep_for(1s); // the same settling time as ours
        const double cpu0 = process_cpu_seconds(mpv->pid()), x0 = process_cpu_seconds(xvfb);
        std::this_thread::sleep_for(10s);
        usage = Usage{0, process_cpu_seconds(xvfb) - x0, process_cpu_seconds(mpv->pid()) - cpu0};
    } else {
        std::printf("mpv --%s: did not play\n", vo.c_str());
    }
    mpv->signal(SIGTERM);
    (void)mpv->wait_for(5s);
    mpv->signal(SIGKILL);
    mpv->reap();
    reader.join();
    drain.join();
    return usage;
}

} // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto dir = fs::temp_directory_path() / ("quen-player-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto clip = dir / "clip1080.mp4";
    const auto make =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=duration=14:size=1920x1080:rate=30 "
        "-f lavfi -i sine=duration=14 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "
        "-c:a aac -shortest '" +
        clip.string() + "'";
    if (std::system(make.c_str()) != 0)
        return 1;
    auto xvfb = start_xvfb();
    if (!xvfb || !gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no X server\n");
        return 1;
    }

    BenchApp app;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GtkWidget* surface = player::create_video_surface(app);
    gtk_container_add(GTK_CONTAINER(window), surface);
    gtk_widget_show_all(window);
    pump_for(300ms);

    auto state = std::make_shared<player::PlayerState>();
    player::StartConfig config;
    config.data_dir = dir / "data";
    config.video_output = "libmpv";
    config.extra_options = {{"ao", "null"}};
    config.on_created = player::attach_video_surface(app, surface);
    player::start(app, state, config);
    if (!pump_until([&] { return state->instance.get() != nullptr; }, 30s))
        return 1;
    std::printf("video surface: %s\n", std::string(player::video_surface_mode(surface)).c_str());
    (void)player::mpv_observe(*state, {"time-pos", "percent-pos", "demuxer-cache-time",
                                       "frame-drop-count", "avsync", "pause"});

    FirstFrame first{window, std::nullopt};
    watch_first_frame(first);
    const auto t0 = Clock::now();
    auto loaded = std::async(std::launch::async, [&] {
        return player::mpv_command(*state, {"loadfile", clip.string(), "replace"});
    });
    if (!pump_until([&] { return first.at.has_value(); }, 30s)) {
        std::printf("no frame reached the window within 30 s\n");
        return 1;
    }
    (void)loaded.get();
    pump_until([&] { return app.restarted.load(); }, 5s); // the page hears of it a little later
    std::printf("loadfile to the first frame in the window (1080p h264, %dx%d): %.1f ms "
                "(playback-restart reached the page at %.1f ms)\n",
                kWidth, kHeight, ms(*first.at - t0),
                app.restart_at ? ms(*app.restart_at - t0) : -1.0);

    pump_for(1s);
    const double cpu0 = own_cpu_seconds(), pump0 = thread_cpu_seconds("mpv-events"),
                 x0 = process_cpu_seconds(xvfb->pid());
    const auto events0 = app.events.load();
    pump_for(10s); // the measured interval itself
    Usage ours;
    ours.own = own_cpu_seconds() - cpu0;
    ours.x = process_cpu_seconds(xvfb->pid()) - x0;
    const double pump = thread_cpu_seconds("mpv-events") - pump0;
    const auto drops = player::mpv_get(*state, "frame-drop-count");
    std::printf("ours, 10 s of playback in the window: %.1f %% of one core (X server %.1f %%)\n",
                ours.own * 10, ours.x * 10);
    std::printf("frames dropped by mpv: %s\n", drops ? drops->dump().c_str() : "n/a");
    std::printf("mpv-event events per second: %.1f\n", (app.events.load() - events0) / 10.0);
    std::printf("pump thread CPU: %.3f %% of one core\n", pump * 10);

    auto stopped = std::async(std::launch::async,
                              [&] { return player::mpv_command(*state, {"stop"}); });
    pump_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, 10s);
    gtk_widget_hide(window);
    pump_for(200ms);

    // x11 is the peer; gpu, mpv's own OpenGL output on the same software renderer (Debian's mpv
    // has EGL only), shows how much of the difference is the renderer's.
    for (const std::string vo : {"vo=x11", "vo=gpu gpu-context=x11egl"})
        if (auto peer = peer_playback(clip, xvfb->pid(), vo)) {
            std::printf("mpv --%s, 10 s of the same file: %.1f %% of one core (X server %.1f "
                        "%%)\n",
                        vo.c_str(), peer->peer * 10, peer->x * 10);
            std::printf("ours / mpv --%s: %.2f; with each one's X server time: %.2f\n",
                        vo.c_str(), ours.own / peer->peer,
                        (ours.own + ours.x) / (peer->peer + peer->x));
        }
    fs::remove_all(dir);
    std::fflush(stdout);
    xvfb->signal(SIGTERM);
    std::_Exit(0); // the player lives to the end of the process, as in the program
}
