// Watches the X screen for a colour, as a user sees it: prints "ready" once connected, then
// "seen <ns>" (CLOCK_MONOTONIC, the clock of node's process.hrtime) when enough of the screen
// shows it, or "timeout" after 60 s.
// Usage: bench_frame_probe RRGGBB
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Rows across the whole screen, every kRowStep pixels: any picture of a clip crosses several,
// and each row is one small request.
constexpr int kRowStep = 60;
constexpr int kTolerance = 40;     // per channel: scaling and the colour conversion move it
constexpr int kPixelsNeeded = 400; // the picture, not a stray pixel of a frame or a menu

struct Rgb {
    int r, g, b;
};

int channel(unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<int>(((pixel >> shift) & mask) * 255 / (mask ? mask : 1));
}

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

int matching(Display* display, Window root, int width, int y, Rgb want) {
    // XDestroyImage is a macro.
    const auto destroy = [](XImage* image) { XDestroyImage(image); };
    std::unique_ptr<XImage, decltype(destroy)> row(
        XGetImage(display, root, 0, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap),
        destroy);
    if (!row)
        return 0;
    int count = 0;
    for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(row.get(), x, 0);
        if (std::abs(channel(p, row->red_mask) - want.r) <= kTolerance &&
            std::abs(channel(p, row->green_mask) - want.g) <= kTolerance &&
            std::abs(channel(p, row->blue_mask) - want.b) <= kTolerance)
            ++count;
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_frame_probe RRGGBB\n");
        return 2;
    }
    const unsigned long hex = std::strtoul(argv[1], nullptr, 16);
    const Rgb want{static_cast<int>((hex >> 16) & 0xff), static_cast<int>((hex >> 8) & 0xff),
                   static_cast<int>(hex & 0xff)};
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    const int width = DisplayWidth(display, DefaultScreen(display));
    const int height = DisplayHeight(display, DefaultScreen(display));
    std::printf("ready\n");
    std::fflush(stdout);
    const long long deadline = now_ns() + 60'000'000'000LL;
    while (now_ns() < deadline) {
        int seen = 0;
        for (int y = kRowStep / 2; y < height && seen < kPixelsNeeded; y += kRowStep)
            seen += matching(display, root, width, y, want);
        if (seen >= kPixelsNeeded) {
            std::printf("seen %lld\n", now_ns());
            XCloseDisplay(display);
            return 0;
        }
    }
    std::printf("timeout\n");
    XCloseDisplay(display);
    return 1;
}
