#pragma once
// Which OpenGL the system offers: a graphics card or a software rasteriser. GTK 3 composes a
// window through OpenGL for as long as it lives once any GL context has been made for it (a
// GtkGLArea's included); on a software rasteriser that composition costs about as much as the
// video on every frame, so there the window keeps painting with cairo.
#include <string>
#include <string_view>

namespace shell::gtk {

// Whether the system has a GPU render node (/dev/dri/renderD*): without one every OpenGL
// renderer here is a software rasteriser.
bool render_node_present();

// Whether a GL_RENDERER string names one of Mesa's software rasterisers.
bool software_renderer(std::string_view renderer);

// Tells the web process, which is yet to start, to paint its layers with the CPU; a value the
// user set is kept. Not while another thread may read the environment: a setenv beside a
// getenv can crash the reader.
void paint_layers_with_cpu();

// GL_RENDERER of a context on an X connection of its own, so that another thread may ask while
// the main thread sets up GTK. Its display keeps the driver loaded for as long as the probe
// lives: let it go once the web view has loaded the driver too, or the driver loads again.
class RendererProbe {
  public:
    RendererProbe() = default;
    // Opens the probe's connection, on the main thread before GTK opens its display: GDK grabs
    // the server while it sets the display up, and a connect made then on another thread waits
    // for a server that answers nobody else, holding Xlib's global lock, which GDK needs before
    // it lets go. The first Xlib call of the process: it makes Xlib safe for threads.
    static RendererProbe connect();
    // Loads the GL driver on the probe's own connection and reads the renderer; any thread.
    void ask();

    RendererProbe(RendererProbe&& other) noexcept;
    RendererProbe& operator=(RendererProbe&& other) = delete;
    RendererProbe(const RendererProbe&) = delete;
    RendererProbe& operator=(const RendererProbe&) = delete;
    ~RendererProbe();

    // Empty when the display has no OpenGL.
    const std::string& renderer() const { return renderer_; }

  private:
    void* x_ = nullptr;       // Display*
    void* display_ = nullptr; // EGLDisplay
    std::string renderer_;
};

} // namespace shell::gtk
