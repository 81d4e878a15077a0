/*
 * Sends requests for the subtitle search and turns each outcome into either a usable value or a
 * localized message for the user. get_json and get_bytes cap the body size, start the request and
 * pass the outcome through one shared check before they touch the body. Technical detail goes to
 * the log, while callers get only the message. The service addresses come from here too, each with
 * a built-in default that an environment variable can replace.
 */
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "net/net.hpp"
#include "subsearch/subsearch.hpp"

namespace subsearch {
namespace {

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Logs the real status, then picks the text. 406 and 429 are both shown as the download limit;
// other codes get the general server message.
std::string status_failure(std::string_view label, int status) {
    qlog::warn(kLogTarget, "{} -> {}", label, status);
    if (status == 406 || status == 429)
        return download_limit_text();
    return net::server_error(status);
}

// Decides only which message a too large body gets: bad format for JSON, cannot open for a
// subtitle file.
enum class Want { Json, Bytes };

// The answer whose status passed, or the user's message for what went wrong.
Result<net::Response> checked(std::string_view label, net::Outcome<net::Response>&& outcome,
                              Want want) {
    if (outcome) {
        if (!is_success(outcome->head.status))
            return std::unexpected(status_failure(label, outcome->head.status));
        return std::move(*outcome);
    }
    const net::Failure& f = outcome.error();
    // The order of these checks matters. A failure while sending comes first, as there is no
    // answer to judge.
    if (f.stage == net::Stage::Send) {
        qlog::warn(kLogTarget, "{} failed: {}", label, f.text);
        return std::unexpected(send_error_text(f));
    }
    // A bad status outranks trouble with the body: a 429 whose body was too large still tells the
    // user about the limit and not about a bad format.
    if (f.head && !is_success(f.head->status))
        return std::unexpected(status_failure(label, f.head->status));
    if (f.body_too_large) {
        qlog::warn(kLogTarget, "{} failed: {}", label, f.text);
        return std::unexpected(want == Want::Json ? net::message(net::Message::BadFormat)
                                                  : cannot_open_text());
    }
    return std::unexpected(send_error_text(f));
}

bool loopback_host(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// The host and port part of an http(s) address, or empty.
std::string_view authority_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view host_of(std::string_view authority) {
    // A bracketed IPv6 address has colons of its own, so it ends at the bracket and not at the
    // first colon: "[::1]:8080" gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and
    // the host is empty.
    if (authority.starts_with('['))
        return authority.substr(0, authority.find(']') + 1);
    return authority.substr(0, authority.find(':'));
}

// An override from the environment: https anywhere, plain http only on loopback.
std::string endpoint(const char* variable, std::string_view fallback) {
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return std::string(fallback);
    std::string_view v = text::trim_ascii(value);
    // The lowered copy serves the checks alone; the address returned keeps its case, since paths
    // may depend on it.
    std::string lower = text::ascii_lower(v);
    bool https = lower.starts_with("https://");
    bool http = lower.starts_with("http://");
    if (!https && !(http && loopback_host(host_of(authority_of(lower))))) {
        qlog::warn(kLogTarget, "{} ignored: only https, or http on this machine", variable);
        return std::string(fallback);
    }
    while (v.ends_with('/'))
        v.remove_suffix(1);
    return std::string(v);
}

} // namespace

std::string oscom_base() {
    return endpoint("QUEN_OPENSUBTITLES_API", OSCOM_API_BASE);
}
std::string osorg_base() {
    return endpoint("QUEN_OPENSUBTITLES_LEGACY", OSORG_SEARCH_BASE);
}
std::string gestdown_base() {
    return endpoint("QUEN_GESTDOWN_API", GESTDOWN_API_BASE);
}
// Follows the search address: with the default base it is the fixed download host, with an
// override it is the override's own host and port.
std::string osorg_download_host() {
    std::string base = osorg_base();
    if (base == OSORG_SEARCH_BASE)
        return std::string(OSORG_DOWNLOAD_HOST);
    return std::string(authority_of(base));
}

std::string user_agent() {
    return "QuenPlayer v" QUEN_VERSION;
}

std::string file_id_key() {
    return "file_id";
}

std::string download_limit_text() {
    return i18n::localize(i18n::msg::subsearch::download_limit);
}

std::string cannot_open_text() {
    return i18n::localize(i18n::msg::subsearch::cannot_open);
}

// Gives an empty string for anything but an object with a string under that key, so callers need
// not check the shape first.
std::string json_message(const Json& value) {
    if (!value.is_object())
        return {};
    auto it = value.find("message");
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string send_error_text(const net::Failure& failure) {
    return net::message(net::is_timeout(failure) ? net::Message::TimedOut
                                                 : net::Message::NoConnection);
}

void get_json(const net::Client& client, net::Request request, std::string label, Done<Json> done) {
    // The limit can only be lowered: a smaller one set by the caller stays in force.
    request.max_body = std::min(request.max_body, kJsonBodyLimit);
    client.start(std::move(request), [label = std::move(label),
                                      done = std::move(done)](net::Outcome<net::Response> outcome) {
        auto answer = checked(label, std::move(outcome), Want::Json);
        if (!answer)
            return done(std::unexpected(answer.error()));
        std::optional<std::string> type;
        if (auto t = answer->head.header("content-type"))
            type = std::string(*t);
        std::string body = encoding::decode_body(answer->body, type);
        // `rest` is a view into `body`, which must stay alive until parsing is done. The loop
        // removes repeated byte order marks too, as the parser should start at the first JSON
        // character.
        std::string_view rest = body;
        while (rest.starts_with("\xEF\xBB\xBF"))
            rest.remove_prefix(3);
        auto value = json::parse(rest, {.values = json::kOutsideValues});
        if (!value) {
            qlog::warn(kLogTarget, "{}: bad JSON: {}", label, value.error());
            return done(std::unexpected(net::message(net::Message::BadFormat)));
        }
        done(std::move(*value));
    });
}

// Hands over the body byte for byte. Unlike get_json it decodes no charset and strips no mark, so
// the receiver has to work out the encoding.
void get_bytes(const net::Client& client, net::Request request, std::string label,
               Done<std::string> done) {
    request.max_body = std::min(request.max_body, kSubtitleBodyLimit);
    client.start(std::move(request), [label = std::move(label),
                                      done = std::move(done)](net::Outcome<net::Response> outcome) {
        auto answer = checked(label, std::move(outcome), Want::Bytes);
        if (!answer)
            return done(std::unexpected(answer.error()));
        done(std::move(answer->body));
    });
}

} // namespace subsearch
