#pragma once
// Child processes of the program (recognizers, downloaded tools): started from an argument
// vector, never through a shell, with standard input from /dev/null, standard output and error
// on pipes and no other descriptor of ours. The child is held by a pidfd and is reaped only by
// its owner, so a signal never reaches a reused process id.
//
// A child leads a process group of its own: a signal goes to the whole group, and what is left
// of the group is killed when the child is reaped. It is killed (SIGKILL) when the thread that
// spawned it ends, the process's end by a crash or SIGKILL included, so spawn from the thread
// that waits for the child.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/fd.hpp"

namespace process {

struct SpawnSpec {
    std::filesystem::path program;                            // run as given, no PATH search
    std::vector<std::string> args;                            // after argv[0]
    std::filesystem::path cwd;                                // empty: the caller's
    std::vector<std::pair<std::string, std::string>> env_set; // replace or add to the inherited
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    bool exited = false; // false: ended by `signal`
    int code = 0;
    int signal = 0;
    bool success() const { return exited && code == 0; }
    std::string text() const; // "exit code 3", "signal 9"
};

class Child {
  public:
    // The errno text of the failure when the process cannot be started. A program that is
    // still being written (ETXTBSY) is tried again for a short while.
    static std::expected<Child, std::string> spawn(const SpawnSpec& spec);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running is killed; an unreaped one is reaped.
    ~Child();

    pid_t pid() const { return pid_; }
    int pidfd() const { return pidfd_.get(); }
    // The read ends of the child's standard output and error, once each.
    fd::Unique take_stdout() { return std::move(stdout_); }
    fd::Unique take_stderr() { return std::move(stderr_); }

    // Sends `sig` to the child and its group; a child that has already ended counts as success.
    bool signal(int sig) const;
    // The exit status once the child has ended, without reaping it; none while it runs; the
    // errno when the test fails.
    std::expected<std::optional<ExitStatus>, int> exited() const;
    // Waits at most `timeout` for the end of the child (not reaping it).
    std::expected<std::optional<ExitStatus>, int> wait_for(std::chrono::milliseconds timeout) const;
    // Reaps the ended child (waiting for its end first, then killing what is left of its group);
    // after this the pid may be reused.
    std::optional<ExitStatus> reap();

  private:
    Child() = default;
    void release_child();

    pid_t pid_ = -1;
    fd::Unique pidfd_;
    fd::Unique stdout_, stderr_;
    bool reaped_ = true;
};

// A child run to its end: its status (none when it was killed at the time limit) and the
// first `max_output` bytes of its standard output.
struct Finished {
    std::optional<ExitStatus> status;
    std::string out;
};
// Starts the child and reads both its streams (standard error is dropped) until it ends or
// `limit` has passed; a child still running then is killed with its group. Fails with the
// start's error text.
std::expected<Finished, std::string> run(const SpawnSpec& spec, std::chrono::milliseconds limit,
                                         std::size_t max_output = 0);

// Reads `fd` through an 8,192-byte buffer and hands over each line without its line feed (a
// last line without one too; a line longer than `max_line` bytes in pieces of that size). Ends
// at the end of the stream, on a read failure, when `on_line` answers false, or as soon as
// `stop_fd` becomes readable.
void read_lines(int fd, int stop_fd, const std::function<bool(std::string_view)>& on_line,
                std::size_t max_line = 65'536);

// Processors this process may run on (sched_getaffinity); 0 when that cannot be read.
unsigned available_processors();

} // namespace process
