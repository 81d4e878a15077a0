/*
 * Carries the page's commands, property reads and writes and observations to libmpv and turns the
 * results into JSON replies. Commands and property writes are checked against the allow rules
 * before anything else happens. Filter commands, property writes and observations may then be held
 * until the engine starts, in which case the page gets a null answer at once and a later failure
 * goes only to the log. A loadfile first goes through prepare_load, which may replace its target
 * with a flattened list, and then has the cache limits set before the command is sent. PlayerState
 * holds what calls share: the held steps, the request ids and the set of observed names.
 */
#include "player/gateway.hpp"

#include <algorithm>
#include <array>

#include "base/heap.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "player/allow.hpp"
#include "player/lists.hpp"
#include "player/recorder.hpp"
#include "store/store.hpp"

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
    // This test needs the engine's own device list, so it sits here and not in check_set_allowed.
    // A held write therefore passes it only when the engine has started.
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
    // Held across the whole loop so that two calls cannot both find a name missing and observe it
    // twice.
    std::lock_guard lock(state.observed_mutex);
    for (const auto& name : names) {
        if (state.observed.contains(name))
            continue;
        if (auto ok = mpv::observe_property(mpv, state.next_request_id(), name); !ok)
            return ok;
        // Recorded only after libmpv accepted it. If the third of four names fails, the first two
        // stay observed, and a repeated call skips them and tries the third again.
        state.observed.insert(name);
    }
    return {};
}

// A removed subtitle track can have held hundreds of megabytes that malloc would keep.
void give_back_after_removal(const Args& args) {
    if (!args.empty() && args.front() == "sub-remove")
        heap::give_back_soon();
}

} // namespace

// The result points into `args`, which must outlive it. {"no-osd", "seek", "10"} gives the name
// "seek" and the operands {"10"}. A prefix word after the name is an ordinary operand.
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

std::expected<PreparedLoad, std::string> prepare_load(const Args& args,
                                                      const std::filesystem::path& lists_dir) {
    const auto [name, operands] = strip_command_prefixes(args);
    if (name != "loadfile" || operands.empty())
        return PreparedLoad{args};
    // There are three outcomes: nothing, when the target is not for expansion and the command
    // stays as sent; an error, which stops the load; or the flattened entries.
    auto flat = lists::expand(operands.front());
    if (!flat)
        return PreparedLoad{args};
    if (!*flat)
        return std::unexpected(flat->error());
    const auto file = lists::write_flat(
        lists_dir.empty() ? store::data_dir(store::process_inputs()) / "cache" / "lists"
                          : lists_dir,
        **flat);
    // Handing the engine the original list instead would let it open entries the page's loads
    // may not.
    if (!file)
        return std::unexpected(i18n::localize(i18n::msg::player::list_unwritten));
    PreparedLoad prepared{args, (*flat)->cut};
    // The operands are a view into `args`, so the pointer difference is the target's index, and it
    // fits the copy as well. In {"no-osd", "loadfile", "a.m3u"} it is 2, so prefixes and later
    // options keep their places.
    prepared.args[static_cast<std::size_t>(operands.data() - args.data())] = file->string();
    return prepared;
}

std::expected<void, std::string> check_command_allowed(const Args& args) {
    const auto [name, operands] = strip_command_prefixes(args);
    // What remains after taking away the operands and the name is the run of prefixes: for
    // {"no-osd", "seek", "10"} that is 3 - 1 - 1 = 1. Without a name all arguments are prefixes.
    const auto prefixes = std::span(args).first(args.size() - operands.size() - (name ? 1 : 0));
    if (std::ranges::find(prefixes, kExpandPrefix) != prefixes.end())
        return std::unexpected(not_allowed("command", kExpandPrefix));
    // An empty list or one of prefixes alone names no command, so there is no rule to apply.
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

// The limits are engine properties and stay in force after the load, so both are set for local
// targets too; otherwise a file opened after a stream would keep the larger ones. Failures are
// ignored, since a load can go on with the earlier limits.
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

Reply mpv_command(PlayerState& state, const Args& sent, const std::filesystem::path& lists_dir) {
    if (auto ok = check_command_allowed(sent); !ok)
        return std::unexpected(ok.error());
    if (is_filter_command(sent) &&
        state.hold_until_start([args = sent](const mpv::MpvInstance& mpv) {
            warn_held("command", mpv::command(mpv, args));
        }))
        return nullptr;
    // Done before the engine is asked for, so an unreadable list fails without any change to the
    // cache or a recording.
    auto prepared = prepare_load(sent, lists_dir);
    if (!prepared)
        return std::unexpected(prepared.error());
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    const auto& args = prepared->args;
    tune_cache_for_url(**mpv, args);
    stop_recording_on_switch(*mpv, args);
    // What the command answers, such as the entry id of a "loadfile", by which the page tells
    // its own load's events from those of a load it replaced.
    if ((*mpv)->api().command_ret != nullptr) {
        auto node = mpv::command_ret(**mpv, args);
        if (!node)
            return std::unexpected(node.error());
        give_back_after_removal(args);
        nlohmann::ordered_json answer = mpv::node_to_json(**node);
        // Only an object can take the extra key; any other answer is passed on as it came.
        if (prepared->list_cut && answer.is_object())
            answer["list_cut"] = true;
        return answer;
    }
    // A libmpv without command_ret reports only success or failure, so the answer here is null.
    if (auto ok = mpv::command(**mpv, args); !ok)
        return std::unexpected(ok.error());
    give_back_after_removal(args);
    return nullptr;
}

Reply mpv_command_async(PlayerState& state, const Args& sent,
                        const std::filesystem::path& lists_dir) {
    if (auto ok = check_command_allowed(sent); !ok)
        return std::unexpected(ok.error());
    auto prepared = prepare_load(sent, lists_dir);
    if (!prepared)
        return std::unexpected(prepared.error());
    // The same id goes to libmpv with the command and back to the page, which can match the later
    // reply to this call. The answer means only that the command was queued, not that it
    // succeeded.
    const auto id = state.next_request_id();
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    const auto& args = prepared->args;
    tune_cache_for_url(**mpv, args);
    stop_recording_on_switch(*mpv, args);
    if (auto ok = player::command_async(**mpv, id, args); !ok)
        return std::unexpected(ok.error());
    return id;
}

Reply mpv_set(PlayerState& state, const std::string& name, const Json& value) {
    // Runs before the write can be held, so a name or value that is not allowed is still refused
    // straight away and not merely logged later.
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

// Answers null when the engine can be had and otherwise the reason it cannot; no property is read.
Reply mpv_status(PlayerState& state) {
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    return nullptr;
}

} // namespace player
