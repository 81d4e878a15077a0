#include "player/gateway.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/text.hpp"
#include "player/allow.hpp"
#include "player/lists.hpp"
#include "player/recorder.hpp"

namespace player {

namespace {

using Json = nlohmann::json;

constexpr auto kPrefixes = std::to_array<std::string_view>(
    {"raw", "sync", "async", "no-osd", "osd-bar", "osd-msg", "osd-auto", "repeatable",
     "osd-msg-bar", "nonrepeatable", "expand-properties"});

// Expands "${…}" in the operands, so any text could become a property name or path.
constexpr std::string_view kExpandPrefix = "expand-properties";

struct CacheSizes {
    std::string_view max_bytes, max_back_bytes;
};
constexpr CacheSizes kNetworkCache{"512MiB", "128MiB"};
constexpr CacheSizes kLocalCache{"150MiB", "32MiB"};

bool listed(std::span<const std::string_view> list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

// A device must be one the engine itself lists: a name of the form "alsa/…" can carry an
// ALSA plugin definition that writes a file or starts a program.
mpv::Status set_checked(const mpv::MpvInstance& mpv, const std::string& name, const Json& value) {
    if (name == "audio-device") {
        auto list = mpv::get_property(mpv, "audio-device-list");
        if (!list || !device_listed(*list, value.get<std::string>()))
            return std::unexpected(not_allowed("property", name));
    }
    return mpv::set_property(mpv, name, value);
}

// A kept step's failure: the page had its answer long ago, so only the log can tell.
void warn_held(std::string_view what, const mpv::Status& status) {
    if (!status)
        qlog::warn(kLog, "{} before the engine started: {}", what, status.error());
}

mpv::Status observe(PlayerState& state, const mpv::MpvInstance& mpv, const Args& names) {
    std::lock_guard lock(state.observed_mutex);
    for (const auto& name : names) {
        if (state.observed.contains(name))
            continue;
        if (auto ok = mpv::observe_property(mpv, state.next_request_id(), name); !ok)
            return ok;
        state.observed.insert(name);
    }
    return {};
}

} // namespace

StrippedCommand strip_command_prefixes(const Args& args) {
    auto it =
        std::ranges::find_if(args, [](const std::string& a) { return !listed(kPrefixes, a); });
    if (it == args.end())
        return {};
    return {std::string_view(*it), std::span(std::next(it), args.end())};
}

namespace {

// The audio and video filter commands: settings of the engine that need no answer from it.
bool is_filter_command(const Args& args) {
    const auto name = strip_command_prefixes(args).name;
    return name == "af" || name == "vf";
}

} // namespace

std::expected<std::vector<Args>, std::string> expand_loads(const Args& args) {
    const auto [name, operands] = strip_command_prefixes(args);
    auto entries =
        name == "loadfile" && !operands.empty() ? expanded_entries(operands.front()) : std::nullopt;
    if (!entries)
        return std::vector<Args>{args};
    if (!*entries)
        return std::unexpected(entries->error());
    const Args prefixes(args.begin(),
                        args.end() - static_cast<std::ptrdiff_t>(operands.size()) - 1);
    std::vector<Args> loads;
    for (const auto& entry : **entries) {
        Args load = prefixes;
        load.insert(load.end(), {"loadfile", entry});
        if (!loads.empty())
            load.push_back("append");
        else if (operands.size() > 1)
            load.push_back(operands[1]);
        if (operands.size() > 2)
            load.push_back(operands[2]);
        loads.push_back(std::move(load));
    }
    return loads;
}

std::expected<void, std::string> check_command_allowed(const Args& args) {
    const auto [name, operands] = strip_command_prefixes(args);
    const auto prefixes = std::span(args).first(args.size() - operands.size() - (name ? 1 : 0));
    if (std::ranges::find(prefixes, kExpandPrefix) != prefixes.end())
        return std::unexpected(not_allowed("command", kExpandPrefix));
    if (!name)
        return {};
    const auto* rule = find_command_rule(*name);
    if (rule == nullptr)
        return std::unexpected(not_allowed("command", *name));
    return check_operands(*rule, operands);
}

std::expected<void, std::string> check_property_allowed(std::string_view name) {
    if (find_property(name) == nullptr)
        return std::unexpected(not_allowed("property", name));
    return {};
}

std::expected<void, std::string> check_set_allowed(std::string_view name, const Json& value) {
    const auto* rule = find_property(name);
    if (rule == nullptr)
        return std::unexpected(not_allowed("property", name));
    return check_value(*rule, value);
}

void tune_cache_for_url(const mpv::MpvInstance& mpv, const Args& args) {
    const auto [name, operands] = strip_command_prefixes(args);
    if (name != "loadfile" || operands.empty())
        return;
    const auto target = text::ascii_lower(operands.front());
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
    if (is_filter_command(args) && state.hold_until_start([args](const mpv::MpvInstance& mpv) {
            warn_held("command", mpv::command(mpv, args));
        }))
        return nullptr;
    auto loads = expand_loads(args);
    if (!loads)
        return std::unexpected(loads.error());
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    const Args& first = loads->front();
    tune_cache_for_url(**mpv, first);
    stop_recording_on_switch(*mpv, first);
    // What the command answers, such as the entry id of a "loadfile", by which the page tells
    // its own load's events from those of a load it replaced.
    Reply answer = nullptr;
    if ((*mpv)->api().command_ret != nullptr) {
        auto node = mpv::command_ret(**mpv, first);
        if (!node)
            return std::unexpected(node.error());
        answer = nlohmann::ordered_json(mpv::node_to_json(**node));
    } else if (auto ok = mpv::command(**mpv, first); !ok) {
        return std::unexpected(ok.error());
    }
    for (const auto& load : std::span(*loads).subspan(1))
        if (auto ok = mpv::command(**mpv, load); !ok)
            qlog::warn(kLog, "a folder's further file: {}", ok.error());
    return answer;
}

Reply mpv_command_async(PlayerState& state, const Args& args) {
    if (auto ok = check_command_allowed(args); !ok)
        return std::unexpected(ok.error());
    auto loads = expand_loads(args);
    if (!loads)
        return std::unexpected(loads.error());
    const auto id = state.next_request_id();
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    const Args& first = loads->front();
    tune_cache_for_url(**mpv, first);
    stop_recording_on_switch(*mpv, first);
    if (auto ok = player::command_async(**mpv, id, first); !ok)
        return std::unexpected(ok.error());
    // Queued after the first, so the engine appends them behind it.
    for (const auto& load : std::span(*loads).subspan(1))
        if (auto ok = player::command_async(**mpv, state.next_request_id(), load); !ok)
            qlog::warn(kLog, "a folder's further file: {}", ok.error());
    return id;
}

Reply mpv_set(PlayerState& state, const std::string& name, const Json& value) {
    if (auto ok = check_set_allowed(name, value); !ok)
        return std::unexpected(ok.error());
    if (state.hold_until_start([name, value](const mpv::MpvInstance& mpv) {
            warn_held(name, set_checked(mpv, name, value));
        }))
        return nullptr;
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    if (auto ok = set_checked(**mpv, name, value); !ok)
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
    // The engine sends each observed property's value once it exists.
    if (state.hold_until_start([&state, names](const mpv::MpvInstance& mpv) {
            warn_held("observe", observe(state, mpv, names));
        }))
        return nullptr;
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    if (auto ok = observe(state, **mpv, names); !ok)
        return std::unexpected(ok.error());
    return nullptr;
}

Reply mpv_status(PlayerState& state) {
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    return nullptr;
}

} // namespace player
