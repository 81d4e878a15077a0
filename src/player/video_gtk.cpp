#include "player/video_gtk.hpp"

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
#include "shell/gtk/gl.hpp"

namespace player {

namespace {

constexpr std::string_view kLog = "quen_lib::player";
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
// - Readback: mpv draws with OpenGL into a framebuffer of a context of our own, read back into
//   an image the drawing area paints. Chosen on a software rasteriser, where composing the
//   whole window through OpenGL costs more per frame than the video itself (the main window
//   then keeps painting with cairo, and only the video's pixels go through OpenGL).
// - Software: mpv's own software renderer into that image, when OpenGL cannot be had.
enum class Mode { Unset, GlArea, Readback, Software };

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
    shell::App* app = nullptr;
    GtkWidget* stack = nullptr; // holds the GL area and the software area
    GtkWidget* gl_area = nullptr;
    GtkWidget* sw_area = nullptr;
    mpv::InstanceRef mpv;
    mpv_render_context* context = nullptr; // main thread only, as is everything below
    Mode mode = Mode::Unset;
    std::atomic<bool> redraw_queued{false};
    std::atomic<bool> alive{true};
    FilePtr frame_log = open_frame_log();
    // Readback and Software: the last frame at the drawing area's size in pixels.
    ImagePtr frame{nullptr, cairo_surface_destroy};
    // Readback: a context off the main window, and its framebuffer.
    std::optional<shell::gtk::OffscreenGl> gl;
    GLuint fbo = 0, colour = 0;
    int fbo_width = 0, fbo_height = 0;
    // GlArea: the size mpv last drew at.
    int drawn_width = 0, drawn_height = 0;

    void note_frame() {
        if (frame_log)
            std::fprintf(frame_log.get(), "%lld\n", static_cast<long long>(g_get_monotonic_time()));
    }

