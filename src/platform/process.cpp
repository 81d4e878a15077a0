#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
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
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string errno_text(int error) {
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// The inherited environment with `set` replacing or adding its names.
std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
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

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

std::expected<std::optional<ExitStatus>, int> wait_status(int pidfd, int options) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | options);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return std::unexpected(errno);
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

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa.actions, err_w.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    if (!spec.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&fa.actions, spec.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions and an empty mask, whatever ours are.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv_texts{spec.program.string()};
    argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
    auto argv = pointers(argv_texts);
    auto env_texts = environment(spec.env_set);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    int rc = 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        rc =
            ::posix_spawn(&pid, spec.program.c_str(), &fa.actions, &attr, argv.data(), envp.data());
        if (rc != ETXTBSY)
            break;
        std::this_thread::sleep_for(10ms);
    }
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected(errno_text(rc));

    Child child;
    child.pid_ = pid;
    child.reaped_ = false;
    child.pidfd_ = fd::Unique(pidfd_open(pid, 0));
    if (!child.pidfd_.valid()) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int ignored;
        ::waitpid(pid, &ignored, 0);
        child.reaped_ = true;
        return std::unexpected(errno_text(error));
    }
    child.stdout_ = std::move(out_r);
    child.stderr_ = std::move(err_r);
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)),
      reaped_(std::exchange(other.reaped_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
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
    if (auto status = exited(); !status || !*status)
        signal(SIGKILL);
    reap();
}

bool Child::signal(int sig) const {
    if (pidfd_send_signal(pidfd_.get(), sig) == 0)
        return true;
    return errno == ESRCH;
}

std::expected<std::optional<ExitStatus>, int> Child::exited() const {
    if (reaped_)
        return std::unexpected(ECHILD);
    return wait_status(pidfd_.get(), WNOHANG | WNOWAIT);
}

std::expected<std::optional<ExitStatus>, int>
Child::wait_for(std::chrono::milliseconds timeout) const {
    if (reaped_)
        return std::unexpected(ECHILD);
    pollfd p{pidfd_.get(), POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    return exited();
}

std::optional<ExitStatus> Child::reap() {
    if (reaped_)
        return std::nullopt;
    auto status = wait_status(pidfd_.get(), 0);
    reaped_ = true;
    return status ? *status : std::nullopt;
}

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
        while (!chunk.empty()) {
            const auto lf = chunk.find('\n');
            const auto take = lf == std::string_view::npos ? chunk.size() : lf;
            line.append(chunk.substr(0, take));
            chunk.remove_prefix(lf == std::string_view::npos ? take : take + 1);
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
    if (!line.empty())
        on_line(line);
}

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

} // namespace process
