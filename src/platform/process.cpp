/*
 * Starts child programs, watches them through pidfds and collects their output. A spawn prepares
 * all data first, forks, and learns through a report pipe whether the exec worked. Each child
 * leads its own process group, and the Child object owns it: it can be signalled, polled and
 * waited for, and is killed and reaped at the latest when the object is destroyed. The rule
 * underneath is that the process id stays reserved until the reap, so signals to the group come
 * before it. Running with a time limit builds on this, and a separate line reader serves streams
 * that stay open.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace process {
namespace {

using namespace std::chrono_literals;

// Debian's glibc 2.36 declares these without C linkage; the system calls are the same.
int pidfd_open(pid_t pid, unsigned flags) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}
// A pidfd names one process and not a number, so the signal cannot reach a stranger that was given
// the same id.
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string errno_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The inherited environment with `set` replacing or adding its names.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        // An entry without '=' counts as a name in full, because substr then takes the whole text.
        const auto name = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [n, v] : set)
            replaced = replaced || n == name;
        if (!replaced)
            out.emplace_back(entry);
    }
    for (const auto& [n, v] : set)
        out.push_back(n + "=" + v);
    return out;
}

// Builds the null-terminated array execve expects. The pointers lead into `texts`, which must
// outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Yields the exit status, an empty optional when WNOHANG finds the child still running, or an
// errno. With WNOWAIT the child stays collectable, so the same status can be read again.
std::expected<std::optional<ExitStatus>, int> wait_status(int pidfd, int options) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | options);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(errno);
    // With WNOHANG, waitid also returns 0 when nothing has ended; the zeroed si_pid is what tells
    // the two apart.
    if (info.si_pid == 0)
        return std::nullopt;
    ExitStatus status;
    status.exited = info.si_code == CLD_EXITED;
    if (status.exited)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

// What the child does between fork and exec: system calls only, on data made before the
// fork. A failure is written to `report` as an errno; a successful exec closes it empty.
struct Launch {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd; // null: the caller's
    int out, err, report;
    pid_t parent;
};

[[noreturn]] void fail_launch(int report) {
    // Saved first, since the write may change errno. _exit then skips the exit handlers and stream
    // buffers copied from the parent, which would otherwise run or be flushed twice.
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void launch_child(const Launch& l) {
    // A group of its own, so a stop reaches whatever the child starts; killed with the thread
    // that started it, even when we end by SIGKILL.
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_launch(l.report);
    // The parent may have died before prctl took effect, and then no death signal would ever come.
    // A changed parent id shows that, and the child leaves without a report because nobody is
    // waiting for one.
    if (::getppid() != l.parent)
        ::_exit(127);
    // Default dispositions (an ignored SIGPIPE would be inherited) and an empty mask.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP are left out because their disposition cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input is /dev/null, so a child that reads it sees the end at once. dup2 clears
    // close-on-exec on the copies, which is why 0, 1 and 2 survive the exec.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(l.out, 1) < 0 || ::dup2(l.err, 2) < 0)
        fail_launch(l.report);
    if (l.cwd && ::chdir(l.cwd) != 0)
        fail_launch(l.report);
    // Every other descriptor of ours ends at the exec, the report pipe's included.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 65'536; ++fd)
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::execve(l.program, l.argv, l.envp);
    // Reached only when execve failed, as a successful one does not return.
    fail_launch(l.report);
}

// Forks and execs; 0 or the errno of the failed start.
int fork_exec(const Launch& launch, pid_t& pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    // Both ends are close-on-exec: a successful exec closes the child's write end, and the parent
    // reads that as the end of the pipe.
    fd::Unique report_r(report[0]), report_w(report[1]);
    Launch l = launch;
    l.report = report_w.get();
    pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0)
        launch_child(l);
    // The parent's own write end has to go before the read; while it is open the pipe never ends
    // and a successful start would block here forever.
    report_w.reset();
    int error = 0;
    ssize_t n;
    do {
        n = ::read(report_r.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    // The child that could not exec has already reported and is on its way out; waiting for it
    // here leaves no zombie, and the caller gets no id.
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    // A report of 0 would look like a successful start, so it becomes EIO.
    return error != 0 ? error : EIO;
}

} // namespace

std::string ExitStatus::text() const {
    return exited ? fmt::format("exit code {}", code) : fmt::format("signal {}", signal);
}

std::expected<Child, std::string> Child::spawn(const SpawnSpec& spec) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(errno_text(errno));
    fd::Unique out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        return std::unexpected(errno_text(errno));
    fd::Unique err_r(err[0]), err_w(err[1]);

    // The program is also argv[0]. execve does not search PATH, and the child changes to `cwd`
    // first, so a relative program path is resolved from there.
    std::vector<std::string> argv_texts{spec.program.string()};
    argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
    auto argv = pointers(argv_texts);
    auto env_texts = environment(spec.env_set);
    auto envp = pointers(env_texts);
    // All strings and arrays exist before the fork. Afterwards the child may not allocate: another
    // thread could have held the allocator's lock at that moment, and in the child it would never
    // be released.
    const Launch launch{spec.program.c_str(),
                        argv.data(),
                        envp.data(),
                        spec.cwd.empty() ? nullptr : spec.cwd.c_str(),
                        out_w.get(),
                        err_w.get(),
                        -1,
                        ::getpid()};

    pid_t pid = -1;
    int rc = 0;
    // ETXTBSY means the program file is still open for writing somewhere, for example in a child
    // another thread has just forked that has not reached its exec. It usually passes soon, so up
    // to 50 tries 10 ms apart wait about half a second; other errors end the loop at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        rc = fork_exec(launch, pid);
        if (rc != ETXTBSY)
            break;
        std::this_thread::sleep_for(10ms);
    }
    if (rc != 0)
        return std::unexpected(errno_text(rc));

    Child child;
    child.pid_ = pid;
    child.reaped_ = false;
    // Opening by number is sound here: the child has not been waited for, so its id cannot belong
    // to another process even if it has already ended.
    child.pidfd_ = fd::Unique(pidfd_open(pid, 0));
    // Without a pidfd the object could not manage the child, so it is killed by number and
    // collected on the spot.
    if (!child.pidfd_.valid()) {
        const int error = errno;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int ignored;
        ::waitpid(pid, &ignored, 0);
        child.reaped_ = true;
        return std::unexpected(errno_text(error));
    }
    // Only the read ends are kept. The write ends close when this function returns, so the reader
    // sees the end of a stream once the child's side has closed it.
    child.stdout_ = std::move(out_r);
    child.stderr_ = std::move(err_r);
    return child;
}

// The source is left marked as reaped, so its destructor neither signals nor waits for the child
// that has moved.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped before its fields are overwritten; otherwise
        // it would run on with no owner.
        release_child();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        reaped_ = std::exchange(other.reaped_, true);
    }
    return *this;
}

Child::~Child() {
    release_child();
}

void Child::release_child() {
    if (reaped_ || !pidfd_.valid())
        return;
    // Looks without collecting: a child that has ended needs no signal, while one still running,
    // or one whose state cannot be read, is killed so that the wait in reap() can finish.
    if (auto status = exited(); !status || !*status)
        signal(SIGKILL);
    reap();
}

bool Child::signal(int sig) const {
    if (reaped_)
        return true;
    // Until the child is reaped its id cannot be reused, so the group it leads is still ours.
    (void)::kill(-pid_, sig);
    // The second send reaches a child that has moved to another group. ESRCH counts as success,
    // since a process that is gone needs no signal.
    if (pidfd_send_signal(pidfd_.get(), sig) == 0)
        return true;
    return errno == ESRCH;
}

std::expected<std::optional<ExitStatus>, int> Child::exited() const {
    if (reaped_)
        return std::unexpected(ECHILD);
    // WNOHANG returns at once and WNOWAIT leaves the child for reap(), so this may be called any
    // number of times. After the reap there is nothing to ask, hence ECHILD.
    return wait_status(pidfd_.get(), WNOHANG | WNOWAIT);
}

std::expected<std::optional<ExitStatus>, int>
Child::wait_for(std::chrono::milliseconds timeout) const {
    if (reaped_)
        return std::unexpected(ECHILD);
    // A pidfd becomes readable when its process ends. The result of poll is not used: exited()
    // tells an end from a timeout, which is an empty optional. A negative timeout waits without
    // limit.
    pollfd p{pidfd_.get(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return exited();
}

// Blocks until the child ends. The order matters: wait without collecting, kill the group while
// the leader's id is still reserved, then collect. Collecting first would free the id, and the
// kill could hit an unrelated group. A second call returns an empty optional.
std::optional<ExitStatus> Child::reap() {
    if (reaped_)
        return std::nullopt;
    // What the child left running in its group ends with it.
    (void)wait_status(pidfd_.get(), WNOWAIT);
    (void)::kill(-pid_, SIGKILL);
    auto status = wait_status(pidfd_.get(), 0);
    reaped_ = true;
    return status ? *status : std::nullopt;
}

// A result without a status means the time ran out or the wait failed; the output read until then
// is still returned. An error is returned only when the start fails.
std::expected<Finished, std::string> run(const SpawnSpec& spec, std::chrono::milliseconds limit,
                                         std::size_t max_output) {
    auto child = Child::spawn(spec);
    if (!child)
        return std::unexpected(child.error());
    fd::Unique out = child->take_stdout(), err = child->take_stderr();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Never below 0, because poll takes a negative timeout as no limit.
    const auto left = [&] {
        return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             deadline - std::chrono::steady_clock::now())
                                             .count());
    };
    Finished finished;
    // Both streams are drained, so a chatty child never blocks on a full pipe.
    std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
    std::array<char, 16384> buffer;
    // Ends when both streams have closed or the time is up. A process the child left behind with
    // the pipes still open keeps the loop going until the limit, even if the child itself has
    // ended.
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && left() > 0) {
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left()));
        if (n < 0 && errno != EINTR)
            break;
        for (std::size_t i = 0; n > 0 && i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0) {
                // poll ignores entries with a negative descriptor, so a finished stream no longer
                // wakes it.
                fds[i].fd = -1;
                continue;
            }
            // Standard error is read and dropped, as is output past the cap. With max_output 10, 8
            // bytes stored and 5 read, only 2 are added, and reading goes on so the child can
            // still finish.
            if (i == 0 && finished.out.size() < max_output)
                finished.out.append(buffer.data(), std::min(static_cast<std::size_t>(got),
                                                            max_output - finished.out.size()));
        }
    }
    // With no time left this is a plain look, so a child that ended just in time still gets its
    // status.
    auto ended = child->wait_for(std::chrono::milliseconds(left()));
    if (!ended || !*ended) {
        child->signal(SIGKILL);
        child->reap();
        return finished;
    }
    finished.status = child->reap();
    return finished;
}

// Calls `on_line` for each line without its LF, until the stream ends, the callback returns false
// or `stop_fd` becomes readable. A negative `stop_fd` means there is none. `max_line` must be
// above 0, or the splitting loop below would never end.
void read_lines(int fd, int stop_fd, const std::function<bool(std::string_view)>& on_line,
                std::size_t max_line) {
    char buffer[8192];
    std::string line;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked before the data, so a stop wins even when more output is waiting; an unfinished
        // line is dropped.
        if (stop_fd >= 0 && (fds[1].revents & POLLIN))
            return;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (n == 0)
            break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        // One read may hold several lines or only part of one; `line` carries the unfinished part
        // over to the next read.
        while (!chunk.empty()) {
            const auto lf = chunk.find('\n');
            const auto take = lf == std::string_view::npos ? chunk.size() : lf;
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(lf == std::string_view::npos ? take : take + 1);
            // Keeps memory bounded when no LF comes. With max_line 4, "abcdefghij" is passed on as
            // "abcd" and "efgh", and "ij" waits for more.
            while (line.size() >= max_line) {
                if (!on_line(std::string_view(line).substr(0, max_line)))
                    return;
                line.erase(0, max_line);
            }
            if (lf != std::string_view::npos) {
                if (!on_line(line))
                    return;
                line.clear();
            }
        }
    }
    // Text after the last LF still counts as a line once the stream has ended.
    if (!line.empty())
        on_line(line);
}

// Counts the processors this thread may run on, which an affinity mask can make fewer than the
// machine has. 0 means unknown, so a caller must not divide by it or use it as a thread count
// unchecked.
unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

} // namespace process