    const RenderApi& render() const { return *mpv->api().render; }
    bool draws_image() const { return mode == Mode::Readback || mode == Mode::Software; }
    void free_context() {
        if (gl)
            gl->make_current();
        if (context != nullptr)
            render().render_context_free(context);
        context = nullptr;
        free_readback();
    }
    void free_readback() {
        if (gl) {
            gl->make_current();
            if (fbo != 0)
                glDeleteFramebuffers(1, &fbo);
            if (colour != 0)
                glDeleteRenderbuffers(1, &colour);
        }
        fbo = colour = 0;
        gl.reset();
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

// The drawing area's size in pixels, or nothing before it has one.
std::optional<std::pair<int, int>> image_size(const Surface& s) {
    const int scale = gtk_widget_get_scale_factor(s.sw_area);
    const int w = gtk_widget_get_allocated_width(s.sw_area) * scale,
              h = gtk_widget_get_allocated_height(s.sw_area) * scale;
    if (w <= 0 || h <= 0)
        return std::nullopt;
    return std::pair{w, h};
}

cairo_surface_t* frame_image(Surface& s, int w, int h) {
    if (!s.frame || cairo_image_surface_get_width(s.frame.get()) != w ||
        cairo_image_surface_get_height(s.frame.get()) != h) {
        s.frame.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
        const int scale = gtk_widget_get_scale_factor(s.sw_area);
        cairo_surface_set_device_scale(s.frame.get(), scale, scale);
    }
    cairo_surface_flush(s.frame.get());
    return s.frame.get();
}

bool ensure_framebuffer(Surface& s, int w, int h) {
    if (s.fbo != 0 && s.fbo_width == w && s.fbo_height == h)
        return true;
    if (s.fbo == 0)
        glGenFramebuffers(1, &s.fbo);
    if (s.colour == 0)
        glGenRenderbuffers(1, &s.colour);
    glBindRenderbuffer(GL_RENDERBUFFER, s.colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, s.colour);
    const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s.fbo_width = complete ? w : 0;
    s.fbo_height = complete ? h : 0;
    return complete;
}

// Draws mpv's current frame into the framebuffer and reads it into `image`.
void render_readback(Surface& s, cairo_surface_t* image, int w, int h) {
    s.gl->make_current();
    if (!ensure_framebuffer(s, w, h))
        return;
    mpv_opengl_fbo target{static_cast<int>(s.fbo), w, h, 0};
    int flip = 0; // rows come back top first, as cairo keeps them
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    s.render().render_context_render(s.context, params);
    glBindFramebuffer(GL_FRAMEBUFFER, s.fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, cairo_image_surface_get_stride(image) / 4);
    // cairo's RGB24 is B, G, R, X in memory on little-endian machines.
    glReadPixels(0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV,
                 cairo_image_surface_get_data(image));
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void render_software(Surface& s, cairo_surface_t* image, int w, int h) {
    int size[2] = {w, h};
    std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(image));
    char format[] = "bgr0"; // cairo's RGB24 in memory on little-endian machines
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, size},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, cairo_image_surface_get_data(image)},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    s.render().render_context_render(s.context, params);
}

// Renders the current frame into the kept image, once per frame: the drawing area's draws
// (the page above it changes far more often than the video) only paint that image.
void render_image(Surface& s) {
    const auto size = image_size(s);
    if (!size || s.context == nullptr)
        return;
    const auto [w, h] = *size;
    cairo_surface_t* image = frame_image(s, w, h);
    if (s.mode == Mode::Readback)
        render_readback(s, image, w, h);
    else
        render_software(s, image, w, h);
    cairo_surface_mark_dirty(image);
    s.note_frame();
}

gboolean on_idle_redraw(gpointer data) {
    auto* ref = static_cast<SurfaceRef*>(data);
    auto& s = **ref;
    s.redraw_queued = false;
    if (s.alive && s.context != nullptr) {
        const auto flags = s.render().render_context_update(s.context);
        if (flags & MPV_RENDER_UPDATE_FRAME) {
            if (s.draws_image()) {
                render_image(s);
                gtk_widget_queue_draw(s.sw_area);
            } else {
                gtk_gl_area_queue_render(GTK_GL_AREA(s.gl_area));
            }
        }
    }
    delete ref;
    return G_SOURCE_REMOVE;
}

// Called on libmpv's threads: only hands the work to the main loop.
void on_mpv_update(void* data) {
    auto& ref = *static_cast<SurfaceRef*>(data);
    if (!ref->alive || ref->redraw_queued.exchange(true))
        return;
    // Not at idle priority: while the page redraws without pause (a loaded machine takes longer
    // than a frame for each) the main loop is never idle, and no video frame would be drawn.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_idle_redraw, new SurfaceRef(ref), nullptr);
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
    mpv_opengl_fbo target{static_cast<int>(fbo),
                          gtk_widget_get_allocated_width(GTK_WIDGET(area)) * scale,
                          gtk_widget_get_allocated_height(GTK_WIDGET(area)) * scale, 0};
    int flip = 1;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &target},
                                 {MPV_RENDER_PARAM_FLIP_Y, &flip},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    s.render().render_context_render(s.context, params);
    s.note_frame();
    return TRUE;
}

gboolean on_sw_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    const auto size = image_size(s);
    // A new size (or no frame yet) needs a frame drawn at that size.
    if (size && s.context != nullptr &&
        (!s.frame || cairo_image_surface_get_width(s.frame.get()) != size->first ||
         cairo_image_surface_get_height(s.frame.get()) != size->second))
        render_image(s);
    if (s.context != nullptr && s.frame) {
        // The frame covers the whole area: copied as it is, with nothing painted under it.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, s.frame.get(), 0, 0);
    } else {
        cairo_set_source_rgb(cr, 0, 0, 0);
    }
    cairo_paint(cr);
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

bool create_render_context(Surface& s, mpv_render_param* params) {
    if (s.render().render_context_create(&s.context, s.mpv->handle(), params) < 0) {
        s.context = nullptr;
        return false;
    }
    return true;
}

