/*
 * Checks for a render node, asks which OpenGL renderer EGL gives on the X display, recognises
 * software renderers by name and can switch WebKit to CPU painting. RendererProbe::connect opens
 * the X connection, and ask then queries it through a short-lived EGL context; the probe holds
 * both displays until it is destroyed.
 */
#include "shell/gtk/gl.hpp"

#include "shell/gtk/headless_gl.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include <X11/Xlib.h>
#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace shell::gtk {

// A missing or unreadable /dev/dri sets error, which ends the loop and gives false.
bool render_node_present() {
    std::error_code error;
    for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename().string().starts_with("renderD"))
            return true;
    }
    return false;
}

// The last argument, 0, keeps a value already set in the environment.
void paint_layers_with_cpu() {
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

// Matches any part of the name, so "llvmpipe (256 bits)" counts; an empty name gives false.
bool software_renderer(std::string_view renderer) {
    constexpr std::string_view kSoftware[] = {"llvmpipe", "softpipe", "swrast",
                                              "Software Rasterizer"};
    return std::ranges::any_of(kSoftware, [&](std::string_view name) {
        return renderer.find(name) != std::string_view::npos;
    });
}

namespace {

std::string egl_context_renderer(EGLDisplay display) {
    EGLContext context = static_cast<EGLContext>(any_egl_context(display));
    if (context == EGL_NO_CONTEXT)
        return {};
    std::string renderer;
    if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
            renderer = name;
        // Released first, because EGL puts off destroying a context that is still current.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    eglDestroyContext(display, context);
    return renderer;
}

} // namespace

RendererProbe RendererProbe::connect() {
    XInitThreads();
    RendererProbe probe;
    probe.x_ = XOpenDisplay(nullptr);
    return probe;
}

void RendererProbe::ask() {
    if (x_ == nullptr || display_ != nullptr)
        return;
    EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_X11_KHR, x_, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return;
    // Set only after eglInitialize succeeds, so the destructor terminates just what was started
    // and a later ask returns early.
    display_ = display;
    renderer_ = egl_context_renderer(display);
}

RendererProbe::RendererProbe(RendererProbe&& other) noexcept
    : x_(std::exchange(other.x_, nullptr)), display_(std::exchange(other.display_, nullptr)),
      renderer_(std::move(other.renderer_)) {}

RendererProbe::~RendererProbe() {
    // EGL goes first, as its display was made on the X connection closed below.
    if (display_ != nullptr)
        eglTerminate(static_cast<EGLDisplay>(display_));
    if (x_ != nullptr)
        XCloseDisplay(static_cast<Display*>(x_));
}

} // namespace shell::gtk
