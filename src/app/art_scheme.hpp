#pragma once
// The `voduzer` scheme of the page's cover images.
#include "shell/scheme.hpp"

namespace lib {

// Starts serving the request on the blocking pool and returns at once.
void handle_art_request(shell::App& app, shell::SchemeRequest request,
                        shell::SchemeResponder responder);

shell::UriScheme art_scheme();

} // namespace lib
