#pragma once
// The commands the page may call, known when the program is built so that a body for a name
// that is not a row does not compile. The rows are made from commands/commands.json.
#include <algorithm>
#include <cstddef>
#include <string_view>

#include "commands/rows.hpp"
#include "commands/spec.hpp"

namespace lib {

inline constexpr const auto& kCommands = table::kRows;

// The shortest and longest names, so recognition rejects other lengths at once.
inline constexpr std::size_t kMinName =
    std::ranges::min(kCommands, {}, [](const CommandSpec& c) { return c.name.size(); }).name.size();
inline constexpr std::size_t kMaxName =
    std::ranges::max(kCommands, {}, [](const CommandSpec& c) { return c.name.size(); }).name.size();

namespace table {
// Never defined: reaching it while the program is built is the compile error for a name that
// is not a row, or for an asynchronous body on a synchronous row.
void the_name_is_not_a_command_row();
void the_row_is_synchronous();

consteval std::size_t row_of(std::string_view name) {
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (kRows[i].name == name)
            return i;
    the_name_is_not_a_command_row();
    return kRows.size();
}
} // namespace table

// A command name checked against the table while the program is built.
class CommandName {
  public:
    consteval CommandName(const char* name) : row_(table::row_of(name)) {}
    consteval CommandName(std::string_view name) : row_(table::row_of(name)) {}

    constexpr std::size_t row() const { return row_; }
    constexpr const CommandSpec& spec() const { return kCommands[row_]; }
    constexpr std::string_view name() const { return spec().name; }

  private:
    std::size_t row_;
};

// The name of an asynchronous row: the only rows a blocking or deferred body may serve.
class AsyncCommandName : public CommandName {
  public:
    consteval AsyncCommandName(const char* name) : CommandName(name) { require_async(); }
    consteval AsyncCommandName(std::string_view name) : CommandName(name) { require_async(); }

  private:
    consteval void require_async() const {
        if (spec().mode != Mode::Async)
            table::the_row_is_synchronous();
    }
};

} // namespace lib
