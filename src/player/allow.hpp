#pragma once
// What the page may do with the engine: the properties it sets and the commands it sends, each
// with a check of its values, and the addresses it may hand over. Everything else is refused.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace player {

using Check = std::expected<void, std::string>;

// The one refusal text: "<what> <name> is not allowed" ("property", "command" or "filter").
std::string not_allowed(std::string_view what, std::string_view name);

// The value a settable property takes.
enum class ValueKind {
    Flag,       // true/false, "yes"/"no"
    Number,     // a number in [min, max], or one of `words`
    Integer,    // a whole number in [min, max], or one of `words`
    Word,       // one of `words`
    Color,      // "#RRGGBB" or "#AARRGGBB"
    FontName,   // a font family's name
    Crop,       // "" or "WxH+X+Y"
    AudioDevice // "auto" or a name of the engine's own audio-device-list
};

struct PropertyRule {
    std::string_view name;
    ValueKind kind;
    double min = 0, max = 0;
    std::span<const std::string_view> words = {};
};

// What a command's operand may be.
enum class OperandKind {
    Address,     // a file or stream the engine opens (check_address)
    Word,        // one of `words`
    SeekFlags,   // `words` joined by "+"
    Integer,     // a whole number
    Number,      // a number
    Title,       // a track title: text without control characters
    Label,       // letters, digits, "_", "-" and "@"
    FilterValue, // a filter option's value (letters, digits, ".", "+", "-")
    FilterOp,    // the af/vf operation and its list (check_filter_command)
};

struct OperandRule {
    OperandKind kind;
    std::span<const std::string_view> words = {};
};

struct CommandRule {
    std::string_view name;
    std::size_t min_operands;
    std::span<const OperandRule> operands; // the most it takes
};

// The tables themselves, for the tests that hold the page to them.
std::span<const PropertyRule> settable_properties();
std::span<const CommandRule> allowed_commands();

const PropertyRule* find_property(std::string_view name);
const CommandRule* find_command_rule(std::string_view name);

// A value for a rule; for an audio device only its form (the list needs the engine).
Check check_value(const PropertyRule& rule, const nlohmann::json& value);
// Whether `name` is "auto" or one of the devices in the engine's audio-device-list answer.
bool device_listed(const nlohmann::json& device_list, std::string_view name);

// The operands of an allowed command, each by its rule; fails with "command {} is not allowed".
Check check_operands(const CommandRule& rule, std::span<const std::string> operands);

// A file or stream address the engine may open: an absolute local path (no device, FIFO or
// socket), file://, http(s), or a stream protocol of the radio and live screens. Wrapper and
// raw-socket schemes are refused.
bool address_allowed(std::string_view address);

} // namespace player
