// Child processes on the real system: failures to start, the descriptors a child gets, and
// that no child outlives its group's stop, its reaping or the death of its parent.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/support/test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the child writes to its standard output, up to its end.
std::string read_all(process::Child& child) {
    fd::Unique out = child.take_stdout();
    std::string text;
    process::read_lines(out.get(), -1, [&](std::string_view line) {
        text.append(line).push_back('\n');
        return true;
    });
    return text;
}

// The first line the child writes: a process id.
pid_t first_pid(fd::Unique& out) {
    pid_t pid = -1;
    process::read_lines(out.get(), -1, [&](std::string_view line) {
        pid = static_cast<pid_t>(std::stoi(std::string(line)));
        return false;
    });
    return pid;
}

// A handle on a process that is not our child, taken while it runs.
fd::Unique watch(pid_t pid) {
    return fd::Unique(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the watched process ends within a generous wait.
bool ends(const fd::Unique& watched) {
    pollfd p{watched.get(), POLLIN, 0};
    return ::poll(&p, 1, 30'000) == 1;
}

TEST(Process, StartFailuresAreErrorTexts) {
    const fs::path dir = fs::temp_directory_path();
    struct Case {
        process::SpawnSpec spec;
        std::string error;
    };
    const Case cases[] = {
        {{dir / "quen-no-such-program", {}, {}, {}}, "No such file or directory (os error 2)"},
        {{"/bin/true", {}, dir / "quen-no-such-folder", {}},
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto child = process::Child::spawn(c.spec);
        ASSERT_FALSE(child) << c.spec.program;
        EXPECT_EQ(child.error(), c.error) << c.spec.program;
    }
}

TEST(Process, ChildGetsOnlyItsThreeDescriptorsAndDefaultSignals) {
    // An ignored SIGPIPE of ours would otherwise reach the child.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    auto child = process::Child::spawn(
        {"/bin/sh",
         {"-c", "cd /proc/self/fd && echo *; grep -E '^(SigIgn|SigBlk)' /proc/self/status"},
         "/",
         {{"QUEN_PROBE", "1"}}});
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(child) << child.error();
    const std::string out = read_all(*child);
    auto status = child->reap();
    ASSERT_TRUE(status && status->success()) << out;
    // The shell's own listing descriptor may show up as a fourth entry; none of ours do.
    EXPECT_TRUE(out.starts_with("0 1 2\n") || out.starts_with("0 1 2 3\n")) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
}

// A stop reaches what the child started, and reaping the child ends what it left behind.
TEST(Process, TheChildsGroupEndsWithIt) {
    struct Case {
        const char* what;
        const char* script;
        bool stop;
    };
    const Case cases[] = {
        {"stopped", "sleep 300 & echo $!; wait", true},
        {"left behind", "sleep 300 & echo $!", false},
    };
    for (const auto& c : cases) {
        auto child = process::Child::spawn({"/bin/sh", {"-c", c.script}, {}, {}});
        ASSERT_TRUE(child) << child.error();
        fd::Unique out = child->take_stdout();
        const pid_t grandchild = first_pid(out);
        ASSERT_GT(grandchild, 0) << c.what;
        fd::Unique watched = watch(grandchild);
        ASSERT_TRUE(watched.valid()) << c.what;
        if (c.stop) {
            EXPECT_TRUE(child->signal(SIGTERM));
        }
        child->reap();
        EXPECT_TRUE(ends(watched)) << c.what << ": the group's sleep still runs";
    }
}

// A driver that spawns a child through the helper is killed by SIGKILL: the child goes too.
TEST(Process, ChildDiesWithItsParent) {
    auto driver = process::Child::spawn({QUEN_SPAWN_DRIVER, {"/bin/sleep", "300"}, {}, {}});
    ASSERT_TRUE(driver) << driver.error();
    fd::Unique out = driver->take_stdout();
    const pid_t child = first_pid(out);
    ASSERT_GT(child, 0);
    fd::Unique watched = watch(child);
    ASSERT_TRUE(watched.valid());
    // The driver alone: the child leads a group of its own, so only its parent's death ends it.
    ASSERT_EQ(::syscall(SYS_pidfd_send_signal, driver->pidfd(), SIGKILL, nullptr, 0), 0);
    ASSERT_TRUE(driver->wait_for(30s));
    EXPECT_TRUE(ends(watched)) << "the child outlived its parent";
    driver->reap();
}

TEST(Process, RunEndsAtItsLimitAndKeepsTheFirstOutput) {
    auto chatty = process::run(
        {"/bin/sh", {"-c", "head -c 100000 /dev/zero; echo err >&2"}, {}, {}}, 30s, 10);
    ASSERT_TRUE(chatty) << chatty.error();
    ASSERT_TRUE(chatty->status);
    EXPECT_TRUE(chatty->status->success());
    EXPECT_EQ(chatty->out, std::string(10, '\0'));

    const auto started = std::chrono::steady_clock::now();
    auto hung =
        process::run({"/bin/sh", {"-c", "echo started; sleep 300 & wait"}, {}, {}}, 1s, 100);
    ASSERT_TRUE(hung) << hung.error();
    EXPECT_FALSE(hung->status) << "killed at the limit";
    EXPECT_EQ(hung->out, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the group's sleep kept a pipe";

    auto missing = process::run({"/nonexistent/quen-tool", {}, {}, {}}, 1s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

} // namespace
