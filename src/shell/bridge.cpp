/*
 * Carries calls, answers and events between the page and the backend as JSON text. The injected
 * script posts an object with token, kind, name and arguments; the parser turns it into a
 * BridgeCall, and an envelope with an ok flag brings the answer back, which the script unpacks
 * into its promise. Events go the other way: a push stores a serialized entry, and batches of
 * entries leave as script text that calls the bridge's own delivery function. The queue's pending
 * flag ties both ends together, so a caller has to keep taking batches until none is returned.
 */
#include "shell/bridge.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "base/text.hpp"

namespace shell {
namespace {

// The replace handler writes U+FFFD for bytes that are not UTF-8; the default one would throw and
// lose the whole text.
template <class J> std::string dump(const J& value) {
    // ASCII only: the text is pasted into a script, where U+2028 and U+2029 must not appear raw.
    return value.dump(-1, ' ', true, J::error_handler_t::replace);
}

// Subframes and a second injection leave at the first test. Delivery walks a copy of an event's
// handlers, so one may unlisten while it runs, and a throwing handler is logged without stopping
// the rest.
constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (window.top !== window || window.__QUEN__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  const token = "@TOKEN@";
  const unpack = (text) => {
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  // A large answer comes as the reply's error message; a refusal of the shell is plain text.
  const large = (error) => error instanceof Error && error.message.startsWith('{"ok":true,');
  const post = (kind, name, args) =>
    handler.postMessage(JSON.stringify({ t: token, k: kind, n: String(name),
                                         a: args === undefined ? {} : args }))
      .then(unpack, (error) => {
        if (large(error)) return unpack(error.message);
        throw error;
      });
  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handlerFn) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handlerFn);
    return Promise.resolve(() => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    });
  };
  const deliver = (batch) => {
    for (const [event, payload] of batch) {
      const forEvent = listeners.get(event);
      if (!forEvent) continue;
      for (const fn of [...forEvent.values()]) {
        try { fn({ event, payload }); } catch (error) { console.error(error); }
      }
    }
  };
  const op = (name) => (args) => post("op", name, args);
  const group = (prefix, names) =>
    Object.freeze(Object.fromEntries(names.map((n) => [n, op(prefix + "." + n)])));
  const bridge = {
    paths: "posix",
    invoke: (cmd, args) => post("cmd", cmd, args),
    listen,
    op: (name, args) => post("op", name, args),
    window: group("window", [
      "show", "hide", "close", "minimize", "unminimize", "maximize", "unmaximize",
      "toggle_maximize", "internal_toggle_maximize", "center", "set_focus", "set_fullscreen",
      "set_always_on_top", "set_min_size", "set_size", "set_position", "set_title",
      "start_dragging", "is_visible", "is_minimized", "is_maximized", "is_fullscreen",
      "is_always_on_top", "is_focused", "inner_size", "outer_size", "inner_position",
      "outer_position", "scale_factor", "current_monitor", "primary_monitor", "title"]),
    dialog: group("dialog", ["open", "save", "message"]),
    opener: group("opener", ["open_url"]),
    app: group("app", ["name", "version", "identifier"]),
  };
  Object.defineProperty(bridge, "_deliver", { value: deliver });
  Object.defineProperty(window, "__QUEN__", { value: Object.freeze(bridge) });
})();
)JS";

// The end of the ASCII run from `at`, eight bytes at a time.
std::size_t ascii_run_end(std::string_view text, std::size_t at) {
    // The top bit of each byte: a nonzero AND means at least one of the eight is not ASCII,
    // whatever the byte order.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    for (std::uint64_t word = 0; at + sizeof word <= text.size(); at += sizeof word) {
        // Copied rather than read through a cast pointer, as `at` need not be aligned for a 64-bit
        // load.
        std::memcpy(&word, text.data() + at, sizeof word);
        if (word & kHigh)
            break;
    }
    // Finds the exact byte inside the word that stopped the loop, and covers a tail shorter than
    // eight bytes.
    while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80)
        ++at;
    return at;
}

// The search resumes behind the inserted text, so a replacement containing `from` is not expanded
// again. `from` must not be empty: it would match everywhere.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string make_bridge_token() {
    std::random_device device;
    std::string token;
    // Zero padding keeps each draw at eight digits or more, and hex digits need no escaping inside
    // the script's quoted string.
    for (int i = 0; i < 4; ++i)
        token += fmt::format("{:08x}", device());
    return token;
}

