/*
 * Runs a libmpv player through the loaded entry-point table and converts between its C data and
 * the program's strings, JSON and events. mpv_create_player creates the handle, applies the
 * options and initializes it, in that order; the other calls then work on the resulting instance.
 * Commands and property writes go in as checked C strings and typed values, while property reads
 * and change events come back through property_to_json. wait_event fetches one event and
 * decode_event copies it into the program's own types, because libmpv reuses that memory at the
 * next wait.
 */
#include "mpv/instance.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uri.hpp"

namespace mpv {

namespace {

constexpr std::string_view kLog = "mpv";

// The option warning shows names and values with ASCII escapes, as Rust's escape_default does.
std::string escaped(std::string_view s) {
    std::string out = "\"";
    // The bytes are taken as unsigned, so those from 0x80 up print as two hex digits each: the
    // UTF-8 bytes C3 A9 become \xc3\xa9.
    for (unsigned char c : s) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\'':
            out += "\\'";
            break;
        default:
            if (c >= 0x20 && c < 0x7F)
                out += static_cast<char>(c);
            else
                out += fmt::format("\\x{:02x}", c);
        }
    }
    return out + "\"";
}

std::string trim_end(std::string s) {
    // libmpv ends log lines with a line feed; any trailing Unicode white space goes.
    static constexpr std::u32string_view kSpace =
        U"\t\n\v\f\r \u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
        U"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
    // End of the last character that is not white space. Decoding runs forward because some of
    // these spaces take several bytes; "ab \n" leaves keep at 2, and a text of spaces only leaves
    // 0.
    std::size_t keep = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const char32_t c = next_char(s, pos);
        if (kSpace.find(c) == std::u32string_view::npos)
            keep = pos;
    }
    s.resize(keep);
    return s;
}

std::optional<std::string> error_of(const MpvApi& api, int code) {
    if (code >= 0)
        return std::nullopt;
    return from_c(api.error_string(code));
}

} // namespace

void HandleDestroyer::operator()(mpv_handle* handle) const {
    if (handle != nullptr && api != nullptr)
        api->terminate_destroy(handle);
}

std::expected<CommandArgv, std::string> CommandArgv::build(const std::vector<std::string>& args) {
    CommandArgv argv;
    argv.texts_.reserve(args.size());
    for (const auto& arg : args) {
        auto c = to_cstring(arg);
        if (!c)
            return std::unexpected(c.error());
        argv.texts_.push_back(std::move(*c));
    }
    // Pointers are taken only once all texts are stored, since a short string keeps its characters
    // inside the object and would move with it. texts_ must not change afterwards.
    for (const auto& t : argv.texts_)
        argv.pointers_.push_back(t.c_str());
    // libmpv finds the end of the argument list by this null pointer, as no count is passed.
    argv.pointers_.push_back(nullptr);
    return argv;
}

std::expected<InstanceRef, std::string> mpv_create_player(ApiRef api, const Options& options) {
    mpv_handle* raw = api->create();
    if (raw == nullptr)
        return std::unexpected(std::string("mpv_create failed"));
    // From here the instance owns the handle, so it is released on every later return.
    auto instance = std::make_shared<MpvInstance>(api, raw);
    for (const auto& [name, value] : options) {
        auto n = to_cstring(name);
        auto v = to_cstring(value);
        // Options are set before initialize because some take effect only then. One that holds a
        // NUL or is refused by libmpv is logged and skipped; the player still starts.
        const int status = n && v ? api->set_option_string(raw, n->c_str(), v->c_str())
                                  : MPV_ERROR_INVALID_PARAMETER;
        if (status < 0)
            qlog::warn(kLog, "mpv option {}={} rejected: {}", escaped(name), escaped(value),
                       from_c(api->error_string(status)));
    }
    if (auto ok = error_text(*api, api->initialize(raw), "initialize"); !ok)
        return std::unexpected(ok.error()); // the instance's release destroys the handle
    return instance;
}

