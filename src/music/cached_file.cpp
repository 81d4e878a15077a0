#include "music/cached_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace music::tags {

namespace {

// Larger reads (big pictures) go straight to the file and are not kept.
constexpr std::size_t kDirectRead = 1024 * 1024;
// Above this many cached bytes the cache starts over.
constexpr std::size_t kCacheLimit = 8 * 1024 * 1024;

} // namespace

std::unique_ptr<CachedFile> CachedFile::open(const std::string& path) {
    auto file = fd::open_regular(path.c_str());
    if (!file)
        return nullptr;
    return std::unique_ptr<CachedFile>(new CachedFile(path, std::move(file->fd), file->size));
}

void CachedFile::seek(long offset, Position p) {
    long base = p == Beginning ? 0 : p == Current ? position_ : static_cast<long>(size_);
    long target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        return; // as fseek: the position stays
    position_ = target;
}

TagLib::ByteVector CachedFile::readBlock(unsigned long length) {
    if (length == 0 || position_ < 0 || static_cast<std::uint64_t>(position_) >= size_)
        return {};
    const auto offset = static_cast<std::uint64_t>(position_);
    // A length read from a corrupt header is held to the bytes the file has.
    std::uint64_t wanted = std::min<std::uint64_t>(length, size_ - offset);
    wanted = std::min<std::uint64_t>(wanted, std::numeric_limits<int>::max());
    const auto n = static_cast<std::size_t>(wanted);
    TagLib::ByteVector out(static_cast<unsigned int>(n), '\0');
    std::size_t got =
        n > kDirectRead ? read_direct(offset, n, out.data()) : copy_cached(offset, n, out.data());
    out.resize(static_cast<unsigned int>(got));
    // Only where an overlay meets the read: a moved tag may be as large as its pictures.
    for (const auto& [at, bytes] : overlays_) {
        const std::uint64_t from = std::max<std::uint64_t>(at, offset);
        const std::uint64_t to = std::min<std::uint64_t>(at + bytes.size(), offset + got);
        if (from < to)
            std::memcpy(out.data() + (from - offset), bytes.data() + (from - at), to - from);
    }
    position_ += static_cast<long>(got);
    return out;
}

void CachedFile::overlay(std::uint64_t offset, std::string bytes) {
    overlays_[offset] = std::move(bytes);
}

std::size_t CachedFile::read_direct(std::uint64_t offset, std::size_t length, char* out) const {
    std::size_t done = 0;
    while (done < length) {
        ssize_t n =
            ::pread(fd_.get(), out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// The cached run that holds `offset`, or end().
auto CachedFile::run_at(std::uint64_t offset) const -> Runs::const_iterator {
    auto it = runs_.upper_bound(offset);
    if (it == runs_.begin())
        return runs_.end();
    --it;
    return offset < it->first + it->second.size() ? it : runs_.end();
}

void CachedFile::load_blocks(std::uint64_t first, std::uint64_t last) {
    if (cached_bytes_ + (last - first + 1) * kBlock > kCacheLimit) {
        runs_.clear();
        cached_bytes_ = 0;
    }
    for (std::uint64_t block = first; block <= last;) {
        if (run_at(block * kBlock) != runs_.end()) {
            ++block;
            continue;
        }
        std::uint64_t end = block + 1; // one past the run's last block
        while (end <= last && run_at(end * kBlock) == runs_.end())
            ++end;
        const std::uint64_t start = block * kBlock;
        const std::uint64_t stop = std::min(end * kBlock, size_);
        std::string bytes(static_cast<std::size_t>(stop - start), '\0');
        bytes.resize(read_direct(start, bytes.size(), bytes.data()));
        if (!bytes.empty()) {
            cached_bytes_ += bytes.size();
            runs_.emplace(start, std::move(bytes));
        }
        block = end;
    }
}

std::size_t CachedFile::copy_cached(std::uint64_t offset, std::size_t length, char* out) {
    load_blocks(offset / kBlock, (offset + length - 1) / kBlock);
    std::size_t copied = 0;
    while (copied < length) {
        const std::uint64_t at = offset + copied;
        auto it = run_at(at);
        if (it == runs_.end())
            break; // the file ended early (it shrank since it was opened)
        const auto inside = static_cast<std::size_t>(at - it->first);
        const std::size_t take = std::min(length - copied, it->second.size() - inside);
        std::memcpy(out + copied, it->second.data() + inside, take);
        copied += take;
    }
    return copied;
}

} // namespace music::tags
