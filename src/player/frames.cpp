/*
 * Renders mpv's video on a worker thread and passes finished frames to one reader through three
 * swapped buffers. start() launches the thread and waits until run() has made the render context
 * or failed. After that serve() sleeps until on_update, resize or the destructor sets a flag under
 * mutex_, draws into back_ with the lock released, and publish() swaps it with ready_.
 * take_latest() swaps ready_ with front_, so neither side waits for the other's drawing or
 * painting. The Engine lives on the worker's stack, which keeps creation, drawing and freeing of
 * the render context on that thread.
 */
#include "player/frames.hpp"

#include <future>
#include <optional>
#include <utility>

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <mpv/render_gl.h>

#include "base/diag.hpp"
#include "shell/gtk/gl.hpp"
#include "shell/gtk/headless_gl.hpp"

namespace player {

namespace {

// The headless context is EGL's: its entry points come from EGL.
void* get_proc_address(void*, const char* name) {
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

} // namespace

// What only the worker thread touches: the render context and, for OpenGl, its GL context.
struct FrameWorker::Engine {
    const mpv::RenderApi& api;
    std::optional<shell::gtk::HeadlessGl> gl;
    mpv_render_context* context = nullptr;
    GLuint fbo = 0, colour = 0;
    int fbo_width = 0, fbo_height = 0;

    explicit Engine(const mpv::RenderApi& render) : api(render) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine() {
        // The GL context must be current before mpv frees its renderer and before the GL names are
        // deleted. `gl` itself is destroyed after this body, so the context outlasts both steps.
        if (gl)
            gl->make_current();
        if (context != nullptr)
            api.render_context_free(context);
        if (gl) {
            if (fbo != 0)
                glDeleteFramebuffers(1, &fbo);
            if (colour != 0)
                glDeleteRenderbuffers(1, &colour);
        }
    }

    bool ensure_framebuffer(int w, int h) {
        if (fbo != 0 && fbo_width == w && fbo_height == h)
            return true;
        // The two GL names are made once and kept; a change of size only gives the renderbuffer
        // new storage.
        if (fbo == 0)
            glGenFramebuffers(1, &fbo);
        if (colour == 0)
            glGenRenderbuffers(1, &colour);
        glBindRenderbuffer(GL_RENDERBUFFER, colour);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // A failed attempt records 0 x 0, which matches no size serve() asks for, so the next
        // frame tries again instead of using an incomplete framebuffer.
        fbo_width = complete ? w : 0;
        fbo_height = complete ? h : 0;
        return complete;
    }

