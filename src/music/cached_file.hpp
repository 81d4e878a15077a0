#pragma once
// A read-only TagLib stream over one regular file, read through cached 64 KiB blocks. TagLib
// seeks and reads a few bytes at a time, often the same ones again; as plain system calls
// that cost more than parsing the tags.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <taglib/tiostream.h>

#include "base/fd.hpp"

namespace music::tags {

class CachedFile final : public TagLib::IOStream {
  public:
    static constexpr std::uint64_t kBlock = 64 * 1024;

    // Opens a regular file for reading (never blocks on a FIFO or device); null on failure.
    static std::unique_ptr<CachedFile> open(const std::string& path);

    TagLib::FileName name() const override { return path_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    // Writing is refused: the stream is read-only, so TagLib never calls these.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p = Beginning) override;
    long tell() const override { return position_; }
    long length() override { return static_cast<long>(size_); }

    int fd() const { return fd_.get(); }
    // TagLib reads `bytes` at `offset` in place of the file's own (a chunk it must not parse).
    void overlay(std::uint64_t offset, std::string bytes);

  private:
    using Runs = std::map<std::uint64_t, std::string>; // start offset -> the bytes from there

    CachedFile(std::string path, fd::Unique fd, std::uint64_t size)
        : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}

    // Reads the missing blocks of [first, last] in runs, one pread a run.
    void load_blocks(std::uint64_t first, std::uint64_t last);
    // Copies up to `length` bytes at `offset` to `out`; the count copied.
    std::size_t copy_cached(std::uint64_t offset, std::size_t length, char* out);
    std::size_t read_direct(std::uint64_t offset, std::size_t length, char* out) const;
    Runs::const_iterator run_at(std::uint64_t offset) const;

    std::string path_;
    fd::Unique fd_;
    std::uint64_t size_;
    long position_ = 0;
    std::map<std::uint64_t, std::string> overlays_;
    Runs runs_; // whole blocks read so far, each run from one pread
    std::size_t cached_bytes_ = 0;
};

} // namespace music::tags
