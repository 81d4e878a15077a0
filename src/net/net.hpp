#pragma once
// The shared HTTP client and the GET helpers whose failures come back as one localized message,
// and the check that lets a download resume.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace net {

inline constexpr std::string_view kLogTarget = "net";

// The shared client for short requests, built on first use and kept for the run. A failed
// build throws (an internal fault of the calling task); the next call tries again.
std::shared_ptr<const Client> client();
ClientConfig shared_client_config();

template <class T> using Result = std::expected<T, std::string>;
template <class T> using Done = std::function<void(Result<T>)>;

struct GetOptions {
    std::uint64_t max_body = kDefaultBodyLimit;
    // Another client in place of the shared one (tests, the tools' own clients).
    std::shared_ptr<const Client> via;
};

// The user messages of the helpers.
enum class Message { NoConnection, TimedOut, ServerError, BodyUnread, BadFormat };
std::string message(Message which);
// "Server error (503)" in the current language.
std::string server_error(int status);

// The body text, decoded by the answer's byte-order mark or charset. The asynchronous form
// calls `done` on the blocking pool for a large body.
Result<std::string> get(std::string url, Query query, GetOptions options = {});
void get(std::string url, Query query, Done<std::string> done, GetOptions options = {});

// The whole body, unconverted; only http and https addresses, no query pairs.
Result<std::string> get_bytes(std::string url, GetOptions options = {});
void get_bytes(std::string url, Done<std::string> done, GetOptions options = {});

// One JSON value read from a fetched text; logs and maps failures as get_json does.
Result<nlohmann::json> parse_json(std::string_view url, std::string_view text);

std::string json_type_failure(std::string_view url, std::string_view error);

template <class T> Result<T> json_as(std::string_view url, std::string_view text) {
    auto value = parse_json(url, text);
    if (!value)
        return std::unexpected(value.error());
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        return std::move(*value);
    } else {
        try {
            return value->template get<T>();
        } catch (const nlohmann::json::exception& e) {
            return std::unexpected(json_type_failure(url, e.what()));
        }
    }
}

template <class T> Result<T> get_json(std::string url, Query query, GetOptions options = {}) {
    auto text = get(url, std::move(query), std::move(options));
    if (!text)
        return std::unexpected(text.error());
    return json_as<T>(url, *text);
}

template <class T>
void get_json(std::string url, Query query, Done<T> done, GetOptions options = {}) {
    get(
        url, std::move(query),
        [url, done = std::move(done)](Result<std::string> text) {
            if (!text)
                done(std::unexpected(text.error()));
            else
                done(json_as<T>(url, *text));
        },
        std::move(options));
}

// How a download that may be a resumed one uses an answer.
struct RangeCheck {
    enum Kind {
        Append,          // the body is exactly the rest after the offset
        Restart,         // write the body from the start of the partial file
        AlreadyComplete, // the partial file already holds the whole file
        Discard,         // the partial file is not a prefix of this file: drop it, ask again
        Failed,          // any other answer; `status` says which
    };
    Kind kind = Failed;
    std::uint16_t status = 0;
    bool operator==(const RangeCheck&) const = default;
};

RangeCheck check_range_response(std::uint16_t status, std::uint64_t offset,
                                std::optional<std::string_view> content_range);

// The Content-Range value as the check takes it: only printable ASCII and tab.
std::optional<std::string_view> visible_content_range(const Head& head);

} // namespace net
