/*
 * Decides whether a property value, a command with its operands, or an address may go to the
 * engine, by fixed tables of what is permitted. A caller first finds the rule by name, where null
 * means the name is not in the table, then passes that rule with the value or operands to the
 * matching check. The rule's kind selects a small predicate, and a failed predicate becomes the
 * common refusal text. Address operands go through the same address check that is offered on its
 * own. The tables are constant and the code keeps no other state, though judging a local path asks
 * the file system.
 */
#include "player/allow.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "player/filters.hpp"
#include "player/gateway.hpp"

namespace player {

namespace {

using Json = nlohmann::json;
using V = ValueKind;
using O = OperandKind;

// Words that a numeric rule takes besides its range: a track property accepts 3 or "auto", but not
// "3a".
constexpr auto kTrack = std::to_array<std::string_view>({"auto", "no"});
constexpr auto kNo = std::to_array<std::string_view>({"no"});
// "inf" passes only because it is listed here: read as a number it would be infinite, and the
// range test refuses that.
constexpr auto kLoop = std::to_array<std::string_view>({"inf", "no"});
constexpr auto kReplaygain = std::to_array<std::string_view>({"no", "track", "album"});
constexpr auto kHwdec = std::to_array<std::string_view>({"no", "auto-safe"});
constexpr auto kSubAuto = std::to_array<std::string_view>({"no", "exact", "fuzzy"});
constexpr auto kCodepages =
    std::to_array<std::string_view>({"utf-8", "cp949", "shift_jis", "gb18030", "big5", "cp1252"});
constexpr auto kBorderStyles =
    std::to_array<std::string_view>({"outline-and-shadow", "opaque-box", "background-box"});
constexpr auto kAssOverride =
    std::to_array<std::string_view>({"no", "yes", "scale", "force", "strip"});
// Ratios pass only as these exact words. Number parsing of "16:9" stops at the colon, and text
// that is not used up to its end is no number, so "21:9" is refused.
constexpr auto kAspects = std::to_array<std::string_view>({"no", "16:9", "4:3", "64:27"});
constexpr auto kDeinterlace = std::to_array<std::string_view>({"no", "yes", "auto"});

// Every property the page sets, with the values its screens send. Reading and observing are
// not limited: they change nothing.
constexpr auto kProperties = std::to_array<PropertyRule>({
    {"pause", V::Flag},
    {"mute", V::Flag},
    {"volume", V::Number, 0, 150},
    {"speed", V::Number, 0.01, 100},
    {"sid", V::Integer, 0, 1e6, kTrack},
    {"aid", V::Integer, 0, 1e6, kTrack},
    {"secondary-sid", V::Integer, 0, 1e6, kTrack},
    {"sub-delay", V::Number, -86400, 86400},
    {"audio-delay", V::Number, -86400, 86400},
    {"sub-speed", V::Number, 0.01, 100},
    {"sub-scale", V::Number, 0, 100},
    {"sub-visibility", V::Flag},
    {"sub-margin-y", V::Integer, 0, 2000},
    // The engine refuses a side margin over 300.
    {"sub-margin-x", V::Integer, 0, 300},
    {"sub-auto", V::Word, 0, 0, kSubAuto},
    {"sub-codepage", V::Word, 0, 0, kCodepages},
    {"sub-font", V::FontName},
    {"sub-color", V::Color},
    {"sub-back-color", V::Color},
    {"sub-border-color", V::Color},
    {"sub-bold", V::Flag},
    {"sub-border-style", V::Word, 0, 0, kBorderStyles},
    {"sub-border-size", V::Number, 0, 100},
    {"sub-shadow-offset", V::Number, 0, 100},
    {"sub-pos", V::Integer, 0, 150},
    {"sub-ass-override", V::Word, 0, 0, kAssOverride},
    {"ab-loop-a", V::Number, 0, 1e9, kNo},
    {"ab-loop-b", V::Number, 0, 1e9, kNo},
    {"loop-file", V::Integer, 0, 1e6, kLoop},
    {"replaygain", V::Word, 0, 0, kReplaygain},
    {"prefetch-playlist", V::Flag},
    {"audio-pitch-correction", V::Flag},
    {"hwdec", V::Word, 0, 0, kHwdec},
    {"audio-device", V::AudioDevice},
    {"video-aspect-override", V::Number, 0.1, 10, kAspects},
    {"panscan", V::Number, 0, 1},
    {"video-zoom", V::Number, -20, 20},
    {"video-pan-x", V::Number, -3, 3},
    {"video-pan-y", V::Number, -3, 3},
    {"video-rotate", V::Integer, 0, 359},
    {"video-crop", V::Crop},
    {"deinterlace", V::Word, 0, 0, kDeinterlace},
    {"brightness", V::Integer, -100, 100},
    {"contrast", V::Integer, -100, 100},
    {"saturation", V::Integer, -100, 100},
    {"gamma", V::Integer, -100, 100},
    {"hue", V::Integer, -100, 100},
    {"video-margin-ratio-left", V::Number, 0, 1},
    {"video-margin-ratio-right", V::Number, 0, 1},
    {"video-margin-ratio-top", V::Number, 0, 1},
    {"video-margin-ratio-bottom", V::Number, 0, 1},
});

constexpr auto kLoadModes = std::to_array<std::string_view>({"replace", "append", "append-play"});
// The options operand is compared as one whole string, so a different order or one more option is
// refused.
constexpr auto kLoadOptions = std::to_array<std::string_view>({kLiveLoadOptions});
constexpr auto kSubFlags = std::to_array<std::string_view>({"select", "auto", "cached"});
constexpr auto kSeekFlags = std::to_array<std::string_view>(
    {"relative", "absolute", "relative-percent", "absolute-percent", "exact", "keyframes"});
// The page's screenshot is one frame of the video ("each-frame" would write one file per frame).
constexpr auto kShotModes = std::to_array<std::string_view>({"video"});

// An empty list makes the upper operand bound 0, so "stop" with even one operand is refused.
constexpr std::array<OperandRule, 0> kNone{};
constexpr auto kLoadfile =
    std::to_array<OperandRule>({{O::Address}, {O::Word, kLoadModes}, {O::Word, kLoadOptions}});
// Rules are matched by position: a caller may leave out operands at the end but not in the middle.
// To give a label it must also give a title, which may be empty.
constexpr auto kSubAdd =
    std::to_array<OperandRule>({{O::Address}, {O::Word, kSubFlags}, {O::Title}, {O::Label}});
constexpr auto kSeek = std::to_array<OperandRule>({{O::Number}, {O::SeekFlags, kSeekFlags}});
constexpr auto kTrackId = std::to_array<OperandRule>({{O::Integer}});
// Two entries only to set the upper bound of two operands; what they contain is judged together by
// check_filter_command.
constexpr auto kFilter = std::to_array<OperandRule>({{O::FilterOp}, {O::FilterOp}});
constexpr auto kAfCommand =
    std::to_array<OperandRule>({{O::Label}, {O::Label}, {O::FilterValue}, {O::Label}});
constexpr auto kScreenshot = std::to_array<OperandRule>({{O::Word, kShotModes}});

// Every command the page sends, with the most operands it gives each.
constexpr auto kCommands = std::to_array<CommandRule>({
    {"loadfile", 1, kLoadfile},
    {"stop", 0, kNone},
    {"seek", 1, kSeek},
    {"frame-step", 0, kNone},
    {"frame-back-step", 0, kNone},
    {"playlist-clear", 0, kNone},
    {"sub-add", 1, kSubAdd},
    {"sub-remove", 0, kTrackId},
    {"sub-reload", 0, kTrackId},
    {"sub-step", 1, kTrackId},
    {"sub-seek", 1, kTrackId},
    {"af", 1, kFilter},
    {"vf", 1, kFilter},
    {"af-command", 3, kAfCommand},
    {"screenshot", 1, kScreenshot},
});

// Streams the radio, live and open-address screens play. Every other scheme (hex, memory,
// ffmpeg, lavf, edl, slice, fd, fdclose, av, avdevice, lavfi, null, mf, cdda, dvd, bd, smb,
// dvb, tcp, udp, unix, …) wraps other content, opens devices or sockets, or reads descriptors.
constexpr auto kStreamSchemes = std::to_array<std::string_view>(
    {"http", "https", "rtmp", "rtmps", "rtsp", "mms", "mmsh", "srt"});

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}
// For the word lists carried by rules. A rule without words has an empty span, which matches
// nothing, so a plain numeric rule falls through to its range.
bool listed(std::span<const std::string_view> list, std::string_view word) {
    return std::ranges::find(list, word) != list.end();
}

Check refused(std::string_view what, std::string_view name) {
    return std::unexpected(not_allowed(what, name));
}

// Bytes from 0x80 up do not count as control characters, so UTF-8 names and titles pass.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// Takes a JSON number or a string that is a number from its first to its last character.
// from_chars skips no blanks and takes no leading plus, so " 5", "+5" and "5s" give none.
std::optional<double> number_of(const Json& value) {
    if (value.is_number())
        return value.get<double>();
    if (!value.is_string())
        return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    double out = 0;
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    if (ec != std::errc{} || ptr != end || text.empty())
        return std::nullopt;
    return out;
}

// Both ends of the range are included. The finite test matters because from_chars also reads "inf"
// and "nan". For whole numbers 90.0 passes and 90.5 does not, since its floor is 90.
bool in_range(const PropertyRule& rule, double x, bool whole) {
    return std::isfinite(x) && x >= rule.min && x <= rule.max && (!whole || x == std::floor(x));
}

bool is_word_of(const Json& value, std::span<const std::string_view> words) {
    return value.is_string() && listed(words, value.get_ref<const std::string&>());
}

// Setting bit 0x20 folds capitals onto small letters: 'F' (0x46) becomes 'f' (0x66) and passes,
// 'G' becomes 'g' and fails. The alphanumeric test has to stay, as punctuation such as '-' also
// lies below 'f'.
bool is_hex(char c) {
    return text::is_ascii_alnum(static_cast<unsigned char>(c)) &&
           (std::isdigit(static_cast<unsigned char>(c)) || (c | 0x20) <= 'f');
}

bool is_color(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    // Seven characters are "#" with six digits, nine are "#" with eight. The size is tested first,
    // so an empty string never reaches s[0].
    return (s.size() == 7 || s.size() == 9) && s[0] == '#' &&
           std::all_of(s.begin() + 1, s.end(), is_hex);
}

// A family name for the font matcher: no control characters, no list or path syntax.
bool is_font_name(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    // The limit counts bytes, not characters: a Hangul syllable takes three in UTF-8, so 66 of
    // them (198 bytes) still fit.
    return !s.empty() && s.size() <= 200 && std::ranges::none_of(s, [](char c) {
        return is_control(static_cast<unsigned char>(c)) || c == '/' || c == '\\' || c == ':' ||
               c == ',' || c == '%' || c == '$';
    });
}

// One to six digits without a sign, so 999999 is the largest value and an empty part of a crop is
// refused.
bool all_digits(std::string_view s) {
    return !s.empty() && s.size() <= 6 &&
           std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// "" (none), or "WxH+X+Y" in pixels.
bool is_crop(const Json& value) {
    if (!value.is_string())
        return false;
    std::string_view s = value.get_ref<const std::string&>();
    if (s.empty())
        return true;
    const auto x = s.find('x');
    const auto plus = s.find('+');
    if (x == std::string_view::npos)
        return false;
    // The size alone, "WxH" without an offset, is accepted too.
    if (plus == std::string_view::npos)
        return all_digits(s.substr(0, x)) && all_digits(s.substr(x + 1));
    const auto plus2 = s.find('+', plus + 1);
    // For "1920x800+0+140", x is 4, plus is 8 and plus2 is 10, which cuts out 1920, 800, 0 and
    // 140. Testing plus > x first keeps the length plus - x - 1 from wrapping around. A third "+"
    // lands in the last part and fails the digit test.
    return plus > x && plus2 != std::string_view::npos && all_digits(s.substr(0, x)) &&
           all_digits(s.substr(x + 1, plus - x - 1)) &&
           all_digits(s.substr(plus + 1, plus2 - plus - 1)) && all_digits(s.substr(plus2 + 1));
}

// A device name as the engine lists them ("auto", "pulse/alsa_output.pci-…", "alsa/default"):
// no option syntax and no plugin arguments, which could name a file or a program.
bool is_device_form(const Json& value) {
    if (!value.is_string())
        return false;
    const auto& s = value.get_ref<const std::string&>();
    // The slash stays allowed because device names contain it. This judges the form only;
    // device_listed compares the name with the engine's list.
    return !s.empty() && s.size() <= 300 && std::ranges::none_of(s, [](char c) {
        return is_control(static_cast<unsigned char>(c)) || c == '|' || c == '\'' || c == '"' ||
               c == ',' || c == '$' || c == '`' || c == ' ';
    });
}

bool is_label(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return text::is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
               c == '@';
    });
}

