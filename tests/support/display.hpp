#pragma once
// An X server for tests that need one: Xvfb, started once per test process when no display is
// set, and stopped when the process ends.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace testdisplay {

inline void ensure_display() {
    if (std::getenv("DISPLAY") != nullptr)
        return;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    static pid_t xvfb = 0;
    xvfb = fork();
    if (xvfb == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const auto fd = std::to_string(fds[1]);
        // -noreset: a server reset, when its last client leaves, refuses clients connecting then.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::atexit([] { kill(xvfb, SIGTERM); });
    char buf[16] = {};
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0) << "Xvfb did not start";
    setenv("DISPLAY", (":" + std::string(buf, std::strcspn(buf, "\n"))).c_str(), 1);
}

} // namespace testdisplay
