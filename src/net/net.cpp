/*
 * Turns an HTTP GET into either its body or one localized message, logging the technical cause on
 * the way. The blocking and the callback helpers take the same path: pick a client, build a
 * request, run it, and let `body_of` sort the outcome, with `text_of` adding charset decoding.
 * They differ in which thread runs the transfer and where `done` is called. The shared client is
 * the one piece of state kept between calls.
 */
#include "net/net.hpp"

#include <array>
#include <mutex>
#include <stdexcept>

#include "base/charset.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/rt.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"

namespace net {
namespace {

// Indexed by the numeric value of `Message`, so the order must follow the enum: ServerError is 2
// and picks the third entry.
constexpr auto kMessages = std::to_array<i18n::LocalizedText>({
    i18n::msg::net::no_connection,
    i18n::msg::net::timed_out,
    i18n::msg::common::server_error,
    i18n::msg::net::body_unread,
    i18n::msg::net::bad_format,
});

// Nesting of 128 levels is read, one more is not; the value budget bounds what a hostile
// answer can build.
constexpr json::Limits kOutsideJson{129, json::kOutsideValues};

// Decoding a large body, and what the caller then makes of it (a JSON read), is long work:
// it runs on the blocking pool so the runtime's threads stay free for other commands.
constexpr std::size_t kInlineBody = 256u << 10;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

std::shared_ptr<const Client> client_for(const GetOptions& options) {
    return options.via ? options.via : client();
}

Request get_request(std::string url, Query query, const GetOptions& options) {
    Request r;
    r.url = std::move(url);
    r.query = std::move(query);
    r.max_body = options.max_body;
    return r;
}

// The log shows the URL as the caller passed it, before the query pairs are joined to it.
std::string status_failure(std::string_view url, int status) {
    qlog::warn(kLogTarget, "GET {} -> {} {}", url, status, reason_phrase(status));
    return server_error(status);
}

// The one message for an outcome, with its warning; the body on success.
Result<std::string> body_of(std::string_view url, Outcome<Response>&& outcome) {
    if (!outcome) {
        const Failure& f = outcome.error();
        if (f.stage == Stage::Send) {
            qlog::warn(kLogTarget, "GET {} failed: {}", url, f.text);
            return std::unexpected(
                message(f.timed_out ? Message::TimedOut : Message::NoConnection));
        }
        // An error status that arrived before the body broke off explains more than the broken
        // body: a 503 cut short is reported as a server error, a 200 cut short as an unread body.
        if (f.head && !is_success(f.head->status))
            return std::unexpected(status_failure(url, f.head->status));
        qlog::warn(kLogTarget, "GET {} body failed: {}", url, f.text);
        return std::unexpected(message(Message::BodyUnread));
    }
    if (!is_success(outcome->head.status))
        return std::unexpected(status_failure(url, outcome->head.status));
    return std::move(outcome->body);
}

Result<std::string> text_of(std::string_view url, Outcome<Response>&& outcome) {
    // The header is a view into the outcome, so it is copied before `body_of` may move parts of
    // that outcome away.
    auto content_type = outcome ? outcome->head.header("content-type") : std::nullopt;
    std::optional<std::string> type;
    if (content_type)
        type = std::string(*content_type);
    auto body = body_of(url, std::move(outcome));
    if (!body)
        return body;
    return encoding::decode_body(*body, type);
}

} // namespace

ClientConfig shared_client_config() {
    return ClientConfig{};
}

std::shared_ptr<const Client> client() {
    static std::mutex build_lock; // guards shared
    static std::shared_ptr<const Client> shared;
    // Held through the build, so callers arriving together wait for one client instead of each
    // building their own.
    std::lock_guard lock(build_lock);
    if (!shared) {
        auto built = Client::build(shared_client_config());
        if (!built)
            throw std::runtime_error(fmt::format("http client: {}", built.error()));
        shared = std::move(*built);
    }
    return shared;
}

std::string message(Message which) {
    return i18n::localize(kMessages[static_cast<std::size_t>(which)]);
}

std::string server_error(int status) {
    return fmt::format("{} ({})", message(Message::ServerError), status);
}

Result<std::string> get(std::string url, Query query, GetOptions options) {
    auto c = client_for(options);
    return text_of(url, c->perform(get_request(url, std::move(query), options)));
}

void get(std::string url, Query query, Done<std::string> done, GetOptions options) {
    auto c = client_for(options);
    auto request = get_request(url, std::move(query), options);
    c->start(std::move(request),
             [url = std::move(url), done = std::move(done)](Outcome<Response> outcome) mutable {
                 // Failures carry no body to decode and finish right here, as does a body of
                 // exactly 262144 bytes; one byte more goes to the pool.
                 if (!outcome || outcome->body.size() <= kInlineBody)
                     return done(text_of(url, std::move(outcome)));
                 // Behind a shared pointer the body is not duplicated when the closure is copied,
                 // and the non-mutable lambda can still move out of it.
                 auto held = std::make_shared<Outcome<Response>>(std::move(outcome));
                 rt::spawn_blocking([url = std::move(url), done = std::move(done), held] {
                     done(text_of(url, std::move(*held)));
                 });
             });
}

Result<std::string> get_bytes(std::string url, GetOptions options) {
    auto c = client_for(options);
    return body_of(url, c->perform(get_request(url, {}, options)));
}

// Nothing is decoded, so `done` runs directly at any body size; long work on a large body is the
// callback's to move elsewhere.
void get_bytes(std::string url, Done<std::string> done, GetOptions options) {
    auto c = client_for(options);
    auto request = get_request(url, {}, options);
    c->start(std::move(request),
             [url = std::move(url), done = std::move(done)](Outcome<Response> outcome) {
                 done(body_of(url, std::move(outcome)));
             });
}

// `json_as` also comes here when valid JSON has the wrong shape, so both cases show the user the
// same message.
std::string json_type_failure(std::string_view url, std::string_view error) {
    qlog::warn(kLogTarget, "GET {}: bad JSON: {}", url, error);
    return message(Message::BadFormat);
}

Result<nlohmann::json> parse_json(std::string_view url, std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    // Repeated marks are removed too, three bytes at a time.
    while (text.starts_with(bom))
        text.remove_prefix(bom.size());
    auto value = json::parse(text, kOutsideJson);
    if (!value)
        return std::unexpected(json_type_failure(url, value.error()));
    return std::move(*value);
}

} // namespace net