// Signs and a decimal point are enough for values such as "-3.5"; separators such as ",", ":" and
// "=" are refused, so one value cannot bring in a further option.
bool is_filter_value(std::string_view s) {
    return !s.empty() && std::ranges::all_of(s, [](char c) {
        return text::is_ascii_alnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' ||
               c == '-';
    });
}

bool is_seek_flags(std::string_view s, std::span<const std::string_view> words) {
    for (std::size_t start = 0;;) {
        const auto plus = s.find('+', start);
        // For "absolute+exact" the first turn tests "absolute" (0 to 8) and the next starts at 9
        // and tests "exact". When no plus is left the length is huge and substr clips it to the
        // end. An empty piece, as in "absolute+", is not listed and so is refused.
        if (!listed(words, s.substr(start, plus - start)))
            return false;
        if (plus == std::string_view::npos)
            return true;
        start = plus + 1;
    }
}

// Unlike property values, operands have no range, only a form. "1e3" and "5.0" count as whole;
// "1e400" fails because from_chars reports it as out of range.
bool is_number_text(std::string_view s, bool whole) {
    double out = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc{} && ptr == s.data() + s.size() && std::isfinite(out) &&
           (!whole || out == std::floor(out));
}

bool operand_ok(const OperandRule& rule, std::string_view op) {
    switch (rule.kind) {
    case O::Address:
        return address_allowed(op);
    case O::Word:
        return listed(rule.words, op);
    case O::SeekFlags:
        return is_seek_flags(op, rule.words);
    case O::Integer:
        return is_number_text(op, true);
    case O::Number:
        return is_number_text(op, false);
    case O::Title:
        // An empty title passes, unlike an empty label; the limit is in bytes.
        return op.size() <= 500 && std::ranges::none_of(op, [](char c) {
                   return is_control(static_cast<unsigned char>(c));
               });
    case O::Label:
        return is_label(op);
    case O::FilterValue:
        return is_filter_value(op);
    case O::FilterOp:
        // Not reached through check_operands, which hands filter commands over before its loop.
        return true; // the pair is checked as one
    }
    return false;
}

