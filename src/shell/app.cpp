/*
 * Makes sure that a request gets one answer. A responder owns a delivery callback, and answering
 * takes the callback out before calling it, so later answers do nothing. Moving hands the callback
 * on, and a responder destroyed or overwritten while still holding one sends a failure instead:
 * Responder an error text, SchemeResponder a 500 response.
 */
#include "shell/app.hpp"

#include <fmt/format.h>

#include "shell/scheme.hpp"

namespace shell {

// The exchange leaves `other` empty, so its destructor sends no rejection for a request that now
// belongs here.
Responder::Responder(Responder&& other) noexcept : deliver_(std::exchange(other.deliver_, {})) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    // Without this test, assigning a responder to itself would reject its own pending request.
    if (this != &other) {
        reject(kDroppedText);
        deliver_ = std::exchange(other.deliver_, {});
    }
    return *this;
}

Responder::~Responder() {
    try {
        reject(kDroppedText);
    } catch (...) {
        // The delivery path is the one that failed; nothing is left to tell.
    }
}

void Responder::resolve(const Json& value) {
    if (!deliver_)
        return;
    // Emptied before the call, so an answer attempted from inside the callback finds nothing to
    // deliver.
    auto deliver = std::exchange(deliver_, {});
    // Compact output with non-ASCII text left as UTF-8. `replace` puts U+FFFD in place of invalid
    // bytes, where the default handler would throw after the callback had been taken out.
    deliver(true, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve(const nlohmann::ordered_json& value) {
    if (!deliver_)
        return;
    auto deliver = std::exchange(deliver_, {});
    deliver(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The text is delivered as a success without being parsed, so the caller must pass valid JSON.
void Responder::resolve_serialized(std::string json) {
    if (!deliver_)
        return;
    auto deliver = std::exchange(deliver_, {});
    deliver(true, std::move(json));
}

void Responder::reject(std::string_view error) {
    if (!deliver_)
        return;
    auto deliver = std::exchange(deliver_, {});
    // The error goes out as plain text, not as a JSON string.
    deliver(false, std::string(error));
}

std::string state_not_managed(std::string_view key, std::string_view command) {
    // The arguments are swapped relative to the parameters, because the sentence names the command
    // first.
    return fmt::format("command {} needs the state `{}`, which is not managed", command, key);
}

SchemeResponder::SchemeResponder(SchemeResponder&& other) noexcept
    : deliver_(std::exchange(other.deliver_, {})) {}

SchemeResponder& SchemeResponder::operator=(SchemeResponder&& other) noexcept {
    if (this != &other) {
        try {
            // The request held so far is answered before its callback is replaced; otherwise it
            // would be lost without a response.
            respond(error_response("the request ended without an answer"));
        } catch (...) {
        }
        deliver_ = std::exchange(other.deliver_, {});
    }
    return *this;
}

SchemeResponder::~SchemeResponder() {
    try {
        respond(error_response("the request ended without an answer"));
    } catch (...) {
    }
}

void SchemeResponder::respond(SchemeResponse response) {
    if (!deliver_)
        return;
    auto deliver = std::exchange(deliver_, {});
    deliver(std::move(response));
}

SchemeResponse error_response(std::string_view reason) {
    return {
        .status = 500, .content_type = "text/plain", .headers = {}, .body = std::string(reason)};
}

} // namespace shell
