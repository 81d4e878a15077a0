#pragma once
// The program's logger: one line per record, "[date][time][target][LEVEL] message" in UTC,
// to standard output and to the log file, info and above only.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qlog {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// "[2025-03-01][08:15:02][store][WARN] message"
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message);

inline constexpr std::uintmax_t kLogSizeLimit = 2'000'000;

// Where records go once the log is configured; before that they go to standard output only.
struct Config {
    std::filesystem::path file; // empty: no file
    bool to_stdout = true;
};

// Opens the log file (creating its folder); a file already at the size limit is begun anew.
// Fails with the system's error text.
bool configure(const Config& config, std::string* error = nullptr);
// Stops writing to the file (tests).
void reset();

// Where a fatal-signal report goes, read without a lock: the log file's descriptor (-1: none)
// and whether standard output gets a copy.
struct SignalSinks {
    int file = -1;
    bool to_stdout = false;
};
SignalSinks signal_sinks();

void write(Level level, std::string_view target, std::string_view message);
void flush();

template <class... A> void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A> void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A> void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A> void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

} // namespace qlog