// The scheme of an address ("http" of "http://…"), lower-cased; none for a path.
std::optional<std::string> scheme_of(std::string_view address) {
    const auto colon = address.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    const auto scheme = address.substr(0, colon);
    if (!std::ranges::all_of(scheme, [](char c) {
            return text::is_ascii_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                   c == '.';
        }))
        return std::nullopt;
    return text::ascii_lower(scheme);
}

// A local file: absolute, and when it exists a regular file or a folder.
bool local_path_allowed(std::string_view path) {
    if (!path.starts_with('/'))
        return false;
    // stat follows symbolic links, so a link is judged by its target: one that leads to a FIFO or
    // a device is refused.
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0)
        return true; // the engine answers that it is missing
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

} // namespace

std::span<const PropertyRule> settable_properties() {
    return kProperties;
}
std::span<const CommandRule> allowed_commands() {
    return kCommands;
}

// The pointer leads into the constant table and stays valid for the whole run. Names must match
// exactly, case included; null means the property may not be set.
const PropertyRule* find_property(std::string_view name) {
    auto it = std::ranges::find(kProperties, name, &PropertyRule::name);
    return it == kProperties.end() ? nullptr : &*it;
}

const CommandRule* find_command_rule(std::string_view name) {
    auto it = std::ranges::find(kCommands, name, &CommandRule::name);
    return it == kCommands.end() ? nullptr : &*it;
}

