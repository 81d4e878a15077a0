/*
 * Records panics, terminations and fatal signals in the log and a crash file, and lets a worker's
 * exception end only that worker's run. Ordinary code goes through report(), which builds strings
 * freely; the signal handler writes the same layout with fixed buffers and plain system calls.
 * set_crash_log_dir must run before either path can write the crash file; until then a block goes
 * to the log alone. install_crash_hooks connects the terminate and signal handlers. panic()
 * reports first and then throws Panic, so panic_guard knows that such an exception needs no second
 * report.
 */
#include "base/diag.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/log.hpp"

namespace diag {
namespace {

constexpr std::string_view kTarget = "base::diag";
constexpr std::string_view kNonString = "(non-string panic payload)";

// Empty until set_thread_name runs on this thread; thread_name() then answers "main" or "unnamed".
thread_local std::string t_thread_name;
// The same name in fixed storage, for the fatal-signal handler, which may not allocate.
thread_local char t_signal_name[32] = {};

// The crash file's folder and path in fixed storage, written once before any signal can read
// them.
struct SignalPaths {
    char dir[2048] = {};
    char file[2048] = {};
    // Set with release order after both texts are complete. append_signal_block loads it with
    // acquire order, so it never reads a half-written path.
    std::atomic<bool> ready{false};
};
SignalPaths& signal_paths() {
    // Allocated once and never freed, so it stays usable while static objects are destroyed at
    // exit.
    static SignalPaths* instance = new SignalPaths;
    return *instance;
}

bool copy_text(char* out, std::size_t capacity, std::string_view text) {
    // The closing zero needs a byte too: a capacity of 2048 takes at most 2047 bytes. A longer
    // text leaves out untouched.
    if (text.size() >= capacity)
        return false;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

// path is written once, inside once, and set is raised after it. Readers test set first and then
// read path without a lock.
struct CrashDir {
    std::once_flag once;
    std::filesystem::path path;
    std::atomic<bool> set{false};
};
CrashDir& crash_dir() {
    static CrashDir* instance = new CrashDir;
    return *instance;
}

bool is_main_thread() {
    // On Linux the first thread's kernel id equals the process id.
    return ::syscall(SYS_gettid) == ::getpid();
}

std::string capture_backtrace() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    // backtrace_symbols gives one allocated block that holds both the pointers and their texts, so
    // a single free is enough. When it returns null, each frame is printed as "?".
    char** symbols = ::backtrace_symbols(frames, n);
    std::string text;
    for (int i = 0; i < n; ++i) {
        text += fmt::format("{:>4}: {}\n", i, symbols ? symbols[i] : "?");
    }
    std::free(symbols);
    // The last line break goes, because crash_report adds its own after the backtrace.
    if (!text.empty())
        text.pop_back();
    return text;
}

std::int64_t unix_ms_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 gives 0.
    return ms < 0 ? 0 : ms;
}

void append_to_crash_file(std::string_view block) {
    auto& dir = crash_dir();
    if (!dir.set.load(std::memory_order_acquire))
        return;
    // The error is not looked at: when the folder could not be made, the open below fails and the
    // block is dropped.
    std::error_code ec;
    std::filesystem::create_directories(dir.path, ec);
    auto file = dir.path / "quen-crash.log";
    struct stat st {};
    // The size is tested before the append. A file of exactly 524288 bytes is kept and grows by
    // one more block; one byte more and it is deleted first.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kCrashLogLimit)
        ::unlink(file.c_str());
    // Mode 0600 keeps the file to its owner, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // One append per block, so blocks from several threads never interleave.
    [[maybe_unused]] auto n = ::write(fd, block.data(), block.size());
    ::close(fd);
}

void report(std::string_view message, std::string_view location) {
    std::string block = crash_report(QUEN_VERSION, unix_ms_now(), thread_name(), message,
                                     location.empty() ? "?" : location, capture_backtrace());
    // The crash file comes before the log, and the log is flushed at once, because on_terminate
    // ends the process right after this.
    append_to_crash_file(block);
    qlog::write(qlog::Level::Error, kTarget, block);
    qlog::flush();
}

// Filled by install_crash_hooks, so that on_terminate can hand over to the handler that was there
// before.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    // terminate can also be reached without an exception in flight, for example when a std::thread
    // is destroyed while still joinable.
    std::string message = std::current_exception() ? panic_message(std::current_exception())
                                                   : std::string("terminate called");
    report(message, {});
    if (g_previous_terminate)
        g_previous_terminate();
    // Reached when there was no earlier handler or when it returned. The SIGABRT that abort raises
    // goes to on_fatal_signal once the hooks are installed.
    std::abort();
}