std::string bridge_script(std::string_view token) {
    std::string script(kScript);
    replace_all(script, "@HANDLER@", kBridgeHandler);
    replace_all(script, "@TOKEN@", token);
    return script;
}

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text,
                                                            std::string_view token) {
    // With exceptions off, a parse error gives a discarded value, which is no object and fails the
    // next test.
    auto message = Json::parse(text, nullptr, false);
    if (!message.is_object())
        return std::unexpected("malformed bridge message");
    const auto t = message.find("t");
    // The type is tested first because get_ref throws on a value that is not a string.
    if (t == message.end() || !t->is_string() || t->get_ref<const std::string&>() != token)
        return std::unexpected("bridge message from outside the app's page");
    const auto k = message.find("k");
    const auto n = message.find("n");
    if (k == message.end() || !k->is_string() || n == message.end() || !n->is_string())
        return std::unexpected("malformed bridge message");
    BridgeCall call;
    const auto& kind = k->get_ref<const std::string&>();
    if (kind == "cmd")
        call.kind = BridgeCall::Kind::Command;
    else if (kind == "op")
        call.kind = BridgeCall::Kind::Operation;
    else
        return std::unexpected("malformed bridge message");
    call.name = n->get<std::string>();
    // A message without arguments keeps the default empty object.
    if (const auto a = message.find("a"); a != message.end())
        call.args = std::move(*a); // moved: a deep value is never copied here
    return call;
}

std::string reply_envelope(bool ok, std::string_view json_or_error) {
    // The value is pasted in unparsed, so it must already be valid JSON; an error is plain text
    // and gets quoted and escaped below.
    if (ok)
        return fmt::format(R"({{"ok":true,"value":{}}})", json_or_error);
    return fmt::format(R"({{"ok":false,"error":{}}})", dump(Json(std::string(json_or_error))));
}

std::string ascii_reply_envelope(std::string_view json) {
    // The page recognizes a large answer by this exact start, so spacing and key order must stay
    // in step with the test in the script.
    constexpr std::string_view kHead = R"({"ok":true,"value":)";
    std::string out;
    out.reserve(kHead.size() + json.size() + json.size() / 4 + 1);
    out += kHead;
    // Writes the low 16 bits as four hex digits; larger code points must be split before they come
    // here.
    auto escape = [&out](char32_t unit) {
        constexpr std::string_view kHex = "0123456789abcdef";
        const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                              kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
        out.append(text, sizeof text);
    };
    std::size_t i = 0;
    while (i < json.size()) {
        std::size_t run = ascii_run_end(json, i);
        out.append(json.substr(i, run - i));
        if (run == json.size())
            break;
        auto [c, len] = text::decode_utf8_at(json, run);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = 0xFFFD;
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D, its low ten bits
            // 0x200 give DE00.
            escape(0xD800 + ((c - 0x10000) >> 10));
            escape(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            escape(c);
        }
        // The loop advances only if len is at least 1, also for bytes that do not decode.
        i = run + len;
    }
    out += '}';
    return out;
}

bool EventQueue::push(std::string_view event, const nlohmann::ordered_json& payload) {
    // Serialized before locking, so a large payload does not hold up other threads.
    auto entry = fmt::format("[{},{}]", dump(Json(std::string(event))), dump(payload));
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(entry));
    // True only for the push that raises the flag; later ones rely on the delivery already under
    // way.
    return !std::exchange(pending_, true);
}

std::optional<std::string> EventQueue::take_script(std::size_t max_events) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        // Cleared under the lock that found the queue empty: a concurrent push is either taken by
        // this delivery or told to schedule a new one.
        pending_ = false;
        return std::nullopt;
    }
    std::string script = "window.__QUEN__&&window.__QUEN__._deliver([";
    // The flag stays set even when this empties the queue, so one more call must follow. With
    // max_events 0 nothing would be removed and a draining caller would never finish.
    for (std::size_t i = 0; i < max_events && !queue_.empty(); ++i) {
        if (i)
            script += ',';
        script += queue_.front();
        queue_.pop_front();
    }
    script += "]);";
    return script;
}

} // namespace shell
