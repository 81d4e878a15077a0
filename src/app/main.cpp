// Process entry: the application's identity, then the core takes over.
#include <glib.h>

#include "core/diag.hpp"
#include "app/icons.hpp"
#include "core/lib.hpp"

int main(int argc, char** argv) {
    diag::set_thread_name("main");
    // The desktop matches windows to net.tarnwick.quen.desktop by this name.
    g_set_prgname("net.tarnwick.quen");
    g_set_application_name("Quen Player");
    lib::run(argc, argv, app::window_icons());
}
