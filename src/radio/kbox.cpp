/*
 * Sends GET requests to the KBOX partner service and turns whatever comes back into either a value
 * or a localized message. A request passes through get_cached, get and fetch in that order; on the
 * way back text_of judges status and body, parse_answer makes JSON of the text, and get_cached
 * stores it. The cache lives in the shared state under its own mutex, which is released before a
 * callback runs. The readers in the second half take ids, names and stream addresses out of
 * loosely typed JSON and return nothing for a field they cannot use.
 */
#include "radio/kbox.hpp"

#include <array>

#include "base/charset.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/uri.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "net/net.hpp"
#include "settings/kbox_key.hpp"

namespace kbox {
namespace {

// message() indexes this table with the enum value, so the order must match Message exactly. A new
// enumerator needs its text at the same position here.
constexpr auto kMessages = std::to_array<i18n::LocalizedText>({
    i18n::msg::kbox::no_connection,
    i18n::msg::kbox::timed_out,
    i18n::msg::kbox::key_refused,
    i18n::msg::kbox::not_found,
    i18n::msg::kbox::too_many,
    i18n::msg::kbox::server_error,
    i18n::msg::kbox::body_unread,
    i18n::msg::common::kbox_bad_answer,
    i18n::msg::kbox::bad_address,
    i18n::msg::kbox::no_stream,
});

constexpr std::string_view kWatchAddress = "https://www.youtube.com/watch?v=";
constexpr std::string_view kChannelLink = "kbox://channel/";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Three statuses have a text of their own; the rest, such as 400, 403 or 503, give the server
// error text with the number in it.
std::string status_failure(std::string_view path, int status) {
    qlog::warn(kLogTarget, "KBOX GET {} -> {} {}", path, status, net::reason_phrase(status));
    switch (status) {
    case 401:
        return message(Message::KeyRefused);
    case 404:
        return message(Message::NotFound);
    case 429:
        return message(Message::TooMany);
    default:
        return server_error(status);
    }
}

// Checks in order: a failure to send, an error status, a broken body, then the text itself. The
// path serves only the log lines.
Result<std::string> text_of(std::string_view path, net::Outcome<net::Response>&& outcome) {
    if (!outcome) {
        const net::Failure& f = outcome.error();
        if (f.stage == net::Stage::Send) {
            qlog::warn(kLogTarget, "KBOX GET {} failed: {}", path, f.text);
            return std::unexpected(
                message(f.timed_out ? Message::TimedOut : Message::NoConnection));
        }
        // When the head arrived but the body did not, an error status tells more than the broken
        // body: a 404 cut off midway still gives NotFound.
        if (f.head && !is_success(f.head->status))
            return std::unexpected(status_failure(path, f.head->status));
        qlog::warn(kLogTarget, "KBOX GET {} body failed: {}", path, f.text);
        return std::unexpected(message(Message::BodyUnread));
    }
    if (!is_success(outcome->head.status))
        return std::unexpected(status_failure(path, outcome->head.status));
    std::optional<std::string> type;
    if (auto header = outcome->head.header("content-type"))
        type = std::string(*header);
    std::string text = encoding::decode_body(outcome->body, type);
    // Counts the leading marks first and erases them in one go. A text that starts with two marks
    // loses 6 bytes.
    std::size_t marks = 0;
    while (std::string_view(text).substr(marks).starts_with(kByteOrderMark))
        marks += kByteOrderMark.size();
    text.erase(0, marks);
    return text;
}

// The cast matters where char is signed: a byte from 0x80 up would be negative there and pass for
// a control character.
bool has_control(std::string_view key) {
    for (char c : key)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

bool is_video_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

} // namespace

std::string message(Message which) {
    return i18n::localize(kMessages[static_cast<std::size_t>(which)]);
}

std::string server_error(int status) {
    return fmt::format("{} ({})", message(Message::ServerError), status);
}

// The order of the pairs is part of the key, so the same pairs in another order make a separate
// entry. The radio channel list is kept under "/channels?kind=radio".
std::string cache_key(std::string_view path, const net::Query& query) {
    std::string key(path);
    key += '?';
    for (std::size_t i = 0; i < query.size(); ++i) {
        if (i > 0)
            key += '&';
        key += query[i].first;
        key += '=';
        key += query[i].second;
    }
    return key;
}

// The path goes into the address as it is, so the caller must have encoded its segments. Failures
// found before the request starts call done on the caller's own thread, before fetch returns.
void fetch(const State& state, std::string path, net::Query query, Done<std::string> done) {
    // A partner set in the state goes before the configured one.
    const Partner& partner = state->partner ? *state->partner : configured_partner();
    auto send_failure = [&](std::string_view why) {
        qlog::warn(kLogTarget, "KBOX GET {} failed: {}", path, why);
        done(std::unexpected(message(Message::NoConnection)));
    };
    if (partner.origin.empty())
        return send_failure("no partner origin configured");
    // The key from the settings wins over the partner's default. When both are empty, the request
    // goes out without the key header.
    std::string key = published_api_key();
    if (key.empty())
        key = partner.default_key;
    if (has_control(key))
        return send_failure("the key holds a character that a header cannot carry");

    net::Request request;
    request.url = partner.origin + std::string(kApiPrefix) + path;
    request.query = std::move(query);
    if (!key.empty())
        request.headers.push_back({"X-API-Key", std::move(key), true});
    request.max_body = kBodyLimit;

    // A client set in the state goes before the shared one. Obtaining the shared one can throw,
    // and that ends as a NoConnection answer instead of leaving this function as an exception.
    std::shared_ptr<const net::Client> client = state->client;
    if (!client) {
        try {
            client = net::client();
        } catch (const std::exception& e) {
            return send_failure(e.what());
        }
    }
    // path and done are moved away here, so send_failure, which refers to both, must not be called
    // after this point.
    client->start(std::move(request), [path = std::move(path), done = std::move(done)](
                                          net::Outcome<net::Response> outcome) {
        done(text_of(path, std::move(outcome)));
    });
}

Result<Answer> parse_answer(std::string_view path, std::string_view text) {
    auto value = json::parse(text, {.values = json::kOutsideValues});
    if (!value) {
        qlog::warn(kLogTarget, "KBOX GET {}: bad JSON: {}", path, value.error());
        return std::unexpected(message(Message::BadAnswer));
    }
    // The parsed value is immutable and shared, so the cache and its callers can hold the same one
    // without copying the tree.
    return std::make_shared<const Json>(std::move(*value));
}

void get(const State& state, std::string path, net::Query query, Done<Answer> done) {
    // fetch takes the path over, and a parse failure later still needs it for the log.
    std::string for_log = path;
    fetch(state, std::move(path), std::move(query),
          [path = std::move(for_log), done = std::move(done)](Result<std::string> text) {
              if (!text)
                  return done(std::unexpected(text.error()));
              done(parse_answer(path, *text));
          });
}

// Two lookups of the same key: before the request an entry counts only while younger than
// lifetime, after a failed request at any age. With 600 s, an entry of 599 s is served at once and
// one of 600 s is requested again.
void get_cached(const State& state, std::chrono::seconds lifetime, std::string path,
                net::Query query, Done<Answer> done) {
    std::string key = cache_key(path, query);
    auto now = state->now();
    Answer hit;
    {
        std::lock_guard lock(state->answers_mutex);
        if (auto it = state->answers.find(key); it != state->answers.end()) {
            // If the clock reads earlier than the stored time, the age is taken as zero and the
            // entry counts as fresh.
            auto age =
                now > it->second.fetched ? now - it->second.fetched : radio::Clock::duration{};
            if (age < lifetime)
                hit = it->second.answer;
        }
    }
    // Called with the mutex released, so done may itself use the cache.
    if (hit)
        return done(std::move(hit));
    std::string for_log = path;
    get(state, std::move(path), std::move(query),
        [state, key = std::move(key), path = std::move(for_log),
         done = std::move(done)](Result<Answer> answer) mutable {
            if (answer) {
                // The age counts from the arrival of the answer, not from the start of the
                // request.
                auto fetched = state->now();
                {
                    std::lock_guard lock(state->answers_mutex);
                    state->answers.insert_or_assign(key, KboxState::CachedAnswer{fetched, *answer});
                }
                return done(std::move(answer));
            }
            // The request or its parsing failed. An older answer is preferred to the error, which
            // is then only logged; with nothing stored the caller gets the error.
            Answer stored;
            {
                std::lock_guard lock(state->answers_mutex);
                if (auto it = state->answers.find(key); it != state->answers.end())
                    stored = it->second.answer;
            }
            if (!stored)
                return done(std::move(answer));
            qlog::warn(kLogTarget, "{}; serving the cached KBOX answer for {}", answer.error(),
                       path);
            done(std::move(stored));
        });
}

// The repair comes after the decoding because one character may be spread over several escapes:
// %ED%95%9C is valid UTF-8 only once all three are bytes.
std::string percent_decode(std::string_view text) {
    return unicode::to_valid_utf8(text::percent_decode(text));
}

std::optional<std::string> path_segment(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos)
        return std::nullopt;
    return uri::percent_encode(id);
}

// Accepts numbers as well as strings, so an id sent as 12 or as " 12 " gives "12" both times.
// Booleans, null, arrays and objects give nothing.
std::optional<std::string> json_text(const Json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    const Json& v = *it;
    if (v.is_string()) {
        std::string_view trimmed = text::trim(v.get_ref<const std::string&>());
        if (trimmed.empty())
            return std::nullopt;
        return std::string(trimmed);
    }
    // Must come before the integer test, which is also true for unsigned values: one above the
    // signed 64-bit range would not survive the conversion to int64.
    if (v.is_number_unsigned())
        return std::to_string(v.get<std::uint64_t>());
    if (v.is_number_integer())
        return std::to_string(v.get<std::int64_t>());
    if (v.is_number_float())
        return v.dump();
    return std::nullopt;
}

// Strings such as "5" and fractions such as 5.0 are not accepted. The second number test is for
// values stored as signed that are still zero or more.
std::optional<std::uint64_t> json_unsigned(const Json& object, std::string_view key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// An answer of another shape gives an empty vector, so callers cannot tell it from an empty list.
// The pointers hold as long as answer lives and is not changed.
std::vector<const Json*> object_items(const Json& answer, std::string_view key) {
    const Json* list = nullptr;
    if (answer.is_array()) {
        list = &answer;
    } else if (answer.is_object()) {
        if (auto it = answer.find(key); it != answer.end() && it->is_array())
            list = &*it;
    }
    std::vector<const Json*> items;
    if (!list)
        return items;
    items.reserve(list->size());
    for (const Json& item : *list)
        if (item.is_object())
            items.push_back(&item);
    return items;
}

void channels(const State& state, std::string kind, Done<Answer> done) {
    // The kind is part of the cache key, so the TV and radio lists age separately.
    get_cached(state, std::chrono::seconds(600), "/channels", {{"kind", std::move(kind)}},
               std::move(done));
}

// The kinds of stream are tried in a fixed order: YouTube video, direct http address, then an
// address to be resolved later.
std::optional<std::string> channel_stream_url(std::string_view id, const Json& stream) {
    if (!stream.is_object())
        return std::nullopt;
    // Once the type is "youtube", a missing or invalid video id ends the search; the other fields
    // are not tried.
    if (auto type = stream.find("type"); type != stream.end() && *type == "youtube") {
        auto video = json_text(stream, "videoId");
        if (!video)
            return std::nullopt;
        return youtube_watch_url(*video);
    }
    if (auto url = json_text(stream, "url"); url && uri::is_http_address(*url))
        return url;
    if (auto resolve = stream.find("resolveUrl"); resolve != stream.end() && resolve->is_string()) {
        auto segment = path_segment(id);
        if (!segment)
            return std::nullopt;
        return std::string(kChannelLink) + *segment;
    }
    return std::nullopt;
}

// The accepted characters need no encoding in a query, so the id is appended as it is.
std::optional<std::string> youtube_watch_url(std::string_view video_id) {
    if (video_id.empty() || video_id.size() > 64)
        return std::nullopt;
    for (char c : video_id)
        if (!is_video_id_char(c))
            return std::nullopt;
    return std::string(kWatchAddress) + std::string(video_id);
}

std::optional<ChannelLink> read_channel_link(const Json& channel, std::string_view kind) {
    // A kind that is not a string is treated like a missing one and does not exclude the channel.
    if (auto found = channel.find("kind");
        found != channel.end() && found->is_string() && *found != kind)
        return std::nullopt;
    auto id = json_text(channel, "id");
    auto name = id ? json_text(channel, "name") : std::nullopt;
    auto stream = channel.find("stream");
    if (!name || stream == channel.end())
        return std::nullopt;
    auto url = channel_stream_url(*id, *stream);
    if (!url)
        return std::nullopt;
    return ChannelLink{std::move(*id), std::move(*name), std::move(*url)};
}

} // namespace kbox
