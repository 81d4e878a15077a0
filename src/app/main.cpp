// Process entry: the application's identity, then the core takes over.
#include <glib.h>

#include "app/icons.hpp"
#include "app/lib.hpp"
#include "base/diag.hpp"
#include "base/identity.hpp"
#include "player/video_gtk.hpp"
#include "shell/video.hpp"

int main(int argc, char** argv) {
    diag::set_thread_name("main");
    // The desktop matches windows to net.tarnwick.quen.desktop by this name.
    g_set_prgname(identity::kIdentifier.data());
    g_set_application_name(identity::kProductName.data());
    lib::Native native;
    native.icons = app::window_icons();
    native.scalable_icon = app::scalable_icon();
    native.video_surface = [](shell::App& app) -> std::function<void(const mpv::InstanceRef&)> {
        GtkWidget* surface = player::create_video_surface(app);
        if (!shell::set_video_surface(app, surface))
            return {};
        return player::attach_video_surface(app, surface);
    };
    lib::run(argc, argv, std::move(native));
}
