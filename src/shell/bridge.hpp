#pragma once
// The page's bridge: the user script that defines window.__QUEN__, the messages it posts,
// the envelope of their answers, and the event queue delivered back into it.
//
// On the page: __QUEN__.invoke(cmd, args) → Promise (rejects with the backend's one string);
// __QUEN__.listen(event, handler) → Promise<unlisten>, the handler receiving {event, payload};
// __QUEN__.window / .dialog / .opener / .app hold the granted shell operations.
#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::json;

// The script message handler the bridge posts to.
inline constexpr std::string_view kBridgeHandler = "ipc";

// A fresh random token (hex) that only the injected bridge knows.
std::string make_bridge_token();

// The user script injected at document start into the app's main frame.
std::string bridge_script(std::string_view token);

struct BridgeCall {
    enum class Kind { Command, Operation };
    Kind kind = Kind::Command;
    std::string name;
    Json args = Json::object();
};

// Reads one posted message; refuses one without the bridge's token.
std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text,
                                                            std::string_view token);

// The answer text the bridge unpacks: ok carries a serialized JSON value, else an error text.
std::string reply_envelope(bool ok, std::string_view json_or_error);

// Answers at least this long travel as the reply's error message, which WebKit carries as
// plain text: a reply value is made a JS string here and serialized again, three copies of
// twice the text for a non-Latin-1 answer. The bridge tells them by the envelope's start.
inline constexpr std::size_t kTextReplyMinBytes = 256 * 1024;

// The ok envelope of `json` in ASCII, every other character written as a \u escape (pairs
// above U+FFFF, U+FFFD for bytes that are not UTF-8): the page then holds one byte per
// character and parses the escapes back.
std::string ascii_reply_envelope(std::string_view json);

// Events for the page, from any thread, delivered in order by the main thread one batch at a
// time: the next batch is taken only once the previous one has been handed to the page.
class EventQueue {
  public:
    // Queues an event; true when the caller must schedule a delivery (none is pending).
    bool push(std::string_view event, const nlohmann::ordered_json& payload);
    // The script delivering the next batch of at most `max_events`, or none when the queue is
    // empty (no delivery is pending then).
    std::optional<std::string> take_script(std::size_t max_events = 256);

  private:
    std::mutex mutex_;              // guards queue_ and pending_
    std::deque<std::string> queue_; // each entry: `["name",payload]`
    bool pending_ = false;          // a delivery is scheduled or in flight
};

} // namespace shell
