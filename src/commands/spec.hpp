#pragma once
// What a command row says: its name, its mode and its arguments' kinds, and the helpers the
// rows are written with.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace lib {

enum class Mode : std::uint8_t { Sync, Async };

enum class Kind : std::uint8_t {
    State,  // a managed state; `type` is its state name
    Window, // the calling web view's window
    String,
    Boolean,
    Number,  // any JSON number, as double
    Integer, // a non-negative integer, as uint64
    StringList,
    Path,       // a string naming a file or folder: no NUL byte
    PathList,   // an array of such strings
    Value,      // any JSON value, null included
    Record,     // an object of the record named by `type`, read by its owner
    RecordList, // an array of such objects
    Choice,     // one of the strings in `type`, separated by '|'
};

struct ArgSpec {
    std::string_view key;
    Kind kind = Kind::Value;
    std::string_view type;
    bool optional = false;
};

// Rows hold their arguments in place so that the table is a constant; a row with more does not
// compile.
inline constexpr std::size_t kMaxArgs = 6;

struct CommandSpec {
    std::string_view name;
    Mode mode = Mode::Sync;
    std::array<ArgSpec, kMaxArgs> arg_table{};
    std::uint8_t arg_count = 0;

    constexpr std::span<const ArgSpec> args() const { return {arg_table.data(), arg_count}; }
};

namespace table {

constexpr ArgSpec state(std::string_view key, std::string_view type) {
    return {key, Kind::State, type, false};
}
constexpr ArgSpec win() {
    return {"window", Kind::Window, {}, false};
}
constexpr ArgSpec arg(std::string_view key, Kind kind, std::string_view type = {}) {
    return {key, kind, type, false};
}
constexpr ArgSpec opt(std::string_view key, Kind kind, std::string_view type = {}) {
    return {key, kind, type, true};
}
constexpr CommandSpec cmd(std::string_view name, Mode mode, std::initializer_list<ArgSpec> args) {
    CommandSpec spec{name, mode, {}, 0};
    for (const ArgSpec& a : args)
        spec.arg_table[spec.arg_count++] = a;
    return spec;
}

} // namespace table

} // namespace lib