// Starts from refusal, and only the branch of the rule's kind can turn it into acceptance. A new
// kind without a branch here is therefore refused.
Check check_value(const PropertyRule& rule, const Json& value) {
    bool ok = false;
    switch (rule.kind) {
    case V::Flag:
        ok =
            value.is_boolean() || is_word_of(value, std::to_array<std::string_view>({"yes", "no"}));
        break;
    case V::Number:
    case V::Integer: {
        const auto x = number_of(value);
        // Words are tried before the number, so "no" or "inf" is accepted without having to lie in
        // the range.
        ok = is_word_of(value, rule.words) || (x && in_range(rule, *x, rule.kind == V::Integer));
        break;
    }
    case V::Word:
        ok = is_word_of(value, rule.words);
        break;
    case V::Color:
        ok = is_color(value);
        break;
    case V::FontName:
        ok = is_font_name(value);
        break;
    case V::Crop:
        ok = is_crop(value);
        break;
    case V::AudioDevice:
        ok = is_device_form(value);
        break;
    }
    if (!ok)
        return refused("property", rule.name);
    return {};
}

bool device_listed(const Json& device_list, std::string_view name) {
    // "auto" needs no list, so it is accepted even when the engine's answer is not an array.
    if (name == "auto")
        return true;
    if (!device_list.is_array())
        return false;
    return std::ranges::any_of(device_list, [&](const Json& d) {
        return d.is_object() && d.value("name", std::string()) == name;
    });
}

