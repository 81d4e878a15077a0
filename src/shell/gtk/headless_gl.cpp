/*
 * Makes an OpenGL or OpenGL ES context without a window and ties its life to one object. Creation
 * goes from the extension check through the display to the context, then makes it current, since
 * the renderer's name can only be read from a current context. A failure on the way returns an
 * error text and leaves no context behind. Moving hands the context on, so it is destroyed once.
 */
#include "shell/gtk/headless_gl.hpp"

#include <cstring>
#include <utility>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace shell::gtk {

namespace {

constexpr const char* kSurfacelessExtension = "EGL_MESA_platform_surfaceless";

// Matches whole names in a space-separated list: a hit must start the list or follow a space, and
// end at a space or the terminator. A longer name that merely contains this one is passed over.
bool has_client_extension(const char* name) {
    const char* all = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (all == nullptr)
        return false;
    const std::size_t length = std::strlen(name);
    for (const char* at = std::strstr(all, name); at != nullptr; at = std::strstr(at + 1, name))
        if ((at == all || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0'))
            return true;
    return false;
}

} // namespace

void* any_egl_context(void* display) {
    const EGLint attributes[] = {EGL_NONE};
    for (const EGLenum api : {EGL_OPENGL_API, EGL_OPENGL_ES_API}) {
        // eglCreateContext uses the API bound on the calling thread, so each attempt binds first.
        if (!eglBindAPI(api))
            continue;
        EGLContext context = eglCreateContext(static_cast<EGLDisplay>(display), EGL_NO_CONFIG_KHR,
                                              EGL_NO_CONTEXT, attributes);
        if (context != EGL_NO_CONTEXT)
            return context;
    }
    return EGL_NO_CONTEXT;
}

std::expected<HeadlessGl, std::string> HeadlessGl::create() {
    if (!epoxy_has_egl() || !has_client_extension(kSurfacelessExtension))
        return std::unexpected(std::string("no ") + kSurfacelessExtension);
    EGLDisplay display =
        eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    // The display is never terminated: every context of the process on this platform shares
    // it, and terminating it would take theirs too.
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr))
        return std::unexpected(std::string("the surfaceless EGL display did not start"));
    EGLContext context = any_egl_context(display);
    if (context == EGL_NO_CONTEXT)
        return std::unexpected(std::string("no surfaceless EGL context"));
    HeadlessGl gl;
    gl.display_ = display;
    gl.context_ = context;
    gl.make_current();
    if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
        gl.renderer_ = name;
    return gl;
}

// The null context left in the source makes its destructor return early.
HeadlessGl::HeadlessGl(HeadlessGl&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)),
      context_(std::exchange(other.context_, nullptr)), renderer_(std::move(other.renderer_)) {}

HeadlessGl::~HeadlessGl() {
    if (context_ == nullptr)
        return;
    // EGL puts off destroying a context that is still current, so it is released first.
    if (eglGetCurrentContext() == context_)
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
}

void HeadlessGl::make_current() const {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
}

} // namespace shell::gtk
