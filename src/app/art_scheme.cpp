#include "app/art_scheme.hpp"

#include <memory>
#include <string>

#include "base/rt.hpp"
#include "music/art.hpp"
#include "music/remote_art.hpp"

namespace lib {

void handle_art_request(shell::App& app, shell::SchemeRequest request,
                        shell::SchemeResponder responder) {
    // The pool takes copyable tasks; the responder moves into a shared slot.
    auto slot = std::make_shared<shell::SchemeResponder>(std::move(responder));
    if (request.uri.starts_with(music::kRemoteRoot)) {
        // Off the main thread: the first fetch opens libcurl.
        rt::spawn([uri = std::move(request.uri), slot] { music::serve_remote_art(uri, slot); });
        return;
    }
    rt::spawn_blocking([&app, uri = std::move(request.uri), slot] {
        try {
            music::serve_art(app, uri, *slot);
        } catch (...) {
            // A failed job answers as a missing cover, never as the responder's 500.
            if (!slot->answered())
                slot->respond(music::art_missing());
        }
    });
}

shell::UriScheme art_scheme() {
    return {std::string(music::kArtScheme), handle_art_request};
}

} // namespace lib
