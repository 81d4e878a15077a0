#pragma once
// An OpenGL context that belongs to no window and no X connection (EGL's surfaceless
// platform), so a thread of its own can draw with it while the main thread runs GTK: it takes
// no lock that GTK or Xlib holds, and composes nothing of the main window.
#include <expected>
#include <string>

namespace shell::gtk {

// A context without a surface on an initialized EGL display (an EGLDisplay): OpenGL, else
// OpenGL ES; EGL_NO_CONTEXT when neither can be had.
void* any_egl_context(void* display);

class HeadlessGl {
  public:
    // Made current on the calling thread; the error text when the system offers no such
    // context.
    static std::expected<HeadlessGl, std::string> create();

    HeadlessGl(HeadlessGl&& other) noexcept;
    HeadlessGl& operator=(HeadlessGl&& other) = delete;
    HeadlessGl(const HeadlessGl&) = delete;
    HeadlessGl& operator=(const HeadlessGl&) = delete;
    ~HeadlessGl();

    // On one thread at a time: the one that made it or the one it was handed to.
    void make_current() const;
    const std::string& renderer() const { return renderer_; }

  private:
    HeadlessGl() = default;

    void* display_ = nullptr; // EGLDisplay
    void* context_ = nullptr; // EGLContext
    std::string renderer_;
};

} // namespace shell::gtk
