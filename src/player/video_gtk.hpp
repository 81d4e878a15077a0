#pragma once
// The window's video surface: libmpv's render API drawing into a GtkGLArea (OpenGL), or
// into a cairo image when OpenGL cannot be had. The shell puts the widget in its overlay's
// bottom slot, under the transparent page.
#include <functional>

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

// Whether the surface draws with OpenGL (false: software, or nothing attached yet).
bool video_surface_uses_gl(GtkWidget* surface);

} // namespace player
