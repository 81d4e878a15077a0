#pragma once
// Panic guard for workers and window callbacks, and the crash log.
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace diag {

// The payload's text: what() of a std::exception, else "(non-string panic payload)".
std::string panic_message(std::exception_ptr error);

// Runs `body`; an exception escaping it is logged as
// "{name} stopped after a panic ({message}); playback is not affected" and ends only this run.
// Returns true when the body ran to its end.
bool panic_guard(std::string_view name, const std::function<void()>& body);

// Names the calling thread. Linux keeps 15 bytes; the full name is kept for the crash log.
void set_thread_name(std::string_view name);
std::string thread_name();

inline constexpr std::uintmax_t kCrashLogLimit = 524'288;

// The folder of "quen-crash.log", set once by the setup hook.
void set_crash_log_dir(std::filesystem::path dir);
std::filesystem::path crash_log_dir();

// Appends a report block for a panic; the file is deleted first when it is over the limit.
void write_crash_log(std::string_view message, std::string_view location = {});

// std::set_terminate and fatal-signal handlers that append to the crash log.
void install_crash_hooks();

} // namespace diag



namespace diag {

// A broken invariant: runs the crash-log hook at the point of failure, then unwinds to the
// nearest panic_guard.
struct Panic : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// The report block appended to the crash log.
std::string crash_report(std::string_view version, std::int64_t unix_ms, std::string_view thread,
                         std::string_view message, std::string_view location,
                         std::string_view backtrace);

} // namespace diag
