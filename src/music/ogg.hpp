#pragma once
// The audio stream of an Ogg file by its own serial number: its length summed over the
// chains of a chained file, and its header pages alone for the tag reader, which reads the
// pages of every logical stream as one (so a file that multiplexes two streams is unreadable
// to it and its length is read off whichever stream ends last).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace music::ogg {

// Up to `n` bytes of the file at `offset`; fewer at its end, none past it.
using Reader = std::function<std::string(std::uint64_t offset, std::size_t n)>;

struct Audio {
    std::uint32_t serial = 0;      // the first chain's first Vorbis, Opus or Speex stream
    bool multiplexed = false;      // the first chain holds other logical streams too
    std::string headers;           // that stream's header pages alone, as a file of one stream
    std::optional<double> seconds; // none when no chain's end could be found
};

// None when no Ogg page begins within the file's first KiB or its first chain holds no such
// stream. A file of one chain is read at its front and its end; a chained one is walked page
// by page from the front, at most `kMaxPages`. Checksums cover about the file's size at most.
inline constexpr std::uint64_t kMaxPages = 1'000'000;
std::optional<Audio> read_audio(const Reader& read, std::uint64_t size);

} // namespace music::ogg
