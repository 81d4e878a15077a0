/*
 * Turns panics, stray exceptions, std::terminate and fatal signals into one text block with
 * thread, message, location and backtrace. The entry points meet in report, which appends the
 * block to the crash file and then logs it. The file is skipped until set_crash_log_dir has been
 * called, so that call belongs early in start-up. A Panic is reported where it is raised, and
 * panic_guard then just logs that the work stopped; other exceptions are reported when the guard
 * catches them.
 */
#include "core/diag.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log.hpp"

namespace diag {
namespace {

constexpr std::string_view kTarget = "quen_lib::diag";
constexpr std::string_view kNonString = "(non-string panic payload)";

thread_local std::string t_thread_name;

// The first caller writes `path` and then stores `set` with release order; readers load `set` with
// acquire before touching `path`, so they need no lock.
struct CrashDir {
    std::once_flag once;
    std::filesystem::path path;
    std::atomic<bool> set{false};
};
CrashDir& crash_dir() {
    // Not deleted, so a report made while statics are being destroyed still finds it.
    static CrashDir* instance = new CrashDir;
    return *instance;
}

// On Linux the main thread's id equals the process id.
bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::string capture_backtrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += fmt::format("{:>4}: {}\n", i, symbols ? symbols[i] : "?");
    }
    // One free releases the array and its strings together; the pointer is null when the symbols
    // could not be allocated, which free accepts.
    std::free(symbols);
    // crash_report adds its own newline after the backtrace.
    if (!text.empty()) text.pop_back();
    return text;
}

std::int64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : ms;
}

void append_to_crash_file(std::string_view block) {
    auto& dir = crash_dir();
    if (!dir.set.load(std::memory_order_acquire)) return;
    std::error_code ec;
    std::filesystem::create_directories(dir.path, ec);
    auto file = dir.path / "quen-crash.log";
    struct stat st{};
    // Checked before the append, so the file may pass the limit by one block; the next report then
    // starts a new file.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kCrashLogLimit)
        ::unlink(file.c_str());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // One append per block, so blocks from several threads never interleave.
    [[maybe_unused]] auto n = ::write(fd, block.data(), block.size());
    ::close(fd);
}

void report(std::string_view message, std::string_view location) {
    std::string block = crash_report(QUEN_VERSION, unix_ms_now(), thread_name(), message,
                                     location.empty() ? "?" : location, capture_backtrace());
    append_to_crash_file(block);
    qlog::write(qlog::Level::Error, kTarget, block);
    // Flushed at once because the terminate and signal hooks are about to end the process.
    qlog::flush();
}

std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    // terminate can also be called with no exception in flight, and then there is no message to
    // read.
    std::string message = std::current_exception() ? panic_message(std::current_exception())
                                                   : std::string("terminate called");
    report(message, {});
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void on_fatal_signal(int sig) {
    // Best effort: formatting allocates, but the process is going down anyway.
    static std::atomic<bool> entered{false};
    // A fault inside report itself comes back here; the flag skips the second report and lets the
    // process end.
    if (!entered.exchange(true)) report(fmt::format("fatal signal {} ({})", sig, strsignal(sig)), {});
    // Back to the default action, so the process ends by the same signal it received.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

std::string panic_message(std::exception_ptr error) {
    try {
        // Rethrowing is how the type behind the pointer is found; a null pointer falls through to
        // the text at the end.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : std::string(kNonString);
    } catch (...) {
    }
    return std::string(kNonString);
}

void panic(std::string_view message, std::source_location where) {
    // Reported before the throw, while the stack still shows where the panic happened.
    report(message, fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()));
    throw Panic(std::string(message));
}

// Runs the body on the calling thread and swallows what it throws; false tells the caller that it
// did not finish.
bool panic_guard(std::string_view name, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const Panic& p) {
        qlog::error(kTarget, "{} stopped after a panic ({}); playback is not affected", name,
                    p.what());
    } catch (...) {
        // Anything else escaped without passing the hook: report it here.
        std::string message = panic_message(std::current_exception());
        report(message, {});
        qlog::error(kTarget, "{} stopped after a panic ({}); playback is not affected", name,
                    message);
    }
    return false;
}

void set_thread_name(std::string_view name) {
    t_thread_name = std::string(name);
    // Linux allows 15 bytes and a NUL and refuses longer names, so the system gets a cut copy
    // while t_thread_name keeps the whole.
    std::string system_name(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

std::string thread_name() {
    if (!t_thread_name.empty()) return t_thread_name;
    return is_main_thread() ? "main" : "unnamed";
}

void set_crash_log_dir(std::filesystem::path dir) {
    auto& d = crash_dir();
    // The first directory stays; later calls change nothing.
    std::call_once(d.once, [&] {
        d.path = std::move(dir);
        d.set.store(true, std::memory_order_release);
    });
}

std::filesystem::path crash_log_dir() {
    auto& d = crash_dir();
    return d.set.load(std::memory_order_acquire) ? d.path : std::filesystem::path{};
}

std::string crash_report(std::string_view version, std::int64_t unix_ms, std::string_view thread,
                         std::string_view message, std::string_view location,
                         std::string_view backtrace) {
    return fmt::format("==== Quen {} panic at {} (unix ms) ====\nthread: {}\nmessage: {}\n"
                       "location: {}\nbacktrace:\n{}\n",
                       version, unix_ms, thread, message, location, backtrace);
}

void write_crash_log(std::string_view message, std::string_view location) {
    report(message, location);
}

void install_crash_hooks() {
    // To be called once: a second call would save on_terminate as its own predecessor, and it
    // would then call itself.
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, on_fatal_signal);
}

} // namespace diag
