#include "player/gateway.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "player/recorder.hpp"

namespace player {

namespace {

using Json = nlohmann::json;

constexpr auto kPrefixes = std::to_array<std::string_view>(
    {"raw", "sync", "async", "no-osd", "osd-bar", "osd-msg", "osd-auto", "repeatable",
     "osd-msg-bar", "nonrepeatable", "expand-properties"});

// What the page sends; everything else (keybind, define-section, overlay-add,
// screenshot-to-file, …) could run commands or write files behind the lists below.
constexpr auto kAllowedCommands = std::to_array<std::string_view>({"loadfile",
                                                                   "loadlist",
                                                                   "stop",
                                                                   "quit",
                                                                   "seek",
                                                                   "frame-step",
                                                                   "frame-back-step",
                                                                   "playlist-next",
                                                                   "playlist-prev",
                                                                   "playlist-play-index",
                                                                   "playlist-clear",
                                                                   "sub-add",
                                                                   "sub-remove",
                                                                   "sub-reload",
                                                                   "sub-step",
                                                                   "sub-seek",
                                                                   "af",
                                                                   "vf",
                                                                   "af-command",
                                                                   "screenshot",
                                                                   "set",
                                                                   "add",
                                                                   "cycle",
                                                                   "cycle-values",
                                                                   "multiply",
                                                                   "change-list"});

constexpr auto kDeniedCommands = std::to_array<std::string_view>(
    {"run", "subprocess", "dump-cache", "ab-loop-dump-cache", "load-script", "load-config-file",
     "load-input-conf", "script-message", "script-message-to", "script-binding"});

constexpr auto kPropertyCommands = std::to_array<std::string_view>(
    {"set", "add", "cycle", "multiply", "cycle-values", "change-list"});

constexpr auto kDeniedProperties = std::to_array<std::string_view>(
    {"script", "scripts", "script-opts", "load-scripts", "include", "input-conf",
     "input-ipc-server", "stream-record", "ytdl-format-raw", "ytdl-raw-options", "stream-dump",
     "log-file"});

// Paths under which libmpv reaches an option by another name.
constexpr auto kOptionPaths = std::to_array<std::string_view>({"options/", "file-local-options/"});

// The largest operand count of a command the page sends, where more would reach further:
// loadfile's third operand sets options for that file.
struct OperandLimit {
    std::string_view command;
    std::size_t max;
};
constexpr auto kOperandLimits = std::to_array<OperandLimit>({{"loadfile", 2}, {"loadlist", 2}});

struct CacheSizes {
    std::string_view max_bytes, max_back_bytes;
};
constexpr CacheSizes kNetworkCache{"512MiB", "128MiB"};
constexpr CacheSizes kLocalCache{"150MiB", "32MiB"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

std::string not_allowed(std::string_view name) {
    return fmt::format("command {} is not allowed", name);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

std::string_view base_property(std::string_view name) {
    for (auto path : kOptionPaths)
        if (name.starts_with(path)) {
            name.remove_prefix(path.size());
            break;
        }
    return name.substr(0, name.find('/'));
}

std::expected<void, std::string> check_operands(std::string_view name,
                                                std::span<const std::string> operands) {
    for (const auto& limit : kOperandLimits)
        if (limit.command == name && operands.size() > limit.max)
            return std::unexpected(not_allowed(name));
    if (!listed(kPropertyCommands, name) || operands.empty())
        return {};
    // cycle-values takes "!reverse" before its property.
    std::size_t at = name == "cycle-values" && operands.front() == "!reverse" ? 1 : 0;
    if (at >= operands.size())
        return {};
    return check_property_allowed(operands[at]);
}

} // namespace

StrippedCommand strip_command_prefixes(const Args& args) {
    auto it =
        std::ranges::find_if(args, [](const std::string& a) { return !listed(kPrefixes, a); });
    if (it == args.end())
        return {};
    return {std::string_view(*it), std::span(std::next(it), args.end())};
}

std::expected<void, std::string> check_command_allowed(const Args& args) {
    const auto [name, operands] = strip_command_prefixes(args);
    if (!name)
        return {};
    if (listed(kDeniedCommands, *name) || !listed(kAllowedCommands, *name))
        return std::unexpected(not_allowed(*name));
    return check_operands(*name, operands);
}

std::expected<void, std::string> check_property_allowed(std::string_view name) {
    const auto base = base_property(name);
    if (listed(kDeniedProperties, base) || base.starts_with("script-opts"))
        return std::unexpected(fmt::format("property {} is not allowed", name));
    return {};
}

void tune_cache_for_url(const mpv::MpvInstance& mpv, const Args& args) {
    const auto [name, operands] = strip_command_prefixes(args);
    if (name != "loadfile" || operands.empty())
        return;
    const auto target = ascii_lower(operands.front());
    const bool network = target.find("://") != std::string::npos && !target.starts_with("file://");
    const auto& sizes = network ? kNetworkCache : kLocalCache;
    (void)mpv::set_property(mpv, "demuxer-max-bytes", std::string(sizes.max_bytes));
    (void)mpv::set_property(mpv, "demuxer-max-back-bytes", std::string(sizes.max_back_bytes));
}

std::expected<void, std::string> command_async(const mpv::MpvInstance& mpv, std::uint64_t id,
                                               const Args& args) {
    return mpv::command_async(mpv, id, args);
}

Reply mpv_command(PlayerState& state, const Args& args) {
    if (auto ok = check_command_allowed(args); !ok)
        return std::unexpected(ok.error());
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    tune_cache_for_url(**mpv, args);
    stop_recording_on_switch(*mpv, args);
    if (auto ok = mpv::command(**mpv, args); !ok)
        return std::unexpected(ok.error());
    return nullptr;
}

Reply mpv_command_async(PlayerState& state, const Args& args) {
    if (auto ok = check_command_allowed(args); !ok)
        return std::unexpected(ok.error());
    const auto id = state.next_request_id();
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    tune_cache_for_url(**mpv, args);
    stop_recording_on_switch(*mpv, args);
    if (auto ok = player::command_async(**mpv, id, args); !ok)
        return std::unexpected(ok.error());
    return id;
}

Reply mpv_set(PlayerState& state, const std::string& name, const Json& value) {
    if (auto ok = check_property_allowed(name); !ok)
        return std::unexpected(ok.error());
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    if (auto ok = mpv::set_property(**mpv, name, value); !ok)
        return std::unexpected(ok.error());
    return nullptr;
}

Reply mpv_get(PlayerState& state, const std::string& name) {
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    auto value = mpv::get_property(**mpv, name);
    if (!value)
        return std::unexpected(value.error());
    return nlohmann::ordered_json(*value);
}

Reply mpv_observe(PlayerState& state, const Args& names) {
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    std::lock_guard lock(state.observed_mutex);
    for (const auto& name : names) {
        if (state.observed.contains(name))
            continue;
        if (auto ok = mpv::observe_property(**mpv, state.next_request_id(), name); !ok)
            return std::unexpected(ok.error());
        state.observed.insert(name);
    }
    return nullptr;
}

Reply mpv_status(PlayerState& state) {
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    return nullptr;
}

} // namespace player