// A report built in a fixed buffer: nothing here allocates, locks or formats through libc.
class SignalText {
  public:
    void put(std::string_view text) {
        // Text is cut to the room left. With 8190 of the 8192 bytes used, a text of 5 bytes adds
        // 2, and later ones add none.
        const std::size_t n = std::min(text.size(), sizeof data_ - size_);
        std::memcpy(data_ + size_, text.data(), n);
        size_ += n;
    }
    // Digits come out lowest first, so they are stored and then written backwards after the
    // padding. The value 7 with width 4 and a space as fill gives three spaces and "7"; a number
    // wider than width is written whole. The do loop makes 0 print as "0".
    void put_number(std::uint64_t value, int width = 0, char fill = '0') {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = n; i < width; ++i)
            put(std::string_view(&fill, 1));
        while (n > 0)
            put(std::string_view(&digits[--n], 1));
    }
    void put_hex(std::uintptr_t value) {
        constexpr char kDigits[] = "0123456789abcdef";
        // Two hex digits for each byte of the value hold any address.
        char digits[2 * sizeof value];
        int n = 0;
        do {
            digits[n++] = kDigits[value & 0xf];
            value >>= 4;
        } while (value != 0);
        put("0x");
        while (n > 0)
            put(std::string_view(&digits[--n], 1));
    }
    std::string_view view() const { return {data_, size_}; }

  private:
    // Left without initial values: view() shows just the first size_ bytes, which put() has
    // filled.
    char data_[8192];
    std::size_t size_ = 0;
};

