#include "player/video_gtk.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <mpv/render_gl.h>

#include "base/log.hpp"
#include "player/frames.hpp"

namespace player {

namespace {

constexpr std::string_view kLog = "player";
constexpr const char* kDataKey = "quen-video-surface";
// The frame benchmark names a file here; each drawn frame appends its monotonic time in µs.
constexpr const char* kFrameTimesEnv = "QUEN_FRAME_TIMES";
// Forces one way of drawing ("gl-area", "readback" or "software"), for tests and comparisons.
constexpr const char* kSurfaceEnv = "QUEN_VIDEO_SURFACE";
using RenderApi = mpv::RenderApi;
using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;
using ImagePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// How frames reach the window:
// - GlArea: mpv draws into the GtkGLArea; GTK then composes the whole window through OpenGL.
// - Readback: mpv draws with OpenGL on a headless context of a thread of its own, read back
//   into a buffer the drawing area paints. Chosen on a software rasteriser, where composing the
//   whole window through OpenGL costs more per frame than the video itself (the main window
//   then keeps painting with cairo, and only the video's pixels go through OpenGL).
// - Software: mpv's own software renderer into that buffer, when OpenGL cannot be had.
enum class Mode { Unset, GlArea, Readback, Software };

// Frames reach the main loop below WebKit's dispatch of its own messages (G_PRIORITY_HIGH_IDLE),
// which carries the web process's answers and the automation's commands, and above GTK's redraw,
// so that a page redrawing without pause still lets frames through. At G_PRIORITY_DEFAULT, frames
// that kept coming left those messages waiting for as long as the video played.
constexpr int kFramePriority = G_PRIORITY_HIGH_IDLE + 10;

std::string_view forced_mode() {
    const char* value = std::getenv(kSurfaceEnv);
    return value ? value : "";
}

FilePtr open_frame_log() {
    const char* path = std::getenv(kFrameTimesEnv);
    if (path == nullptr || *path == '\0')
        return {nullptr, fclose};
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        qlog::warn(kLog, "{} {}: {}", kFrameTimesEnv, path, std::strerror(errno));
        return {nullptr, fclose};
    }
    FilePtr file{::fdopen(fd, "w"), fclose};
    if (!file) {
        ::close(fd);
        return {nullptr, fclose};
    }
    // One line a frame, readable while the program runs.
    std::setvbuf(file.get(), nullptr, _IOLBF, 0);
    return file;
}

struct Surface {
    GtkWidget* stack = nullptr; // holds the GL area and the image area
    GtkWidget* gl_area = nullptr;
    GtkWidget* sw_area = nullptr;
    mpv::InstanceRef mpv;
    Mode mode = Mode::Unset; // main thread only, as is everything below but the atomics
    std::atomic<bool> redraw_queued{false};
    std::atomic<bool> alive{true};
    FilePtr frame_log = open_frame_log();
    // Readback and Software: draws frames off the main thread.
    std::unique_ptr<FrameWorker> worker;
    // GlArea: the render context, and the size mpv last drew at.
    mpv_render_context* context = nullptr;
    int drawn_width = 0, drawn_height = 0;

    void note_frame() {
        if (frame_log)
            std::fprintf(frame_log.get(), "%lld\n", static_cast<long long>(g_get_monotonic_time()));
    }

