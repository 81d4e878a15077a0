/*
 * Checks how panics and fatal signals end up as a block in the crash file and a line in the log.
 * The fixture points both at files named by the process id and clears them around each case. Cases
 * then fail on a thread or in a forked child, wait for its end and read the files back as text.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/diag.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;

// The crash-log folder is set once per process, so one fixture folder serves every case.
fs::path crash_dir() {
    // The initializer runs on the first call only, and that call also hands the folder to diag.
    // Code that writes a crash block must therefore have called crash_dir() before.
    static fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("quen-crash-" + std::to_string(::getpid()));
        diag::set_crash_log_dir(d);
        return d;
    }();
    return dir;
}
fs::path crash_file() {
    return crash_dir() / "quen-crash.log";
}

// A file that can't be opened reads as an empty string, so a missing log or crash file fails the
// text checks that follow.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct DiagFixture : ::testing::Test {
    // The log lies beside the crash folder, not in it, so removing that folder leaves the log
    // alone.
    fs::path log = crash_dir().parent_path() / ("quen-diag-log-" + std::to_string(::getpid()));
    void SetUp() override {
        // The folder is not made again here; writing a crash block has to create it.
        fs::remove_all(crash_dir());
        qlog::configure({log, false});
    }
    void TearDown() override {
        qlog::reset();
        fs::remove(log);
    }
};

TEST(PanicMessage, GivesTextOrTheFallback) {
    // An exception gives its what(), a thrown string or literal gives itself, and any other type,
    // such as the int 42, gives the fallback.
    EXPECT_EQ(diag::panic_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(diag::panic_message(std::make_exception_ptr(std::string("owned"))), "owned");
    EXPECT_EQ(diag::panic_message(std::make_exception_ptr("literal")), "literal");
    EXPECT_EQ(diag::panic_message(std::make_exception_ptr(42)), "(non-string panic payload)");
}

TEST(CrashReport, FollowsTheBlockTemplate) {
    EXPECT_EQ(
        diag::crash_report("8.5.0", 1700000000000, "quen-thumbs", "boom", "a.cpp:1:2", "  0: f"),
        "==== Quen 8.5.0 panic at 1700000000000 (unix ms) ====\nthread: quen-thumbs\n"
        "message: boom\nlocation: a.cpp:1:2\nbacktrace:\n  0: f\n");
}

TEST_F(DiagFixture, GuardLogsTheWorkerAndWritesOneBlock) {
    // A thread of its own keeps the name set here off the thread that runs the tests; join() makes
    // sure both files are written before they are read.
    std::thread([] {
        diag::set_thread_name("thumbnail worker");
        EXPECT_FALSE(diag::panic_guard("thumbnail worker", [] { diag::panic("boom"); }));
    }).join();
    std::string crash = read(crash_file());
    EXPECT_EQ(crash.rfind("==== Quen ", 0), 0u);
    EXPECT_NE(crash.find("\nthread: thumbnail worker\nmessage: boom\nlocation: "),
              std::string::npos);
    EXPECT_NE(read(log).find("[base::diag][ERROR] thumbnail worker stopped after a panic "
                             "(boom); playback is not affected"),
              std::string::npos);
}

TEST_F(DiagFixture, ForeignExceptionsAndUnnamedThreads) {
    std::thread([] { EXPECT_FALSE(diag::panic_guard("quen-recent", [] { throw 7; })); }).join();
    std::string crash = read(crash_file());
    // The name given to the guard does not name the thread, so the block says unnamed. A plain
    // throw carries no source location, which leaves a question mark.
    EXPECT_NE(crash.find("thread: unnamed\nmessage: (non-string panic payload)\nlocation: ?"),
              std::string::npos);
    EXPECT_TRUE(diag::panic_guard("fine", [] {}));
}

TEST_F(DiagFixture, CrashFileOverTheLimitIsStartedAfresh) {
    // A file of exactly the limit is still appended to; one byte more and it is replaced.
    for (auto [size, kept] :
         {std::pair{diag::kCrashLogLimit, true}, std::pair{diag::kCrashLogLimit + 1, false}}) {
        fs::create_directories(crash_dir());
        std::ofstream(crash_file()) << std::string(size, 'x');
        diag::write_crash_log("again");
        std::string crash = read(crash_file());
        // Appending makes the file longer than size, while a fresh file holds just the new block
        // and starts with its head.
        EXPECT_EQ(crash.size() > size, kept) << size;
        EXPECT_EQ(crash.find("==== Quen ") == 0, !kept) << size;
    }
}

TEST_F(DiagFixture, DeletedFolderIsCreatedAgain) {
    fs::remove_all(crash_dir());
    diag::write_crash_log("first");
    EXPECT_TRUE(fs::exists(crash_file()));
}

} // namespace

namespace {

// The handler writes with write(2) alone; the block and the log line must still match what
// the formatting code writes for a panic.
TEST_F(DiagFixture, FatalSignalAppendsOneBlockAndOneLogLine) {
    // A forked child keeps this process's crash folder and log file, both named by its pid.
    ::testing::FLAGS_gtest_death_test_style = "fast";
    fs::remove_all(crash_dir());
    EXPECT_EXIT(
        {
            crash_dir();
            diag::install_crash_hooks();
            std::thread([] {
                diag::set_thread_name("quen-faulty");
                // raise() signals the calling thread, so the block must carry this thread's name.
                // The child must still die of SIGILL after the handler has written.
                std::raise(SIGILL);
            }).join();
        },
        ::testing::KilledBySignal(SIGILL), "");
    const std::string crash = read(crash_file());
    const std::string head = "==== Quen " QUEN_VERSION " panic at ";
    ASSERT_EQ(crash.rfind(head, 0), 0u) << crash;
    EXPECT_NE(crash.find(" (unix ms) ====\nthread: quen-faulty\nmessage: fatal signal 4 "
                         "(Illegal instruction)\nlocation: ?\nbacktrace:\n   0: 0x"),
              std::string::npos)
        << crash;
    EXPECT_EQ(crash.back(), '\n');
    // The search starts at 1 to skip the head already found at 0.
    EXPECT_EQ(crash.find("==== Quen", 1), std::string::npos) << "one block only";

    // stoll stops at the first character that is no digit, so it takes just the number between the
    // head and " (unix ms)".
    const auto ms = std::stoll(crash.substr(head.size()));
    const std::chrono::system_clock::time_point when{std::chrono::milliseconds(ms)};
    // The expected line is built from the block's own time, so the log line must carry the same
    // moment and the whole block as its message.
    const auto line = qlog::format_line(when, "base::diag", qlog::Level::Error, crash);
    EXPECT_NE(read(log).find(line), std::string::npos) << read(log);
}

} // namespace
