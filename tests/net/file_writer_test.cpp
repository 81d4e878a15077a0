// The download's file writer: order and count of what reaches the file, on its thread and
// without, and what a failed write leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/file_writer.hpp"
#include "tests/support/cachestat.hpp"

namespace {

// Opens the file afresh for each call, so it shows what has reached the file and not what a writer
// still holds in its buffer. A file that cannot be opened reads as an empty string.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The bool goes to FileWriter as its third argument. The suite below names true OwnThread and
// false Inline, so both TEST_P bodies must hold either way.
class FileWriterTest : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/quen-file-writer-XXXXXX";
        dir_ = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_P(FileWriterTest, PiecesArriveInOrderAndFlushMakesThemAllVisible) {
    const auto path = dir_ / "f";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
        net::FileWriter writer(fd, 64, GetParam());
        // Pieces smaller than, equal to and larger than the buffer.
        for (std::size_t size : {1u, 63u, 64u, 65u, 200u, 7u, 0u, 128u}) {
            std::string piece;
            // The alphabet runs on across pieces: the 63-byte piece starts at offset 1, with 'b'.
            // A swapped or repeated piece therefore breaks the pattern.
            for (std::size_t i = 0; i < size; ++i)
                piece.push_back(static_cast<char>('a' + (expected.size() + i) % 26));
            ASSERT_TRUE(writer.append(piece));
            expected += piece;
            // Before a flush the count may lag behind the appended bytes, so only its upper bound
            // is fixed.
            EXPECT_LE(writer.written(), expected.size());
        }
        ASSERT_TRUE(writer.flush());
        EXPECT_EQ(writer.written(), expected.size());
        EXPECT_EQ(read(path), expected);
        ASSERT_TRUE(writer.append("tail"));
        expected += "tail";
        ASSERT_TRUE(writer.flush());
        EXPECT_EQ(read(path), expected);
    }
    ::close(fd);
}

TEST_P(FileWriterTest, AFailedWriteStopsEverythingAfterIt) {
    const auto path = dir_ / "f";
    std::ofstream(path) << "";
    // Opening succeeds and the write itself fails: a read-only descriptor gives EBADF, even for
    // root.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        net::FileWriter writer(fd, 16, GetParam());
        bool ok = true;
        for (int i = 0; i < 8 && ok; ++i)
            ok = writer.append("0123456789");
        // With a thread the failure may show at a later append or only at the flush, so the test
        // asks only that it has shown by then.
        EXPECT_FALSE(ok && writer.flush());
        EXPECT_EQ(writer.error(), EBADF);
        EXPECT_EQ(writer.written(), 0u);
        EXPECT_FALSE(writer.append("more"));
        EXPECT_FALSE(writer.flush());
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Threads, FileWriterTest, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OwnThread" : "Inline"; });

} // namespace

namespace {

// Runs once and without a parameter, so GetParam() must not be called here.
TEST_F(FileWriterTest, SyncRenameLeavesNothingUnwrittenUnderTheFinalName) {
    const auto part = dir_ / "episode.mp3.part";
    const auto file = dir_ / "episode.mp3";
    const std::string bytes(1 << 20, 'e');
    std::ofstream(part, std::ios::binary) << bytes;
    // Without unwritten pages at the start, a zero after the rename would prove nothing.
    auto before = testdisk::unwritten_pages(part);
    if (!before || *before == 0)
        GTEST_SKIP() << "the kernel does not tell which pages are unwritten";
    ASSERT_TRUE(net::sync_rename(part, file));
    EXPECT_EQ(testdisk::unwritten_pages(file), 0u);
    EXPECT_EQ(read(file), bytes);
    EXPECT_FALSE(std::filesystem::exists(part));

    // Failures name the step's error and move nothing.
    EXPECT_EQ(net::sync_rename(dir_ / "missing", file).error(), ENOENT);
    std::ofstream(part) << "x";
    EXPECT_EQ(net::sync_rename(part, dir_ / "no-folder" / "x").error(), ENOENT);
    EXPECT_TRUE(std::filesystem::exists(part));
}

} // namespace