    const RenderApi& render() const { return *mpv->api().render; }
    bool attached() const { return context != nullptr || worker != nullptr; }
    void free_context() {
        worker.reset(); // frees its render context on its own thread
        if (context != nullptr)
            render().render_context_free(context);
        context = nullptr;
    }
};

using SurfaceRef = std::shared_ptr<Surface>;

SurfaceRef* surface_of(GtkWidget* widget) {
    return static_cast<SurfaceRef*>(g_object_get_data(G_OBJECT(widget), kDataKey));
}

void* get_proc_address(void*, const char* name) {
    if (epoxy_has_egl() && eglGetCurrentContext() != EGL_NO_CONTEXT)
        return reinterpret_cast<void*>(eglGetProcAddress(name));
    return reinterpret_cast<void*>(glXGetProcAddressARB(reinterpret_cast<const GLubyte*>(name)));
}

// The image area's size in device pixels, or nothing before it has one.
std::optional<std::array<int, 3>> image_size(GtkWidget* area) {
    const int scale = gtk_widget_get_scale_factor(area);
    const int w = gtk_widget_get_allocated_width(area) * scale,
              h = gtk_widget_get_allocated_height(area) * scale;
    if (w <= 0 || h <= 0)
        return std::nullopt;
    return std::array{w, h, scale};
}

void resize_worker(Surface& s) {
    if (!s.worker)
        return;
    if (const auto size = image_size(s.sw_area))
        s.worker->resize((*size)[0], (*size)[1], (*size)[2]);
}

// Main thread, one call per finished frame at most: the frame is painted with the window.
gboolean on_frame_ready(gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    s.redraw_queued = false;
    if (s.alive)
        gtk_widget_queue_draw(s.sw_area);
    return G_SOURCE_REMOVE;
}

void delete_ref(gpointer data) {
    delete static_cast<SurfaceRef*>(data);
}

// The worker's thread: a finished frame asks the main loop for one paint, however many follow
// before it runs (the paint takes the newest).
void queue_frame(const std::weak_ptr<Surface>& weak) {
    const auto s = weak.lock();
    if (!s)
        return;
    s->note_frame();
    if (!s->alive || s->redraw_queued.exchange(true))
        return;
    g_idle_add_full(kFramePriority, on_frame_ready, new SurfaceRef(s), delete_ref);
}

gboolean on_gl_update(gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    s.redraw_queued = false;
    if (s.alive && s.context != nullptr &&
        (s.render().render_context_update(s.context) & MPV_RENDER_UPDATE_FRAME))
        gtk_gl_area_queue_render(GTK_GL_AREA(s.gl_area));
    return G_SOURCE_REMOVE;
}

// Called on libmpv's threads: only hands the work to the main loop.
void on_mpv_update(void* data) {
    auto& ref = *static_cast<SurfaceRef*>(data);
    if (!ref->alive || ref->redraw_queued.exchange(true))
        return;
    g_idle_add_full(kFramePriority, on_gl_update, new SurfaceRef(ref), delete_ref);
}

gboolean on_gl_render(GtkGLArea* area, GdkGLContext*, gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    if (s.context == nullptr) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        return TRUE;
    }
    GLint fbo = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(area));
    s.drawn_width = gtk_widget_get_allocated_width(GTK_WIDGET(area));
    s.drawn_height = gtk_widget_get_allocated_height(GTK_WIDGET(area));
    mpv_opengl_fbo target{static_cast<int>(fbo), s.drawn_width * scale, s.drawn_height * scale, 0};
    int flip = 1;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    s.render().render_context_render(s.context, params);
    s.note_frame();
    return TRUE;
}

// Paints the newest finished frame, stretched over the area until one of its new size comes.
gboolean on_image_draw(GtkWidget* area, cairo_t* cr, gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    const FramePixels* frame = s.worker ? &s.worker->take_latest() : nullptr;
    if (frame == nullptr || frame->empty()) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        return TRUE;
    }
    ImagePtr image{
        cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(frame->pixels.data())),
            CAIRO_FORMAT_RGB24, frame->width, frame->height, frame->stride()),
        cairo_surface_destroy};
    const double shown_w = static_cast<double>(frame->width) / frame->scale,
                 shown_h = static_cast<double>(frame->height) / frame->scale;
    cairo_scale(cr, gtk_widget_get_allocated_width(area) / shown_w,
                gtk_widget_get_allocated_height(area) / shown_h);
    cairo_surface_set_device_scale(image.get(), frame->scale, frame->scale);
    // The frame covers the whole area: copied as it is, with nothing painted under it.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_paint(cr);
    // The buffer is the worker's again once a newer frame is taken: nothing may keep it.
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_surface_finish(image.get());
    return TRUE;
}

