#pragma once
// Draws the engine's frames into pixel buffers on a thread of its own ("quen-video"). On a
// software rasteriser a frame costs tens of milliseconds, more on a loaded machine; drawn on the
// main thread, frames that kept coming held back everything GLib runs below them, the web
// view's own messages included. The main thread now only paints the newest finished frame.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpv/instance.hpp"

namespace player {

// One frame in cairo's RGB24 layout (B, G, R, X in memory), rows top first.
struct FramePixels {
    std::vector<std::uint32_t> pixels;
    int width = 0, height = 0; // in device pixels
    int scale = 1;             // device pixels per widget pixel
    int stride() const { return width * 4; }
    bool empty() const { return width == 0 || height == 0; }
};

class FrameWorker {
  public:
    enum class Renderer {
        OpenGl,   // mpv's OpenGL renderer on a headless context, read back
        Software, // mpv's software renderer
    };
    struct Options {
        Renderer renderer = Renderer::Software;
        // OpenGl: also take a hardware renderer; otherwise only a software rasteriser, where
        // the window's own OpenGL composition would cost more than reading the frame back.
        bool any_renderer = false;
        // On the worker thread, after each finished frame.
        std::function<void()> on_frame;
    };

    // Starts the thread and makes the render context there; the error says why not.
    static std::expected<std::unique_ptr<FrameWorker>, std::string> start(mpv::InstanceRef mpv,
                                                                          Options options);
    FrameWorker(const FrameWorker&) = delete;
    FrameWorker& operator=(const FrameWorker&) = delete;
    // Stops the thread; the render context is freed on it.
    ~FrameWorker();

    // The size to draw at; any thread. A new size draws the current frame again.
    void resize(int width, int height, int scale);
    // The newest finished frame (empty before the first); kept until a newer one is taken.
    // One thread only (the main thread).
    const FramePixels& take_latest();
    // GL_RENDERER for OpenGl, "software" otherwise.
    const std::string& renderer_name() const { return renderer_name_; }

  private:
    struct Engine;
    FrameWorker(mpv::InstanceRef mpv, Options options);
    void run(const std::function<void(std::expected<void, std::string>)>& started);
    void serve(Engine& engine);
    void publish();
    static void on_update(void* data); // libmpv's threads: only wakes the worker

    mpv::InstanceRef mpv_;
    Options options_;
    std::string renderer_name_;

    std::mutex mutex_; // guards the fields down to ready_fresh_
    std::condition_variable wake_;
    bool quit_ = false;
    bool update_ = false;  // mpv asked for an update
    bool resized_ = false; // a new size to draw at
    int width_ = 0, height_ = 0, scale_ = 1;
    FramePixels ready_; // finished, not yet taken
    bool ready_fresh_ = false;

    FramePixels back_;  // the worker's own: being drawn
    FramePixels front_; // the taker's own: being painted
    std::thread thread_;
};

} // namespace player
