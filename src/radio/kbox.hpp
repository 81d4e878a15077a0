#pragma once
// The KBOX partner client: requests with the partner key, the eight failure messages, the
// answer cache, and the small readers every KBOX list shares.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/names.hpp"
#include "net/http.hpp"
#include "radio/states.hpp"

namespace kbox {

inline constexpr std::string_view kLogTarget = "radio::kbox";
inline constexpr std::string_view kApiPrefix = "/api/partner/v1";
inline constexpr std::string_view kOriginVariable = "QUEN_KBOX_ORIGIN";
inline constexpr std::string_view kKeyVariable = "QUEN_KBOX_DEFAULT_KEY";
inline constexpr std::string_view kPartnerFile = "partner.json";
inline constexpr std::uint64_t kBodyLimit = 4ull << 20;

using State = std::shared_ptr<KboxState>;
template <class T> using Result = std::expected<T, std::string>;
template <class T> using Done = std::function<void(Result<T>)>;

// ---- Configuration -------------------------------------------------------------------

// What the configuration sources hold: the file's text (none when there is no file) and
// the two variables (none when unset).
struct PartnerSources {
    std::optional<std::string> file_text;
    std::string file_name;
    std::optional<std::string> origin_variable;
    std::optional<std::string> key_variable;
};

// The partner from its sources; a value that is not a valid origin or key counts as not
// configured, with one warning naming where it came from.
Partner resolve_partner(const PartnerSources& sources);
// `scheme://host[:port]` and nothing more: https, or http on a loopback host.
bool is_valid_origin(std::string_view origin);
// 1 to 200 visible ASCII characters.
bool is_valid_key(std::string_view key);
// The program's partner: partner.json from the resource folders and the two variables,
// read once on first use.
const Partner& configured_partner();

// ---- Messages ------------------------------------------------------------------------

enum class Message {
    NoConnection,
    TimedOut,
    KeyRefused,
    NotFound,
    TooMany,
    ServerError,
    BodyUnread,
    BadAnswer,
    BadAddress,
    NoStream,
};
std::string message(Message which);
// "KBOX server error (503)" in the current language.
std::string server_error(int status);

// ---- Requests ------------------------------------------------------------------------

// The cache key: path, "?", the pairs as k=v joined by "&", unencoded.
std::string cache_key(std::string_view path, const net::Query& query);

// The answer text of one request, decoded and without leading U+FEFF; failures mapped and
// logged. `done` runs on the task runtime (or at once when no request can be made).
void fetch(const State& state, std::string path, net::Query query, Done<std::string> done);
// The text as one JSON value, or "Invalid KBOX response" (logged with `path`).
Result<Answer> parse_answer(std::string_view path, std::string_view text);
// One request, parsed.
void get(const State& state, std::string path, net::Query query, Done<Answer> done);
// Through the answer cache: fresh while younger than `lifetime`, and a stored answer of any
// age when the request fails.
void get_cached(const State& state, std::chrono::seconds lifetime, std::string path,
                net::Query query, Done<Answer> done);

// ---- Shared readers ------------------------------------------------------------------

// %XX escapes decoded; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);
// An id as one path segment, encoded; none for an empty id, ".", ".." or an id holding "/",
// which would change the path.
std::optional<std::string> path_segment(std::string_view id);

// A field as text: a trimmed non-blank string, an integer's decimal text, a fraction's
// shortest text; nothing otherwise.
std::optional<std::string> json_text(const Json& object, std::string_view key);
// A non-negative JSON integer.
std::optional<std::uint64_t> json_unsigned(const Json& object, std::string_view key);

// The objects of a list answer: the answer itself when it is an array, else its array under
// `key`; non-objects skipped. Pointers into `answer`.
std::vector<const Json*> object_items(const Json& answer, std::string_view key);

// The channel list of one kind ("tv", "radio"), cached for 600 s.
void channels(const State& state, std::string kind, Done<Answer> done);
// The address the player opens for a channel's "stream" value.
std::optional<std::string> channel_stream_url(std::string_view id, const Json& stream);

// What every channel of the partner's list must have: its id, name and stream address.
struct ChannelLink {
    std::string id, name, stream_url;
};
// The link of a channel of `kind` ("tv", "radio"; a channel without a kind is of any kind);
// none when the kind differs or the id, name or stream is missing.
std::optional<ChannelLink> read_channel_link(const Json& channel, std::string_view kind);
// YouTube's watch address for a valid video id (1-64 of A-Z a-z 0-9 - _).
std::optional<std::string> youtube_watch_url(std::string_view video_id);

} // namespace kbox