Check check_operands(const CommandRule& rule, std::span<const std::string> operands) {
    // This must stay ahead of the indexing below: it keeps every operand index inside the rule's
    // list. "seek" takes one or two operands, so none or three are refused.
    if (operands.size() < rule.min_operands || operands.size() > rule.operands.size())
        return refused("command", rule.name);
    // operands[0] exists here because the table demands at least one operand of "af" and "vf";
    // another filter command needs the same minimum. A missing second operand is passed on as
    // empty text.
    if (!rule.operands.empty() && rule.operands[0].kind == O::FilterOp)
        return check_filter_command(operands[0], operands.size() > 1 ? operands[1] : "");
    for (std::size_t i = 0; i < operands.size(); ++i)
        if (!operand_ok(rule.operands[i], operands[i]))
            return refused("command", rule.name);
    return {};
}

bool address_allowed(std::string_view address) {
    // Runs before the scheme is looked at, so it holds for paths and streams alike.
    if (address.empty() || std::ranges::any_of(address, [](char c) {
            return is_control(static_cast<unsigned char>(c));
        }))
        return false;
    const auto scheme = scheme_of(address);
    if (!scheme)
        return local_path_allowed(address);
    if (*scheme == "file") {
        auto path = address.substr(7);
        return path.starts_with('/') && local_path_allowed(text::percent_decode(path));
    }
    if (!listed(kStreamSchemes, *scheme))
        return false;
    // SRT's options in the address could make it listen instead of call.
    return *scheme != "srt" || address.find('?') == std::string_view::npos;
}

std::string not_allowed(std::string_view what, std::string_view name) {
    return fmt::format("{} {} is not allowed", what, name);
}

} // namespace player