void on_gl_unrealize(GtkWidget* area, gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    if (s.mode != Mode::GlArea || s.context == nullptr)
        return;
    // The context must go while its GL context is current, and before the handle does.
    gtk_gl_area_make_current(GTK_GL_AREA(area));
    s.free_context();
}

GtkWidget* add_gl_area(Surface& s, SurfaceRef* ref) {
    GtkWidget* area = gtk_gl_area_new();
    // mpv draws only when it has a new frame; other redraws of the window reuse the last one.
    gtk_gl_area_set_auto_render(GTK_GL_AREA(area), FALSE);
    g_signal_connect(area, "render", G_CALLBACK(on_gl_render), ref);
    g_signal_connect(area, "unrealize", G_CALLBACK(on_gl_unrealize), ref);
    // A new size leaves the area's buffer empty until mpv draws into it again.
    g_signal_connect(area, "size-allocate",
                     G_CALLBACK(+[](GtkWidget* widget, GdkRectangle* box, gpointer data) {
                         const auto& s = **static_cast<SurfaceRef*>(data);
                         if (box->width != s.drawn_width || box->height != s.drawn_height)
                             gtk_gl_area_queue_render(GTK_GL_AREA(widget));
                     }),
                     ref);
    gtk_stack_add_named(GTK_STACK(s.stack), area, "gl");
    gtk_widget_show(area);
    gtk_stack_set_visible_child(GTK_STACK(s.stack), area);
    return area;
}

bool create_gl_context(Surface& s, SurfaceRef* ref) {
    s.gl_area = add_gl_area(s, ref);
    gtk_widget_realize(s.gl_area);
    if (!gtk_widget_get_realized(s.gl_area))
        return false;
    gtk_gl_area_make_current(GTK_GL_AREA(s.gl_area));
    if (GError* error = gtk_gl_area_get_error(GTK_GL_AREA(s.gl_area))) {
        qlog::warn(kLog, "OpenGL unavailable ({}); drawing video in software", error->message);
        return false;
    }
    mpv_opengl_init_params gl{get_proc_address, nullptr};
    char api_type[] = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (s.render().render_context_create(&s.context, s.mpv->handle(), params) < 0) {
        qlog::warn(kLog, "mpv OpenGL render context failed; drawing video in software");
        s.context = nullptr;
        return false;
    }
    s.mode = Mode::GlArea;
    s.render().render_context_set_update_callback(s.context, on_mpv_update, ref);
    return true;
}

// Off the main thread: the worker makes its context without it.
std::unique_ptr<FrameWorker> start_worker(const mpv::InstanceRef& mpv, const SurfaceRef& surface,
                                          FrameWorker::Renderer renderer, bool any_renderer) {
    FrameWorker::Options options{renderer, any_renderer,
                                 [weak = std::weak_ptr<Surface>(surface)] { queue_frame(weak); }};
    auto worker = FrameWorker::start(mpv, std::move(options));
    if (!worker) {
        qlog::info(kLog, "video frames not drawn off the window: {}", worker.error());
        return nullptr;
    }
    if (renderer == FrameWorker::Renderer::OpenGl)
        qlog::info(kLog, "video drawn with OpenGL on {} and read back", (*worker)->renderer_name());
    return std::move(*worker);
}

// Main thread: the image area shows what the worker draws.
void use_worker(Surface& s, std::unique_ptr<FrameWorker> worker, Mode mode) {
    s.worker = std::move(worker);
    s.mode = mode;
    if (s.gl_area != nullptr) {
        gtk_widget_destroy(s.gl_area); // failed: its context is of no use
        s.gl_area = nullptr;
    }
    gtk_stack_set_visible_child(GTK_STACK(s.stack), s.sw_area);
    resize_worker(s);
}

