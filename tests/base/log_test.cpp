/*
 * Checks the text of a log line and the size rule of the log file. The fixture gives each test a
 * file below a temporary folder: fill() sets its size beforehand, open() configures the logger on
 * it, and the file size afterwards shows whether a record was appended, dropped or began the file
 * anew. fill() has to come before open(), because the size is also judged at start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;

struct LogFixture : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("quen-log-" + std::to_string(::getpid()));
    fs::path file = dir / "logs" / "quen.log";
    // The logger is reset before its folder is deleted.
    void TearDown() override {
        qlog::reset();
        fs::remove_all(dir);
    }
    void fill(std::uintmax_t bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << std::string(bytes, 'x');
    }
    void open() { ASSERT_TRUE(qlog::configure({file, false})); }
};

TEST(LogLine, IsUtcWithTargetAndLevel) {
    using namespace std::chrono;
    auto when = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{2};
    EXPECT_EQ(qlog::format_line(when, "quen_lib::store", qlog::Level::Warn, "hello"),
              "[2025-03-01][08:15:02][quen_lib::store][WARN] hello\n");
}

TEST_F(LogFixture, FileAtTheLimitIsBegunAnewAtStart) {
    fill(qlog::kLogSizeLimit);
    open();
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(LogFixture, FileJustBelowTheLimitIsAppendedUntilAWriteWouldPassIt) {
    // One byte of room is left, less than a line needs.
    fill(qlog::kLogSizeLimit - 1);
    open();
    EXPECT_EQ(fs::file_size(file), qlog::kLogSizeLimit - 1);
    qlog::info("quen_lib", "x");
    // The line does not fit, so the file restarts with just that line.
    auto size = fs::file_size(file);
    EXPECT_LT(size, 100u);
    EXPECT_GT(size, 0u);
}

TEST_F(LogFixture, ExactFitIsAppended) {
    // The timestamp has a fixed width, so this line is as long as the one written later and fills
    // the file exactly.
    std::string line = qlog::format_line(std::chrono::system_clock::now(), "t", qlog::Level::Info,
                                         "m");
    fill(qlog::kLogSizeLimit - line.size());
    open();
    qlog::info("t", "m");
    EXPECT_EQ(fs::file_size(file), qlog::kLogSizeLimit);
}

TEST_F(LogFixture, DebugRecordsAreDropped) {
    open();
    qlog::debug("quen_lib", "hidden");
    qlog::write(qlog::Level::Trace, "quen_lib", "hidden");
    EXPECT_EQ(fs::file_size(file), 0u);
    qlog::error("quen_lib", "shown");
    EXPECT_GT(fs::file_size(file), 0u);
}

} // namespace