Status command(const MpvInstance& mpv, const std::vector<std::string>& args) {
    auto argv = CommandArgv::build(args);
    if (!argv)
        return std::unexpected(argv.error());
    // Blocks until libmpv has run the command. An empty list is passed on as a lone terminator,
    // and libmpv's status decides the result.
    const int status = mpv.api().command(mpv.handle(), argv->data());
    return error_text(mpv.api(), status,
                      fmt::format("command {}", args.empty() ? std::string() : args.front()));
}

void NodeFree::operator()(mpv_node* node) const {
    // Two allocators are involved: libmpv owns what the node points to, while the mpv_node itself
    // came from new in command_ret.
    if (node != nullptr && api != nullptr)
        api->free_node_contents(node);
    delete node;
}

std::expected<NodeRef, std::string> command_ret(const MpvInstance& mpv,
                                                const std::vector<std::string>& args) {
    const auto context = fmt::format("command {}", args.empty() ? std::string() : args.front());
    // This entry point may be missing from the loaded library, so the null test has to come before
    // the call.
    if (mpv.api().command_ret == nullptr)
        return std::unexpected(context + ": unsupported by this libmpv");
    auto argv = CommandArgv::build(args);
    if (!argv)
        return std::unexpected(argv.error());
    // Held by a plain unique_ptr until the command succeeds: after a failure libmpv has set no
    // contents to free, and only the struct is deleted.
    auto node = std::make_unique<mpv_node>();
    node->format = MPV_FORMAT_NONE;
    const int status = mpv.api().command_ret(mpv.handle(), argv->data(), node.get());
    if (auto ok = error_text(mpv.api(), status, context); !ok)
        return std::unexpected(ok.error());
    // The deleter keeps a bare pointer to the entry-point table, so the node must be released
    // while that table is still alive.
    return NodeRef(node.release(), NodeFree{&mpv.api()});
}

Status command_async(const MpvInstance& mpv, std::uint64_t id,
                     const std::vector<std::string>& args) {
    auto argv = CommandArgv::build(args);
    if (!argv)
        return std::unexpected(argv.error());
    // Success means only that the request was accepted. The outcome arrives later as a
    // CommandReply event carrying the same id.
    return error_text(mpv.api(), mpv.api().command_async(mpv.handle(), id, argv->data()),
                      "command_async");
}