// mpv on an OpenGL context off the main window, which then keeps painting with cairo. False
// when OpenGL cannot be had, or (unless forced) when it is not a software rasteriser.
bool create_readback_context(Surface& s, SurfaceRef* ref, bool forced) {
    auto gl = shell::gtk::OffscreenGl::create();
    if (!gl) {
        qlog::warn(kLog, "OpenGL unavailable ({})", gl.error());
        return false;
    }
    const std::string name = gl->renderer();
    if (!forced && !shell::gtk::software_renderer(name))
        return false;
    s.gl = std::move(*gl);
    s.gl->make_current();
    mpv_opengl_init_params init{get_proc_address, nullptr};
    char api_type[] = MPV_RENDER_API_TYPE_OPENGL;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type},
                                 {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (!create_render_context(s, params)) {
        qlog::warn(kLog, "mpv OpenGL render context failed on {}", name);
        s.free_readback();
        return false;
    }
    qlog::info(kLog, "video drawn with OpenGL on {} and read back", name);
    s.mode = Mode::Readback;
    gtk_stack_set_visible_child(GTK_STACK(s.stack), s.sw_area);
    s.render().render_context_set_update_callback(s.context, on_mpv_update, ref);
    return true;
}

bool create_sw_context(Surface& s, SurfaceRef* ref) {
    char api_type[] = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (!create_render_context(s, params))
        return false;
    s.mode = Mode::Software;
    if (s.gl_area != nullptr) {
        gtk_widget_destroy(s.gl_area); // failed: its context is of no use
        s.gl_area = nullptr;
    }
    gtk_stack_set_visible_child(GTK_STACK(s.stack), s.sw_area);
    s.render().render_context_set_update_callback(s.context, on_mpv_update, ref);
    return true;
}

void on_destroy(gpointer data) {
    auto* ref = static_cast<SurfaceRef*>(data);
    (*ref)->alive = false;
    (*ref)->free_context();
    delete ref; // releases this holder's reference to the instance
}

} // namespace

GtkWidget* create_video_surface(shell::App& app) {
    auto surface = std::make_shared<Surface>();
    surface->app = &app;
    surface->stack = gtk_stack_new();
    surface->sw_area = gtk_drawing_area_new();
    gtk_widget_set_hexpand(surface->stack, TRUE);
    gtk_widget_set_vexpand(surface->stack, TRUE);
    // The GL area joins only when it is chosen: once realized it makes GTK compose the whole
    // window through OpenGL for as long as the window lives.
    gtk_stack_add_named(GTK_STACK(surface->stack), surface->sw_area, "image");
    auto* ref = new SurfaceRef(surface);
    g_signal_connect(surface->sw_area, "draw", G_CALLBACK(on_sw_draw), ref);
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
        bool ok = false, draws_image = false;
        app.run_on_main([&] {
            auto* ref = surface_of(widget);
            if (ref == nullptr)
                return;
            auto& s = **ref;
            s.mpv = mpv;
            const auto forced = forced_mode();
            if (forced == "software")
                ok = create_sw_context(s, ref);
            else if (forced == "gl-area")
                ok = create_gl_context(s, ref);
            else
                ok = create_readback_context(s, ref, forced == "readback") ||
                     create_gl_context(s, ref) || create_sw_context(s, ref);
            draws_image = s.draws_image();
        });
        if (!ok) {
            qlog::warn(kLog, "mpv render context failed; no video in the window");
            return;
        }
        // Drawing into the image holds the main thread from the render call to the read-back:
        // mpv hands each frame over at its display time instead of early and then waiting
        // in the render call until that time.
        if (draws_image)
            if (auto set = mpv::set_property(*mpv, "video-timing-offset", 0.0); !set)
                qlog::warn(kLog, "{}", set.error());
        if (auto set = mpv::set_property(*mpv, "force-window", "yes"); !set)
            qlog::warn(kLog, "{}", set.error());
    };
}

std::string_view video_surface_mode(GtkWidget* widget) {
    auto* ref = surface_of(widget);
    if (ref == nullptr || (*ref)->context == nullptr)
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
