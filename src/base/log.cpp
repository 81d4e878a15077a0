/*
 * Formats log lines in UTC and appends them to standard output, a size-limited file, or both. One
 * process-wide sink holds the state: configure opens the file, write appends to it, and both hold
 * the sink's mutex. Until configure runs, lines go to standard output alone. A full file is
 * deleted and begun again, so no older log is kept.
 */
#include "base/fd.hpp"
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qlog {
namespace {

struct Sink {
    std::mutex mutex; // guards every field below and the order of writes
    std::filesystem::path path;
    int fd = -1;
    std::uintmax_t size = 0;
    bool to_stdout = true;
    // Copies of fd and to_stdout for the fatal-signal handler, which may not lock.
    std::atomic<int> signal_fd{-1};
    std::atomic<bool> signal_stdout{true};
};

Sink& sink() {
    static Sink* instance = new Sink; // never destroyed: threads may log during exit
    return *instance;
}

// O_APPEND puts each write at the current end of the file, and the 0600 mode counts only when the
// file is created.
int open_append(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// Deletes the file and begins it anew; the one-file rotation.
void restart_file(Sink& s) {
    if (s.fd >= 0)
        ::close(s.fd);
    ::unlink(s.path.c_str());
    s.fd = open_append(s.path);
    s.size = 0;
    s.signal_fd.store(s.fd);
}

} // namespace

// The level's number indexes the table, so the order of names must match the enum.
std::string_view level_name(Level level) {
    static constexpr std::string_view names[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    return names[static_cast<int>(level)];
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                        Level level, std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 124 and 2 print as 2024-03.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                       level_name(level), message);
}

bool configure(const Config& config, std::string* error) {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = -1;
    s.signal_fd.store(-1);
    s.to_stdout = config.to_stdout;
    s.signal_stdout.store(config.to_stdout);
    s.path = config.file;
    if (config.file.empty())
        return true;
    std::error_code ec;
    // The result is ignored because a missing directory makes the open below fail, which is
    // reported.
    std::filesystem::create_directories(config.file.parent_path(), ec);
    s.fd = open_append(config.file);
    if (s.fd < 0) {
        if (error)
            *error = std::system_category().message(errno);
        s.signal_fd.store(-1);
        return false;
    }
    struct stat st {};
    s.size = ::fstat(s.fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    if (s.size >= kLogSizeLimit)
        restart_file(s);
    s.signal_fd.store(s.fd);
    return true;
}

// Takes no lock, since the interrupted thread may already hold the mutex.
SignalSinks signal_sinks() {
    const Sink& s = sink();
    return {s.signal_fd.load(), s.signal_stdout.load()};
}

void reset() {
    configure(Config{});
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level > Level::Info)
        return;
    std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.to_stdout)
        fd::write_all(STDOUT_FILENO, line);
    if (s.fd < 0)
        return;
    // With 10 bytes left, a 10-byte line still fits and an 11-byte one restarts the file. An empty
    // file takes a line of any length, as restarting would gain nothing.
    if (s.size > 0 && s.size + line.size() > kLogSizeLimit)
        restart_file(s);
    // Reopening in restart_file can fail and leave fd at -1.
    if (s.fd < 0)
        return;
    fd::write_all(s.fd, line);
    s.size += line.size();
}

void flush() {
    Sink& s = sink();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0)
        ::fsync(s.fd);
}

} // namespace qlog