void write_fd(int fd, std::string_view text) {
    // A short write goes on with the rest, and one interrupted by a signal is tried again. Any
    // other error gives up, as there is nowhere left to report it.
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The log line's "[date][time]" for a UTC time, by the civil-from-days rule.
void put_log_stamp(SignalText& out, std::int64_t seconds) {
    // seconds must not be negative, since these divisions round toward zero; report_signal clamps
    // it to 0.
    const std::int64_t days = seconds / 86400, rest = seconds % 86400;
    // Days are counted from 1 March of year 0 and split into eras of 400 years, each 146097 days
    // long. For 1 January 1970 days is 0, z is 719468, era is 4 and doe is 135080.
    const std::int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // The year starts in March here, which puts the leap day at its end. With doe 135080, yoe is
    // 369, doy is 306 and mp is 10.
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    // mp 0 is March and mp 10 is January, so January and February belong to the next calendar
    // year. The example gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    out.put("[");
    out.put_number(static_cast<std::uint64_t>(year), 4);
    out.put("-");
    out.put_number(static_cast<std::uint64_t>(month), 2);
    out.put("-");
    out.put_number(static_cast<std::uint64_t>(day), 2);
    out.put("][");
    out.put_number(static_cast<std::uint64_t>(rest / 3600), 2);
    out.put(":");
    out.put_number(static_cast<std::uint64_t>(rest / 60 % 60), 2);
    out.put(":");
    out.put_number(static_cast<std::uint64_t>(rest % 60), 2);
    out.put("]");
}

void append_signal_block(std::string_view block) {
    auto& paths = signal_paths();
    if (!paths.ready.load(std::memory_order_acquire))
        return;
    char prefix[sizeof paths.dir];
    // Makes each folder of the path in turn: for "/a/b" first "/a", then "/a/b". Starting at 1
    // passes over the leading slash, and a folder that already exists just makes mkdir fail, which
    // is ignored.
    for (std::size_t i = 1; paths.dir[i - 1] != '\0'; ++i) {
        if (paths.dir[i] != '/' && paths.dir[i] != '\0')
            continue;
        std::memcpy(prefix, paths.dir, i);
        prefix[i] = '\0';
        ::mkdir(prefix, 0700);
    }
    struct stat st {};
    if (::stat(paths.file, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kCrashLogLimit)
        ::unlink(paths.file);
    const int fd = ::open(paths.file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    [[maybe_unused]] auto n = ::write(fd, block.data(), block.size()); // one append per block
    ::close(fd);
}

void report_signal(int sig) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Clamped because put_log_stamp and put_number take no negative times.
    const std::int64_t seconds = now.tv_sec < 0 ? 0 : now.tv_sec;
    const char* name = t_signal_name[0] != '\0' ? t_signal_name
                       : is_main_thread()       ? "main"
                                                : "unnamed";
    // glibc gives a fixed, untranslated text here, and null for a number it does not know.
    const char* description = ::sigdescr_np(sig);
    static SignalText block; // static: a stack overflow leaves little room on the stack
    // The layout repeats the one in crash_report, which cannot be used here because it allocates.
    // A change to one belongs in the other too.
    block.put("==== Quen " QUEN_VERSION " panic at ");
    // Whole seconds become milliseconds and the nanoseconds are cut down to them: 5 s and
    // 250000000 ns give 5250.
    block.put_number(static_cast<std::uint64_t>(seconds) * 1000 +
                     static_cast<std::uint64_t>(now.tv_nsec / 1'000'000));
    block.put(" (unix ms) ====\nthread: ");
    block.put(name);
    block.put("\nmessage: fatal signal ");
    block.put_number(static_cast<std::uint64_t>(sig));
    block.put(" (");
    block.put(description ? description : "unknown signal");
    block.put(")\nlocation: ?\nbacktrace:\n");
    // Addresses alone are written, because backtrace_symbols allocates. A frame takes up to 25
    // bytes on a 64-bit system, so 64 frames need about 1600 of the block's 8192.
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    for (int i = 0; i < count; ++i) {
        block.put_number(static_cast<std::uint64_t>(i), 4, ' ');
        block.put(": ");
        block.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
        block.put("\n");
    }
    append_signal_block(block.view());

    static SignalText line;
    put_log_stamp(line, seconds);
    line.put("[");
    line.put(kTarget);
    line.put("][ERROR] ");
    line.put(block.view());
    line.put("\n");
    // The sinks are written directly, since the ordinary log call may lock or allocate.
    const auto sinks = qlog::signal_sinks();
    if (sinks.to_stdout)
        write_fd(STDOUT_FILENO, line.view());
    // A negative descriptor means there is no log file to write to.
    if (sinks.file >= 0)
        write_fd(sinks.file, line.view());
}

void on_fatal_signal(int sig) {
    // Only the first fatal signal is reported. A second one, from another thread or from a crash
    // inside report_signal itself, goes straight to the default action, so reporting cannot loop.
    // Restoring SIG_DFL and raising the signal again lets the process die by its real cause, with
    // the matching exit status.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true))
        report_signal(sig);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

std::string panic_message(std::exception_ptr error) {
    try {
        // Rethrowing is how the payload's type is found. Thrown std::string and C string values
        // give their own text too; a null error, a null C string or any other type falls through
        // to the fixed text.
        if (error)
            std::rethrow_exception(error);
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
    // The report is made before the throw, while the failing frames are still on the stack for the
    // backtrace.
    report(message, fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()));
    throw Panic(std::string(message));
}

bool panic_guard(std::string_view name, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const Panic& p) {
        // panic() has already written the crash block for this one, so a log line is enough.
        qlog::error(kTarget, "{} stopped after a panic ({}); playback is not affected", name,
                    p.what());
    } catch (...) {
        // Anything else escaped without passing the hook: report it here.
        std::string message = panic_message(std::current_exception());
        // The stack has unwound by now: the backtrace shows this guard instead of the throwing
        // code, and the empty location is printed as "?".
        report(message, {});
        qlog::error(kTarget, "{} stopped after a panic ({}); playback is not affected", name,
                    message);
    }
    return false;
}

void set_thread_name(std::string_view name) {
    t_thread_name = std::string(name);
    // Keeps at most 31 bytes, which leaves room for the closing zero.
    const auto kept = name.substr(0, sizeof t_signal_name - 1);
    std::memcpy(t_signal_name, kept.data(), kept.size());
    t_signal_name[kept.size()] = '\0';
    // pthread_setname_np refuses a name longer than 15 bytes outright, so it is cut here first.
    std::string system_name(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

std::string thread_name() {
    if (!t_thread_name.empty())
        return t_thread_name;
    return is_main_thread() ? "main" : "unnamed";
}

void set_crash_log_dir(std::filesystem::path dir) {
    auto& d = crash_dir();
    // The first folder stays: later calls have no effect.
    std::call_once(d.once, [&] {
        d.path = std::move(dir);
        auto& paths = signal_paths();
        // If either path is too long for its buffer, ready stays false. The signal path then
        // writes no crash file, while append_to_crash_file still does.
        if (copy_text(paths.dir, sizeof paths.dir, d.path.string()) &&
            copy_text(paths.file, sizeof paths.file, (d.path / "quen-crash.log").string()))
            paths.ready.store(true, std::memory_order_release);
        d.set.store(true, std::memory_order_release);
    });
}

std::filesystem::path crash_log_dir() {
    auto& d = crash_dir();
    // An empty path until set_crash_log_dir has run.
    return d.set.load(std::memory_order_acquire) ? d.path : std::filesystem::path{};
}

std::string crash_report(std::string_view version, std::int64_t unix_ms, std::string_view thread,
                         std::string_view message, std::string_view location,
                         std::string_view backtrace) {
    // report_signal writes this same layout piece by piece; keep the two in step.
    return fmt::format("==== Quen {} panic at {} (unix ms) ====\nthread: {}\nmessage: {}\n"
                       "location: {}\nbacktrace:\n{}\n",
                       version, unix_ms, thread, message, location, backtrace);
}

void write_crash_log(std::string_view message, std::string_view location) {
    report(message, location);
}

void install_crash_hooks() {
    g_previous_terminate = std::set_terminate(on_terminate);
    // The first backtrace loads the unwinder, which allocates: done here, not in a signal.
    void* frames[4];
    (void)::backtrace(frames, 4);
    // A stack overflow leaves no stack for the handler: this thread gets one of its own.
    static std::vector<char> alternate(
        std::max(static_cast<std::size_t>(SIGSTKSZ), std::size_t{64 * 1024}));
    stack_t stack{};
    // The kernel keeps using this memory after the function returns, which is why the vector is
    // static.
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // SA_ONSTACK takes the alternate stack where the thread has one; a thread without one runs the
    // handler on its normal stack.
    action.sa_flags = SA_ONSTACK;
    // No further signals are held back while the handler runs; its entered flag deals with a
    // second fatal one.
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(sig, &action, nullptr);
}

} // namespace diag