Status set_property(const MpvInstance& mpv, std::string_view name, const Json& value) {
    auto n = to_cstring(name);
    if (!n)
        return std::unexpected(n.error());
    const auto& api = mpv.api();
    const auto context = fmt::format("set {}", name);
    // data must point to the C type that the format names; libmpv has no other way to know its
    // size.
    auto set = [&](mpv_format format, void* data) {
        return error_text(api, api.set_property(mpv.handle(), n->c_str(), format, data), context);
    };
    auto set_string = [&](const std::string& text) -> Status {
        auto c = to_cstring(text);
        if (!c)
            return std::unexpected(c.error());
        const char* p = c->c_str();
        // MPV_FORMAT_STRING expects a pointer to the char pointer, hence the address of p. The
        // copy in c stays alive through the call.
        return set(MPV_FORMAT_STRING, &p);
    };
    switch (value.type()) {
    case Json::value_t::null:
        return set_string("");
    case Json::value_t::boolean: {
        // libmpv reads a flag as an int, so passing the address of a bool would make it read
        // beyond that one byte.
        int flag = value.get<bool>() ? 1 : 0;
        return set(MPV_FORMAT_FLAG, &flag);
    }
    case Json::value_t::number_integer: {
        std::int64_t v = value.get<std::int64_t>();
        return set(MPV_FORMAT_INT64, &v);
    }
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        // libmpv has no unsigned format. 5 fits and goes as INT64; 9223372036854775808 is one
        // above the signed maximum and goes as a double, where large values may lose their low
        // digits.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            std::int64_t v = static_cast<std::int64_t>(u);
            return set(MPV_FORMAT_INT64, &v);
        }
        double d = static_cast<double>(u);
        return set(MPV_FORMAT_DOUBLE, &d);
    }
    case Json::value_t::number_float: {
        double d = value.get<double>();
        return set(MPV_FORMAT_DOUBLE, &d);
    }
    case Json::value_t::string:
        return set_string(value.get<std::string>());
    default:
        // Arrays and objects are sent as compact JSON text. The replace handler substitutes
        // invalid UTF-8, where the default one would throw.
        return set_string(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

std::expected<Json, std::string> get_property(const MpvInstance& mpv, std::string_view name) {
    auto n = to_cstring(name);
    if (!n)
        return std::unexpected(n.error());
    const auto& api = mpv.api();
    mpv_node node{};
    node.format = MPV_FORMAT_NONE;
    const int status = api.get_property(mpv.handle(), n->c_str(), MPV_FORMAT_NODE, &node);
    if (auto ok = error_text(api, status, fmt::format("get {}", name)); !ok)
        return std::unexpected(ok.error());
    // The conversion copies everything out of the node, so its contents can be freed straight
    // after. When the read failed above, there is nothing to free.
    Json value = property_to_json(name, node);
    api.free_node_contents(&node);
    return value;
}

Status observe_property(const MpvInstance& mpv, std::uint64_t id, std::string_view name) {
    auto n = to_cstring(name);
    if (!n)
        return std::unexpected(n.error());
    // Asking for the node format matches decode_event, which turns a change in any other format
    // into null. The id returns in each PropertyChange.
    return error_text(mpv.api(),
                      mpv.api().observe_property(mpv.handle(), id, n->c_str(), MPV_FORMAT_NODE),
                      fmt::format("observe {}", name));
}

namespace {

// The properties whose text is a file's path.
constexpr std::array<std::string_view, 2> kPathProperties{"path", "stream-open-filename"};

Json path_value(const mpv_node& node) {
    // Any other format, such as the one for no value, takes the general conversion and has no path
    // to read.
    if (node.format == MPV_FORMAT_STRING && node.u.string != nullptr)
        return uri::path_text(node.u.string);
    return node_to_json(node);
}

// The playlist with each entry's "filename" read as a path.
Json playlist_json(const mpv_node& node) {
    Json list = node_to_json(node);
    if (node.format != MPV_FORMAT_NODE_ARRAY || node.u.list == nullptr)
        return list;
    // node_to_json appends exactly one element per value, so index i means the same entry in the
    // node and in list. Entries that are not maps are skipped, because their JSON is no object to
    // assign a member to.
    for (int i = 0; i < node.u.list->num; ++i) {
        const mpv_node& entry = node.u.list->values[i];
        if (entry.format != MPV_FORMAT_NODE_MAP || entry.u.list == nullptr ||
            entry.u.list->keys == nullptr)
            continue;
        for (int k = 0; k < entry.u.list->num; ++k)
            if (entry.u.list->keys[k] != nullptr &&
                std::string_view(entry.u.list->keys[k]) == "filename")
                list[static_cast<std::size_t>(i)]["filename"] = path_value(entry.u.list->values[k]);
    }
    return list;
}

} // namespace

// Both get_property and decode_event come through here, so a property has the same JSON form
// whether it was read or observed.
Json property_to_json(std::string_view name, const mpv_node& node) {
    if (std::ranges::find(kPathProperties, name) != kPathProperties.end())
        return path_value(node);
    if (name == "playlist")
        return playlist_json(node);
    return node_to_json(node);
}

// Recurses through arrays and maps and copies each value, so the result does not depend on
// libmpv's memory. Formats without a case here become null.
Json node_to_json(const mpv_node& node) {
    switch (node.format) {
    case MPV_FORMAT_STRING:
        return from_c(node.u.string);
    case MPV_FORMAT_FLAG:
        return node.u.flag != 0;
    case MPV_FORMAT_INT64:
        return node.u.int64;
    case MPV_FORMAT_DOUBLE:
        // JSON has no notation for infinity or NaN, so these become null.
        return std::isfinite(node.u.double_) ? Json(node.u.double_) : Json(nullptr);
    case MPV_FORMAT_NODE_ARRAY: {
        Json array = Json::array();
        if (node.u.list != nullptr)
            for (int i = 0; i < node.u.list->num; ++i)
                array.push_back(node_to_json(node.u.list->values[i]));
        return array;
    }
    case MPV_FORMAT_NODE_MAP: {
        Json object = Json::object();
        if (node.u.list != nullptr)
            for (int i = 0; i < node.u.list->num; ++i) {
                // A missing key reads as the empty string. Equal keys share one member, and the
                // last value wins.
                const char* key = node.u.list->keys != nullptr ? node.u.list->keys[i] : nullptr;
                object[from_c(key)] = node_to_json(node.u.list->values[i]);
            }
        return object;
    }
    default:
        return nullptr;
    }
}

std::string end_file_reason(int code) {
    // Indexed by libmpv's reason code: 0 is "eof", 4 is "error". Code 1 has no public name, so
    // "unknown" fills its place and keeps the later ones aligned.
    static constexpr std::array<std::string_view, 6> kReasons{"eof",  "unknown", "stop",
                                                              "quit", "error",   "redirect"};
    if (code < 0 || code >= static_cast<int>(kReasons.size()))
        return "unknown";
    return std::string(kReasons[static_cast<std::size_t>(code)]);
}

// Gives nothing for event kinds without a case, among them the empty event that libmpv returns on
// a timeout. Null event data is replaced by default values instead of being read.
std::optional<MpvEvent> decode_event(const MpvApi& api, const mpv_event& ev) {
    using namespace event;
    switch (ev.event_id) {
    case MPV_EVENT_SHUTDOWN:
        return Shutdown{};
    case MPV_EVENT_LOG_MESSAGE: {
        const auto* m = static_cast<const mpv_event_log_message*>(ev.data);
        if (m == nullptr)
            return Log{};
        return Log{from_c(m->prefix), from_c(m->level), trim_end(from_c(m->text))};
    }
    case MPV_EVENT_COMMAND_REPLY:
        return CommandReply{error_of(api, ev.error), ev.reply_userdata};
    case MPV_EVENT_START_FILE: {
        const auto* e = static_cast<const mpv_event_start_file*>(ev.data);
        return StartFile{e == nullptr ? 0 : e->playlist_entry_id};
    }
    case MPV_EVENT_END_FILE: {
        const auto* e = static_cast<const mpv_event_end_file*>(ev.data);
        if (e == nullptr)
            return EndFile{"unknown", std::nullopt};
        // Read as an integer: libmpv may send codes beyond the header's enumeration.
        int code = 0;
        // The copy below is valid only while the enumeration is as wide as int; a different width
        // stops the build here.
        static_assert(sizeof code == sizeof e->reason);
        std::memcpy(&code, &e->reason, sizeof code);
        return EndFile{end_file_reason(code), error_of(api, e->error), e->playlist_entry_id,
                       e->playlist_insert_id, e->playlist_insert_num_entries};
    }
    case MPV_EVENT_FILE_LOADED:
        return FileLoaded{};
    case MPV_EVENT_VIDEO_RECONFIG:
        return VideoReconfig{};
    case MPV_EVENT_AUDIO_RECONFIG:
        return AudioReconfig{};
    case MPV_EVENT_SEEK:
        return Seek{};
    case MPV_EVENT_PLAYBACK_RESTART:
        return PlaybackRestart{};
    case MPV_EVENT_PROPERTY_CHANGE: {
        const auto* p = static_cast<const mpv_event_property*>(ev.data);
        if (p == nullptr)
            return PropertyChange{"", nullptr, ev.reply_userdata};
        std::string name = from_c(p->name);
        // A property that is currently unavailable arrives without node data and is reported as
        // null, so receivers must expect null for any name.
        Json value = p->format == MPV_FORMAT_NODE && p->data != nullptr
                         ? property_to_json(name, *static_cast<const mpv_node*>(p->data))
                         : Json(nullptr);
        return PropertyChange{std::move(name), std::move(value), ev.reply_userdata};
    }
    default:
        return std::nullopt;
    }
}

std::optional<MpvEvent> wait_event(const MpvInstance& mpv, double timeout) {
    // The timeout is in seconds: 0 returns at once and a negative value waits without limit. An
    // empty result may be a timeout or an ignored event kind, so it does not prove that the queue
    // is drained.
    const mpv_event* ev = mpv.api().wait_event(mpv.handle(), timeout);
    if (ev == nullptr)
        return std::nullopt;
    return decode_event(mpv.api(), *ev);
}

} // namespace mpv