void on_destroy(gpointer data) {
    auto* ref = static_cast<SurfaceRef*>(data);
    (*ref)->alive = false;
    // The worker is stopped before this reference goes, so it never holds the last one.
    (*ref)->free_context();
    delete ref; // releases this holder's reference to the instance
}

} // namespace

GtkWidget* create_video_surface(shell::App&) {
    auto surface = std::make_shared<Surface>();
    surface->stack = gtk_stack_new();
    surface->sw_area = gtk_drawing_area_new();
    gtk_widget_set_hexpand(surface->stack, TRUE);
    gtk_widget_set_vexpand(surface->stack, TRUE);
    // The GL area joins only when it is chosen: once realized it makes GTK compose the whole
    // window through OpenGL for as long as the window lives.
    gtk_stack_add_named(GTK_STACK(surface->stack), surface->sw_area, "image");
    auto* ref = new SurfaceRef(surface);
    g_signal_connect(surface->sw_area, "draw", G_CALLBACK(on_image_draw), ref);
    g_signal_connect(surface->sw_area, "size-allocate",
                     G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                         resize_worker(**static_cast<SurfaceRef*>(data));
                     }),
                     ref);
    g_object_set_data_full(G_OBJECT(surface->stack), kDataKey, ref, on_destroy);
    gtk_widget_show_all(surface->stack);
    return surface->stack;
}

std::function<void(const mpv::InstanceRef&)> attach_video_surface(shell::App& app,
                                                                  GtkWidget* widget) {
    return [&app, widget](const mpv::InstanceRef& mpv) {
        if (!mpv->api().render) {
            qlog::warn(kLog, "libmpv has no render API; no video in the window");
            return;
        }
        SurfaceRef surface;
        app.run_on_main([&] {
            if (auto* ref = surface_of(widget)) {
                surface = *ref;
                surface->mpv = mpv;
            }
        });
        if (!surface)
            return;
        using Renderer = FrameWorker::Renderer;
        const auto forced = forced_mode();
        std::unique_ptr<FrameWorker> worker;
        Mode mode = Mode::Unset;
        // The software rasteriser's OpenGL off the window first, then the window's own OpenGL
        // (a graphics card), then mpv's software renderer.
        if (forced != "software" && forced != "gl-area")
            if ((worker = start_worker(mpv, surface, Renderer::OpenGl, forced == "readback")))
                mode = Mode::Readback;
        bool ok = worker != nullptr;
        if (!ok && forced != "software")
            app.run_on_main([&] {
                if (auto* ref = surface_of(widget))
                    ok = create_gl_context(**ref, ref);
            });
        if (!ok && forced != "gl-area")
            if ((worker = start_worker(mpv, surface, Renderer::Software, false)))
                mode = Mode::Software;
        if (worker) {
            ok = true;
            app.run_on_main([&] { use_worker(*surface, std::move(worker), mode); });
        }
        if (!ok) {
            qlog::warn(kLog, "mpv render context failed; no video in the window");
            return;
        }
        // The worker reads each frame back after its render call: mpv hands each frame over
        // at its display time instead of early and then waiting in the render call until then.
        if (mode == Mode::Readback || mode == Mode::Software)
            if (auto set = mpv::set_property(*mpv, "video-timing-offset", 0.0); !set)
                qlog::warn(kLog, "{}", set.error());
        if (auto set = mpv::set_property(*mpv, "force-window", "yes"); !set)
            qlog::warn(kLog, "{}", set.error());
    };
}

std::string_view video_surface_mode(GtkWidget* widget) {
    auto* ref = surface_of(widget);
    if (ref == nullptr || !(*ref)->attached())
        return "none";
    switch ((*ref)->mode) {
    case Mode::GlArea:
        return "gl-area";
    case Mode::Readback:
        return "readback";
    case Mode::Software:
        return "software";
    case Mode::Unset:
        break;
    }
    return "none";
}

} // namespace player
