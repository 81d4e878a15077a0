#include "player/gateway.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "player/filters.hpp"
#include "player/recorder.hpp"

namespace player {

namespace {

using Json = nlohmann::json;

constexpr auto kPrefixes = std::to_array<std::string_view>(
    {"raw", "sync", "async", "no-osd", "osd-bar", "osd-msg", "osd-auto", "repeatable",
     "osd-msg-bar", "nonrepeatable", "expand-properties"});

// Expands "${…}" in the operands, so any text could become a property name or path.
constexpr std::string_view kExpandPrefix = "expand-properties";

// What the page sends; everything else (quit, keybind, overlay-add, screenshot-to-file, the
// property commands, …) could end the player, run commands or write files.
constexpr auto kAllowedCommands = std::to_array<std::string_view>(
    {"loadfile", "stop", "seek", "frame-step", "frame-back-step", "playlist-clear", "sub-add",
     "sub-remove", "sub-reload", "sub-step", "sub-seek", "af", "vf", "af-command", "screenshot"});

constexpr auto kDeniedCommands = std::to_array<std::string_view>(
    {"run", "subprocess", "dump-cache", "ab-loop-dump-cache", "load-script", "load-config-file",
     "load-input-conf", "script-message", "script-message-to", "script-binding"});

// Options that run scripts or programs, load configuration, open a control socket, take
// unchecked filter graphs, name a file or folder libmpv writes to, or list files libmpv opens
// at the next load (any address, filter graphs included).
constexpr auto kDeniedProperties = std::to_array<std::string_view>({"script",
                                                                    "scripts",
                                                                    "script-opts",
                                                                    "load-scripts",
                                                                    "include",
                                                                    "input-conf",
                                                                    "input-ipc-server",
                                                                    "input-ipc-client",
                                                                    "stream-record",
                                                                    "record-file",
                                                                    "ytdl-format-raw",
                                                                    "ytdl-raw-options",
                                                                    "stream-dump",
                                                                    "log-file",
                                                                    "dump-stats",
                                                                    "screenshot-directory",
                                                                    "screenshot-template",
                                                                    "watch-later-directory",
                                                                    "gpu-shader-cache-dir",
                                                                    "icc-cache-dir",
                                                                    "cache-dir",
                                                                    "config-dir",
                                                                    "o",
                                                                    "ao-pcm-file",
                                                                    "vo-image-outdir",
                                                                    "vo",
                                                                    "ao",
                                                                    "lavfi-complex",
                                                                    "af-defaults",
                                                                    "vf-defaults",
                                                                    "load-unsafe-playlists",
                                                                    "sub-files",
                                                                    "audio-files",
                                                                    "external-files",
                                                                    "cover-art-files"});

// libmpv 0.35's other names for its options (`mpv --list-options`), so that no denied option
// has a second name that passes.
struct Alias {
    std::string_view name, target;
};
constexpr auto kAliases =
    std::to_array<Alias>({{"3dlut-size", "icc-3dlut-size"},
                          {"aspect", "video-aspect-override"},
                          {"ass", "sub-ass"},
                          {"ass-force-margins", "sub-ass-force-margins"},
                          {"ass-force-style", "sub-ass-force-style"},
                          {"ass-hinting", "sub-ass-hinting"},
                          {"ass-line-spacing", "sub-ass-line-spacing"},
                          {"ass-scale-with-window", "sub-ass-scale-with-window"},
                          {"ass-shaper", "sub-ass-shaper"},
                          {"ass-style-override", "sub-ass-style-override"},
                          {"ass-styles", "sub-ass-styles"},
                          {"ass-use-margins", "sub-use-margins"},
                          {"ass-vsfilter-aspect-compat", "sub-ass-vsfilter-aspect-compat"},
                          {"ass-vsfilter-blur-compat", "sub-ass-vsfilter-blur-compat"},
                          {"ass-vsfilter-color-compat", "sub-ass-vsfilter-color-compat"},
                          {"audio", "aid"},
                          {"audio-file", "audio-files"},
                          {"audiofile", "audio-file"},
                          {"autosub", "sub-auto"},
                          {"autosub-match", "sub-auto"},
                          {"cover-art-file", "cover-art-files"},
                          {"cursor-autohide-delay", "cursor-autohide"},
                          {"delay", "audio-delay"},
                          {"display-fps", "override-display-fps"},
                          {"drm-osd-plane-id", "drm-draw-plane"},
                          {"drm-osd-size", "drm-draw-surface-size"},
                          {"drm-video-plane-id", "drm-drmprime-video-plane"},
                          {"dvdangle", "dvd-angle"},
                          {"endpos", "length"},
                          {"external-file", "external-files"},
                          {"font", "osd-font"},
                          {"forcedsubsonly", "sub-forced-only"},
                          {"forceidx", "index"},
                          {"format", "audio-format"},
                          {"fs", "fullscreen"},
                          {"glsl-shader", "glsl-shaders"},
                          {"hdr-tone-mapping", "tone-mapping"},
                          {"hwdec-preload", "opengl-hwdec-interop"},
                          {"idx", "index"},
                          {"input-unix-socket", "input-ipc-server"},
                          {"input-x11-keyboard", "input-vo-keyboard"},
                          {"loop", "loop-file"},
                          {"lua", "script"},
                          {"lua-opts", "script-opts"},
                          {"media-keys", "input-media-keys"},
                          {"media-title", "force-media-title"},
                          {"mkv-subtitle-preroll", "demuxer-mkv-subtitle-preroll"},
                          {"mouse-movements", "input-cursor"},
                          {"msgcolor", "msg-color"},
                          {"msgmodule", "msg-module"},
                          {"name", "x11-name"},
                          {"noar", "no-input-appleremote"},
                          {"noautosub", "no-sub-auto"},
                          {"noconsolecontrols", "no-input-terminal"},
                          {"nosound", "no-audio"},
                          {"opengl-backend", "gpu-context"},
                          {"opengl-debug", "gpu-debug"},
                          {"opengl-dumb-mode", "gpu-dumb-mode"},
                          {"opengl-fbo-format", "fbo-format"},
                          {"opengl-gamma", "gamma-factor"},
                          {"opengl-hwdec-interop", "gpu-hwdec-interop"},
                          {"opengl-shader", "glsl-shader"},
                          {"opengl-shader-cache-dir", "gpu-shader-cache-dir"},
                          {"opengl-shaders", "glsl-shaders"},
                          {"opengl-sw", "gpu-sw"},
                          {"opengl-tex-pad-x", "gpu-tex-pad-x"},
                          {"opengl-tex-pad-y", "gpu-tex-pad-y"},
                          {"opengl-vsync-fences", "swapchain-depth"},
                          {"osdlevel", "osd-level"},
                          {"playing-msg", "term-playing-msg"},
                          {"right-alt-gr", "input-right-alt-gr"},
                          {"script", "scripts"},
                          {"softvol-max", "volume-max"},
                          {"spugauss", "sub-gauss"},
                          {"srate", "audio-samplerate"},
                          {"ss", "start"},
                          {"status-msg", "term-status-msg"},
                          {"stop-xscreensaver", "stop-screensaver"},
                          {"sub", "sid"},
                          {"sub-ass-style-override", "sub-ass-override"},
                          {"sub-file", "sub-files"},
                          {"sub-fuzziness", "sub-auto"},
                          {"sub-paths", "sub-file-paths"},
                          {"sub-text-align-x", "sub-align-x"},
                          {"sub-text-align-y", "sub-align-y"},
                          {"sub-text-back-color", "sub-back-color"},
                          {"sub-text-blur", "sub-blur"},
                          {"sub-text-bold", "sub-bold"},
                          {"sub-text-border-color", "sub-border-color"},
                          {"sub-text-border-size", "sub-border-size"},
                          {"sub-text-color", "sub-color"},
                          {"sub-text-font", "sub-font"},
                          {"sub-text-font-size", "sub-font-size"},
                          {"sub-text-italic", "sub-italic"},
                          {"sub-text-margin-x", "sub-margin-x"},
                          {"sub-text-margin-y", "sub-margin-y"},
                          {"sub-text-shadow-color", "sub-shadow-color"},
                          {"sub-text-shadow-offset", "sub-shadow-offset"},
                          {"sub-text-spacing", "sub-spacing"},
                          {"subcp", "sub-codepage"},
                          {"subdelay", "sub-delay"},
                          {"subfile", "sub-file"},
                          {"subfont", "sub-text-font"},
                          {"subfont-text-scale", "sub-scale"},
                          {"subfps", "sub-fps"},
                          {"subpos", "sub-pos"},
                          {"tvscan", "tv-scan"},
                          {"video", "vid"},
                          {"video-aspect", "video-aspect-override"},
                          {"vo-vdpau-output_surfaces", "output-surfaces"},
                          {"vo-vdpau-queuetime_fs", "queuetime-fs"},
                          {"vo-vdpau-queuetime_windowed", "queuetime-windowed"}});

// Suffixes that reach a list option through its actions ("script-opts-append", …).
constexpr auto kListSuffixes = std::to_array<std::string_view>(
    {"-add", "-append", "-pre", "-set", "-clr", "-del", "-remove", "-toggle"});

// Paths under which libmpv reaches an option by another name.
constexpr auto kOptionPaths = std::to_array<std::string_view>({"options/", "file-local-options/"});

// Addresses that make libavformat build a filter graph or open a capture device, that wrap
// other addresses (an EDL's "%length%" form carries any text), or that reach our descriptors.
constexpr auto kDeniedSchemes = std::to_array<std::string_view>(
    {"av://", "avdevice://", "lavfi://", "edl://", "slice://", "fd://", "fdclose://"});

// Commands whose operands are fixed words: the page's screenshot is one frame of the video
// ("each-frame" would write one file per frame until sent again).
constexpr auto kScreenshotOperands = std::to_array<std::string_view>({"video"});
struct FixedOperands {
    std::string_view command;
    std::span<const std::string_view> operands;
};
constexpr auto kFixedOperands = std::to_array<FixedOperands>({{"screenshot", kScreenshotOperands}});

// The largest operand count of a command the page sends, where more would reach further:
// loadfile's third operand sets options for that file (only those of kLoadOptions); af and vf
// take one filter list.
struct OperandLimit {
    std::string_view command;
    std::size_t max;
};
constexpr auto kOperandLimits =
    std::to_array<OperandLimit>({{"loadfile", 3}, {"af", 2}, {"vf", 2}});

// The per-file options a load may carry.
constexpr auto kLoadOptions = std::to_array<std::string_view>({kLiveLoadOptions});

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

std::string_view base_property(std::string_view name) {
    for (auto path : kOptionPaths)
        if (name.starts_with(path)) {
            name.remove_prefix(path.size());
            break;
        }
    return name.substr(0, name.find('/'));
}

// The option an alias names, followed through chains of aliases.
std::string_view resolve_alias(std::string_view name) {
    for (std::size_t hops = 0; hops < kAliases.size(); ++hops) {
        auto it = std::ranges::find(kAliases, name, &Alias::name);
        if (it == kAliases.end())
            break;
        name = it->target;
    }
    return name;
}

bool denied_option(std::string_view name) {
    name = resolve_alias(name);
    if (name.starts_with("no-"))
        name = resolve_alias(name.substr(3));
    return listed(kDeniedProperties, name) || name.starts_with("script-opts");
}

// The base name as given, and without a list action's suffix.
bool denied_base(std::string_view base) {
    if (denied_option(base))
        return true;
    for (auto suffix : kListSuffixes)
        if (base.ends_with(suffix) && denied_option(base.substr(0, base.size() - suffix.size())))
            return true;
    return false;
}

bool is_filter_property(std::string_view name) {
    const auto base = resolve_alias(base_property(name));
    return base == "af" || base == "vf";
}

bool scheme_char(char c) {
    return text::is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// A denied scheme anywhere a name of one could begin: at the start, or after a character that
// cannot be part of a scheme (list separators, an EDL's ";" and "%…%", a slice's "@"). List
// options take "\" as an escape ("av\://…" is "av://…"), so backslashes are not looked at.
bool denied_address(std::string_view text) {
    auto lower = text::ascii_lower(text);
    std::erase(lower, '\\');
    for (auto scheme : kDeniedSchemes)
        for (auto at = lower.find(scheme); at != std::string::npos; at = lower.find(scheme, at + 1))
            if (at == 0 || !scheme_char(lower[at - 1]))
                return true;
    return false;
}

// Any text in a JSON value (list items and map values included) holding a denied address.
bool denied_value(const Json& value) {
    if (value.is_string())
        return denied_address(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object())
        return std::ranges::any_of(value, [](const Json& item) { return denied_value(item); });
    return false;
}

std::expected<void, std::string> check_operands(std::string_view name,
                                                std::span<const std::string> operands) {
    for (const auto& limit : kOperandLimits)
        if (limit.command == name && operands.size() > limit.max)
            return std::unexpected(not_allowed(name));
    for (const auto& fixed : kFixedOperands)
        if (fixed.command == name && !std::ranges::equal(operands, fixed.operands))
            return std::unexpected(not_allowed(name));
    if (std::ranges::any_of(operands, [](const std::string& op) { return denied_address(op); }))
        return std::unexpected(not_allowed(name));
    if (name == "loadfile" && operands.size() > 2 && !listed(kLoadOptions, operands[2]))
        return std::unexpected(not_allowed(name));
    if ((name == "af" || name == "vf") && !operands.empty())
        return check_filter_command(operands[0], operands.size() > 1 ? operands[1] : "");
    return {};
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

std::expected<void, std::string> check_command_allowed(const Args& args) {
    const auto [name, operands] = strip_command_prefixes(args);
    const auto prefixes = std::span(args).first(args.size() - operands.size() - (name ? 1 : 0));
    if (std::ranges::find(prefixes, kExpandPrefix) != prefixes.end())
        return std::unexpected(not_allowed(kExpandPrefix));
    if (!name)
        return {};
    if (listed(kDeniedCommands, *name) || !listed(kAllowedCommands, *name))
        return std::unexpected(not_allowed(*name));
    return check_operands(*name, operands);
}

std::expected<void, std::string> check_property_allowed(std::string_view name) {
    if (name.find("${") != std::string_view::npos || denied_base(base_property(name)))
        return std::unexpected(fmt::format("property {} is not allowed", name));
    return {};
}

std::expected<void, std::string> check_set_allowed(std::string_view name, const Json& value) {
    if (auto ok = check_property_allowed(name); !ok)
        return ok;
    if (denied_value(value))
        return std::unexpected(fmt::format("property {} is not allowed", name));
    if (!is_filter_property(name))
        return {};
    if (!value.is_string())
        return std::unexpected(fmt::format("property {} is not allowed", name));
    return check_filter_list(value.get_ref<const std::string&>());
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
    auto mpv = with_mpv(state);
    if (!mpv)
        return std::unexpected(mpv.error());
    tune_cache_for_url(**mpv, args);
    stop_recording_on_switch(*mpv, args);
    // What the command answers, such as the entry id of a "loadfile", by which the page tells
    // its own load's events from those of a load it replaced.
    if ((*mpv)->api().command_ret != nullptr) {
        auto node = mpv::command_ret(**mpv, args);
        if (!node)
            return std::unexpected(node.error());
        return nlohmann::ordered_json(mpv::node_to_json(**node));
    }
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
    if (auto ok = check_set_allowed(name, value); !ok)
        return std::unexpected(ok.error());
    if (state.hold_until_start([name, value](const mpv::MpvInstance& mpv) {
            warn_held(name, mpv::set_property(mpv, name, value));
        }))
        return nullptr;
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
