#include "player/video_gtk.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <epoxy/glx.h>
#include <mpv/render_gl.h>

#include "core/log.hpp"

namespace player {

namespace {

constexpr std::string_view kLog = "quen_lib::player";
constexpr const char* kDataKey = "quen-video-surface";
// The frame benchmark names a file here; each drawn frame appends its monotonic time in µs.
constexpr const char* kFrameTimesEnv = "QUEN_FRAME_TIMES";
using RenderApi = mpv::RenderApi;
using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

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
    mpv_render_context* context = nullptr; // main thread only
    bool software = false;
    std::atomic<bool> redraw_queued{false};
    std::atomic<bool> alive{true};
    FilePtr frame_log = open_frame_log(); // main thread only

    void note_frame() {
        if (frame_log)
            std::fprintf(frame_log.get(), "%lld\n", static_cast<long long>(g_get_monotonic_time()));
    }

    const RenderApi& render() const { return *mpv->api().render; }
    void free_context() {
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

gboolean on_idle_redraw(gpointer data) {
    auto* ref = static_cast<SurfaceRef*>(data);
    auto& s = **ref;
    s.redraw_queued = false;
    if (s.alive && s.context != nullptr) {
        const auto flags = s.render().render_context_update(s.context);
        if (flags & MPV_RENDER_UPDATE_FRAME)
            gtk_widget_queue_draw(s.software ? s.sw_area : s.gl_area);
    }
    delete ref;
    return G_SOURCE_REMOVE;
}

// Called on libmpv's threads: only hands the work to the main loop.
void on_mpv_update(void* data) {
    auto& ref = *static_cast<SurfaceRef*>(data);
    if (!ref->alive || ref->redraw_queued.exchange(true))
        return;
    g_idle_add(on_idle_redraw, new SurfaceRef(ref));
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

gboolean on_sw_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    const int w = gtk_widget_get_allocated_width(widget),
              h = gtk_widget_get_allocated_height(widget);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    if (s.context == nullptr || w <= 0 || h <= 0)
        return TRUE;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h), cairo_surface_destroy);
    cairo_surface_flush(image.get());
    int size[2] = {w, h};
    std::size_t stride = static_cast<std::size_t>(cairo_image_surface_get_stride(image.get()));
    char format[] = "bgr0"; // cairo's RGB24 in memory on little-endian machines
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, format},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        {MPV_RENDER_PARAM_SW_POINTER, cairo_image_surface_get_data(image.get())},
        {MPV_RENDER_PARAM_INVALID, nullptr}};
    s.render().render_context_render(s.context, params);
    cairo_surface_mark_dirty(image.get());
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_paint(cr);
    s.note_frame();
    return TRUE;
}

bool create_gl_context(Surface& s, SurfaceRef* ref) {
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
    s.render().render_context_set_update_callback(s.context, on_mpv_update, ref);
    return true;
}

bool create_sw_context(Surface& s, SurfaceRef* ref) {
    char api_type[] = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, api_type},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (s.render().render_context_create(&s.context, s.mpv->handle(), params) < 0) {
        s.context = nullptr;
        return false;
    }
    s.software = true;
    gtk_stack_set_visible_child(GTK_STACK(s.stack), s.sw_area);
    s.render().render_context_set_update_callback(s.context, on_mpv_update, ref);
    return true;
}

void on_gl_unrealize(GtkWidget* area, gpointer data) {
    auto& s = **static_cast<SurfaceRef*>(data);
    if (s.software || s.context == nullptr)
        return;
    // The context must go while its GL context is current, and before the handle does.
    gtk_gl_area_make_current(GTK_GL_AREA(area));
    s.free_context();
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
    surface->gl_area = gtk_gl_area_new();
    surface->sw_area = gtk_drawing_area_new();
    gtk_gl_area_set_auto_render(GTK_GL_AREA(surface->gl_area), TRUE);
    gtk_widget_set_hexpand(surface->stack, TRUE);
    gtk_widget_set_vexpand(surface->stack, TRUE);
    gtk_stack_add_named(GTK_STACK(surface->stack), surface->gl_area, "gl");
    gtk_stack_add_named(GTK_STACK(surface->stack), surface->sw_area, "sw");
    auto* ref = new SurfaceRef(surface);
    g_signal_connect(surface->gl_area, "render", G_CALLBACK(on_gl_render), ref);
    g_signal_connect(surface->gl_area, "unrealize", G_CALLBACK(on_gl_unrealize), ref);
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
        bool ok = false;
        app.run_on_main([&] {
            auto* ref = surface_of(widget);
            if (ref == nullptr)
                return;
            auto& s = **ref;
            s.mpv = mpv;
            ok = create_gl_context(s, ref) || create_sw_context(s, ref);
        });
        if (!ok) {
            qlog::warn(kLog, "mpv render context failed; no video in the window");
            return;
        }
        if (auto set = mpv::set_property(*mpv, "force-window", "yes"); !set)
            qlog::warn(kLog, "{}", set.error());
    };
}

bool video_surface_uses_gl(GtkWidget* widget) {
    auto* ref = surface_of(widget);
    return ref != nullptr && (*ref)->context != nullptr && !(*ref)->software;
}

} // namespace player
