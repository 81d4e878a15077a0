#pragma once
// The radio and partner-directory states: managed before the window opens, kept for the
// whole run, never saved.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace radio {

using Clock = std::chrono::steady_clock;
// The monotonic clock the caches read; tests put their own in its place.
using Now = std::function<Clock::time_point()>;

// One radio station as the page sees it.
struct Station {
    std::string id;
    std::string name;
    std::string stream_url;
    std::string_view source; // "kbox" or "radio-browser"
    std::optional<std::string> frequency;
    std::optional<std::string> genre;
    std::optional<std::string> country;
    std::optional<std::string> favicon;
    std::optional<std::string> homepage;
    std::optional<std::string> codec;
    std::optional<std::uint32_t> bitrate;
    std::optional<std::string> now;
    bool operator==(const Station&) const = default;
};

struct RadioState {
    static constexpr std::string_view kStateName = "RadioState";

    struct Kept {
        Clock::time_point fetched;
        std::vector<Station> stations;
    };

    std::mutex mutex; // guards kept
    std::optional<Kept> kept;

    Now now = Clock::now;
    // Replace the directory's base address and the shared client (tests).
    std::optional<std::string> browser_base;
    std::shared_ptr<const net::Client> client;
};

} // namespace radio

namespace kbox {

using Json = nlohmann::json;
using Answer = std::shared_ptr<const Json>;

// Where the partner lives and the key sent while the user has none. An empty origin: not
// configured; an empty key: requests go without one.
struct Partner {
    std::string origin;
    std::string default_key;
};

struct KboxState {
    static constexpr std::string_view kStateName = "KboxState";

    struct CachedAnswer {
        radio::Clock::time_point fetched;
        Answer answer; // shared, never changed: a hit hands out the pointer
    };
    struct CachedStream {
        radio::Clock::time_point expires;
        std::string url;
    };

    std::mutex answers_mutex; // guards answers
    std::map<std::string, CachedAnswer> answers;
    std::mutex streams_mutex; // guards streams
    std::map<std::string, CachedStream> streams;

    radio::Now now = radio::Clock::now;
    // Replace the program's partner configuration and the shared client (tests).
    std::optional<Partner> partner;
    std::shared_ptr<const net::Client> client;
};

} // namespace kbox