    // mpv draws into the framebuffer, which is read back into `frame`.
    void draw_readback(FramePixels& frame) {
        if (!ensure_framebuffer(frame.width, frame.height))
            return;
        mpv_opengl_fbo target{static_cast<int>(fbo), frame.width, frame.height, 0};
        int flip = 0; // rows come back top first, as cairo keeps them
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        api.render_context_render(context, params);
        // Bound again so that the read does not depend on which framebuffer mpv's render call left
        // bound.
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        // Row length is counted in pixels. At 4 bytes a pixel a row is always a multiple of 4
        // bytes, so the alignment adds no padding and the rows fill `pixels` exactly.
        glPixelStorei(GL_PACK_ROW_LENGTH, frame.width);
        // cairo's RGB24 is B, G, R, X in memory on little-endian machines.
        glReadPixels(0, 0, frame.width, frame.height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                     frame.pixels.data());
        // Pack state belongs to the GL context that mpv also draws with, so the row length goes
        // back to its default.
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    void draw_software(FramePixels& frame) {
        int size[2] = {frame.width, frame.height};
        // mpv reads the stride through a size_t pointer, so the int from stride() needs a variable
        // of that type; a width of 640 gives 2560 bytes.
        std::size_t stride = static_cast<std::size_t>(frame.stride());
        char format[] = "bgr0"; // cairo's RGB24 in memory on little-endian machines
        mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                     {MPV_RENDER_PARAM_SW_FORMAT, format},
                                     {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                     {MPV_RENDER_PARAM_SW_POINTER, frame.pixels.data()},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        api.render_context_render(context, params);
    }

    void draw(FramePixels& frame) {
        if (gl)
            draw_readback(frame);
        else
            draw_software(frame);
    }
};

namespace {

// `engine` is taken as auto& because FrameWorker::Engine is private and a free function cannot
// name it. On failure the engine may already hold `gl`, which its destructor then releases.
std::expected<void, std::string> create_context(FrameWorker::Renderer renderer, bool any_renderer,
                                                mpv::MpvInstance& mpv, auto& engine,
                                                std::string& name) {
    if (renderer == FrameWorker::Renderer::Software) {
        char api_type[] = MPV_RENDER_API_TYPE_SW;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        if (engine.api.render_context_create(&engine.context, mpv.handle(), params) < 0) {
            // Keeps ~Engine from freeing a context that was never made.
            engine.context = nullptr;
            return std::unexpected(std::string("mpv's software renderer did not start"));
        }
        name = "software";
    } else {
        auto gl = shell::gtk::HeadlessGl::create();
        if (!gl)
            return std::unexpected(std::move(gl.error()));
        name = gl->renderer();
        if (!any_renderer && !shell::gtk::software_renderer(name))
            return std::unexpected("not a software rasteriser: " + name);
        // Moved into the engine before mpv's renderer is made, so the GL context lives at least as
        // long as the renderer that uses it.
        engine.gl.emplace(std::move(*gl));
        mpv_opengl_init_params init{get_proc_address, nullptr};
        char api_type[] = MPV_RENDER_API_TYPE_OPENGL;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type},
                                     {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        if (engine.api.render_context_create(&engine.context, mpv.handle(), params) < 0) {
            engine.context = nullptr;
            return std::unexpected("mpv's OpenGL renderer did not start on " + name);
        }
    }
    return {};
}

} // namespace

FrameWorker::FrameWorker(mpv::InstanceRef mpv, Options options)
    : mpv_(std::move(mpv)), options_(std::move(options)) {}

std::expected<std::unique_ptr<FrameWorker>, std::string> FrameWorker::start(mpv::InstanceRef mpv,
                                                                            Options options) {
    if (!mpv || !mpv->api().render)
        return std::unexpected(std::string("libmpv has no render API"));
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<FrameWorker> worker(new FrameWorker(std::move(mpv), std::move(options)));
    std::promise<std::expected<void, std::string>> started;
    auto result = started.get_future();
    // `started` is a local taken by reference. That holds because this function waits in get()
    // until the thread has set the value, and run() calls back only once. The wait also makes
    // renderer_name_, written before the value is set, readable afterwards without the lock.
    worker->thread_ = std::thread([raw = worker.get(), &started] {
        raw->run(
            [&](std::expected<void, std::string> made) { started.set_value(std::move(made)); });
    });
    if (auto made = result.get(); !made)
        return std::unexpected(std::move(made.error())); // the thread has ended; joined below
    return worker;
}

FrameWorker::~FrameWorker() {
    {
        // quit_ changes under the lock so that the worker cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FrameWorker::run(const std::function<void(std::expected<void, std::string>)>& started) {
    diag::set_thread_name("quen-video");
    // A local, so it is destroyed when run() returns, still on this thread. The destructor joins
    // the thread before any member goes, so mpv_ and the `this` given to the update callback
    // outlive it.
    Engine engine(*mpv_->api().render);
    auto made =
        create_context(options_.renderer, options_.any_renderer, *mpv_, engine, renderer_name_);
    const bool ok = made.has_value();
    if (ok)
        engine.api.render_context_set_update_callback(engine.context, on_update, this);
    started(std::move(made)); // the starter's promise is gone after this
    if (ok)
        diag::panic_guard("video frames", [&] { serve(engine); });
}

void FrameWorker::serve(Engine& engine) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quit_ || update_ || resized_; });
        if (quit_)
            return;
        // Both flags are cleared before drawing. An update or resize that arrives during the draw
        // sets its flag again and causes another pass.
        const bool redraw = std::exchange(resized_, false);
        update_ = false;
        const int width = width_, height = height_, scale = scale_;
        // Drawing can be slow, and publish() takes the same non-recursive mutex, so the lock must
        // be free from here on.
        lock.unlock();
        const auto flags = engine.api.render_context_update(engine.context);
        // An update without the frame flag draws nothing, and neither does any wake before the
        // first resize(), while the size is still 0 x 0.
        if (((flags & MPV_RENDER_UPDATE_FRAME) != 0 || redraw) && width > 0 && height > 0) {
            // The swaps bring back buffers of an older size, so the test is on this buffer's own
            // size. After a change from 640x360 to 1280x720 each buffer grows to 921600 pixels the
            // next time it is drawn into.
            if (back_.width != width || back_.height != height)
                back_.pixels.assign(static_cast<std::size_t>(width) * height, 0);
            back_.width = width;
            back_.height = height;
            back_.scale = scale;
            engine.draw(back_);
            publish();
            // Called with the lock free, so the callback may itself call take_latest() or
            // resize().
            if (options_.on_frame)
                options_.on_frame();
        }
        lock.lock();
    }
}

void FrameWorker::publish() {
    std::lock_guard lock(mutex_);
    // Swapping moves no pixels. If the reader has not taken the previous frame, that one comes
    // back as the next drawing buffer and is dropped.
    std::swap(back_, ready_);
    ready_fresh_ = true;
}

void FrameWorker::resize(int width, int height, int scale) {
    {
        std::lock_guard lock(mutex_);
        if (width == width_ && height == height_ && scale == scale_)
            return;
        width_ = width;
        height_ = height;
        scale_ = scale;
        resized_ = true;
    }
    wake_.notify_one();
}

// Without a fresh frame there is no swap, since ready_ then holds an older frame than front_. The
// reference can be used after the lock is released because the worker never touches front_, but
// the next call may change what it refers to.
const FramePixels& FrameWorker::take_latest() {
    std::lock_guard lock(mutex_);
    if (ready_fresh_) {
        std::swap(front_, ready_);
        ready_fresh_ = false;
    }
    return front_;
}

// mpv does not allow its API to be called from this callback, so it only sets a flag and serve()
// makes the render_context_update call.
void FrameWorker::on_update(void* data) {
    auto& worker = *static_cast<FrameWorker*>(data);
    {
        std::lock_guard lock(worker.mutex_);
        worker.update_ = true;
    }
    worker.wake_.notify_one();
}

} // namespace player
