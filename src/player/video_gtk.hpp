#pragma once
// The window's video surface: libmpv's render API drawing with OpenGL, into a GtkGLArea on a
// graphics card, or into a framebuffer read back into an image on a software rasteriser;
// mpv's software renderer into that image when OpenGL cannot be had. The shell puts the widget
// in its overlay's bottom slot, under the transparent page.
#include <functional>
#include <string_view>

#include <gtk/gtk.h>

#include "mpv/instance.hpp"
#include "shell/app.hpp"

namespace player {

// A new, floating widget; it keeps its own state and frees the render context when destroyed.
GtkWidget* create_video_surface(shell::App& app);

// For StartConfig::on_created: on "mpv-init", creates the render context on the main thread
// (before any video output exists), then turns "force-window" on.
std::function<void(const mpv::InstanceRef&)> attach_video_surface(shell::App& app,
                                                                  GtkWidget* surface);

// How the surface draws: "gl-area", "readback", "software", or "none" (nothing attached yet).
std::string_view video_surface_mode(GtkWidget* surface);

} // namespace player
