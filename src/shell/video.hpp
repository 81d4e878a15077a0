#pragma once
// The video surface under the page: the playback code installs its own widget (a GtkGLArea
// driven by libmpv's render API) in place of the empty drawing area.
typedef struct _GtkWidget GtkWidget;

namespace shell {

class App;

// Replaces the bottom child of the main window's overlay with `surface`; main thread only.
// False when `app` is not the native shell or its window does not exist.
bool set_video_surface(App& app, GtkWidget* surface);

} // namespace shell
