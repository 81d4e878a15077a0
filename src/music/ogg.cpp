#include "music/ogg.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace music::ogg {

namespace {

constexpr std::size_t kHeaderBytes = 27;
constexpr std::size_t kMaxPage = kHeaderBytes + 255 + 255 * 255;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::size_t kMaxJunk = 1024;
constexpr std::uint64_t kFirstTail = 64 * 1024;
constexpr std::uint64_t kMaxTail = 4 * 1024 * 1024;
constexpr std::size_t kMaxHeaders = 16 * 1024 * 1024; // comments with their pictures
constexpr std::size_t kMaxChainStreams = 64;

std::uint8_t u8(std::string_view b, std::size_t i) {
    return static_cast<std::uint8_t>(b[i]);
}

std::uint64_t le(std::string_view b, std::size_t i, int n) {
    std::uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k)
        v = (v << 8) | u8(b, i + static_cast<std::size_t>(k));
    return v;
}

constexpr std::array<std::uint32_t, 256> kCrc = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        t[i] = r;
    }
    return t;
}();

// The page checksum, computed with its own field as zeros.
bool checksum_matches(std::string_view page) {
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        const std::uint8_t byte = (i >= 22 && i < 26) ? 0 : u8(page, i);
        crc = (crc << 8) ^ kCrc[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc == static_cast<std::uint32_t>(le(page, 22, 4));
}

struct Page {
    std::uint64_t offset = 0;
    std::size_t size = 0;
    std::uint8_t flags = 0;
    std::int64_t granule = -1;
    std::uint32_t serial = 0;
    std::string_view lacing, body;

    bool begins_stream() const { return (flags & 0x02) != 0; }
    // Packets that end on this page.
    int packets_ended() const {
        return static_cast<int>(std::count_if(lacing.begin(), lacing.end(), [](char c) {
            return static_cast<std::uint8_t>(c) < 255;
        }));
    }
};

// Bytes that may still be checksummed: a crafted file of false captures, each claiming a
// long page, would otherwise cost a page's checksum per byte.
struct Budget {
    std::uint64_t left;
    bool spend(std::size_t n) {
        if (n > left)
            return false;
        left -= n;
        return true;
    }
};

// The whole, checked page that `bytes` begins with.
std::optional<Page> page_at(std::string_view bytes, std::uint64_t offset, Budget& budget) {
    if (bytes.size() < kHeaderBytes || !bytes.starts_with("OggS") || bytes[4] != 0)
        return std::nullopt;
    const std::size_t segments = u8(bytes, 26);
    if (bytes.size() < kHeaderBytes + segments)
        return std::nullopt;
    Page p;
    p.offset = offset;
    p.flags = u8(bytes, 5);
    p.granule = static_cast<std::int64_t>(le(bytes, 6, 8));
    p.serial = static_cast<std::uint32_t>(le(bytes, 14, 4));
    p.lacing = bytes.substr(kHeaderBytes, segments);
    std::size_t body = 0;
    for (char c : p.lacing)
        body += static_cast<std::uint8_t>(c);
    p.size = kHeaderBytes + segments + body;
    if (bytes.size() < p.size || !budget.spend(p.size) ||
        !checksum_matches(bytes.substr(0, p.size)))
        return std::nullopt;
    p.body = bytes.substr(kHeaderBytes + segments, body);
    return p;
}

// The first whole page in `bytes` that begins at or after `from` and before `until`.
std::optional<Page> find_page(std::string_view bytes, std::size_t from, std::uint64_t base,
                              Budget& budget, std::size_t until = std::string_view::npos) {
    for (std::size_t i = bytes.find("OggS", from); i != std::string_view::npos && i < until;
         i = bytes.find("OggS", i + 1))
        if (auto p = page_at(bytes.substr(i), base + i, budget))
            return p;
    return std::nullopt;
}

// The file through one buffer.
class Window {
  public:
    Window(const Reader& read, std::uint64_t size)
        : budget{size + 2 * kMaxTail + kMaxHeaders}, read_(read), size_(size) {}
    std::string_view at(std::uint64_t offset, std::size_t n) {
        if (offset < start_ || offset + n > start_ + buffer_.size()) {
            buffer_ = offset < size_ ? read_(offset, std::max(n, kChunk)) : std::string();
            start_ = offset;
        }
        return std::string_view(buffer_).substr(static_cast<std::size_t>(offset - start_));
    }
    std::uint64_t size() const { return size_; }

    Budget budget; // for every page read through the window

  private:
    const Reader& read_;
    std::uint64_t size_;
    std::uint64_t start_ = 0;
    std::string buffer_;
};

struct Codec {
    double rate = 0;
    std::int64_t preskip = 0;
    int header_packets = 0;
};

// The audio codec whose first packet this is.
std::optional<Codec> audio_codec(std::string_view packet) {
    Codec c;
    if (packet.starts_with("\x01vorbis") && packet.size() >= 16)
        c = {static_cast<double>(le(packet, 12, 4)), 0, 3};
    else if (packet.starts_with("OpusHead") && packet.size() >= 12)
        c = {48000, static_cast<std::int64_t>(le(packet, 10, 2)), 2};
    else if (packet.starts_with("Speex   ") && packet.size() >= 40)
        c = {static_cast<double>(le(packet, 36, 4)), 0, 2};
    if (c.rate <= 0)
        return std::nullopt;
    return c;
}

// One chain: its streams, begun on its first pages, and what its audio stream reached.
struct Chain {
    std::vector<std::uint32_t> serials;
    std::optional<std::uint32_t> audio;
    Codec codec;
    std::int64_t last_granule = -1;
    bool past_first_pages = false;

    bool holds(std::uint32_t serial) const {
        return std::ranges::find(serials, serial) != serials.end();
    }
    // Takes in one page of the chain; false for a page that begins the next chain.
    bool take(const Page& p) {
        if (p.begins_stream()) {
            if (past_first_pages || holds(p.serial) || serials.size() >= kMaxChainStreams)
                return false;
            serials.push_back(p.serial);
            if (!audio)
                if (auto c = audio_codec(p.body)) {
                    audio = p.serial;
                    codec = *c;
                }
            return true;
        }
        past_first_pages = true;
        if (audio && p.serial == *audio && p.granule >= 0)
            last_granule = p.granule;
        return true;
    }
    std::optional<double> seconds(std::int64_t granule) const {
        if (!audio || granule < 0)
            return std::nullopt;
        return static_cast<double>(std::max<std::int64_t>(0, granule - codec.preskip)) / codec.rate;
    }
};

// Calls `visit` with each page from `offset` on, skipping bytes that are no page, until it
// answers false, the file ends or `kMaxPages` pages were seen.
template <class Visit> void walk(Window& w, std::uint64_t offset, Visit&& visit) {
    for (std::uint64_t seen = 0; seen < kMaxPages && offset < w.size(); ++seen) {
        auto page = page_at(w.at(offset, kMaxPage), offset, w.budget);
        if (!page) // a damaged stretch: the next page that begins within one page's reach
            page = find_page(w.at(offset, 2 * kMaxPage), 1, offset, w.budget, kMaxPage);
        if (!page)
            return;
        if (!visit(*page))
            return;
        offset = page->offset + page->size;
    }
}

// The first chain's streams, and its audio stream's header pages.
std::optional<Audio> first_chain(Window& w, Chain& chain) {
    Audio audio;
    int packets = 0;
    bool complete = false;
    walk(w, 0, [&](const Page& p) {
        if (!chain.take(p))
            return false;
        if (chain.audio && p.serial == *chain.audio) {
            if (audio.headers.size() + p.size > kMaxHeaders)
                return false;
            packets += p.packets_ended();
            complete = packets >= chain.codec.header_packets;
            audio.headers.append(w.at(p.offset, p.size).substr(0, p.size));
        }
        return !complete || !chain.past_first_pages;
    });
    if (!chain.audio)
        return std::nullopt;
    audio.serial = *chain.audio;
    audio.multiplexed = chain.serials.size() > 1;
    if (!complete)
        audio.headers.clear();
    return audio;
}

// The sum over every chain, walked from the front.
std::optional<double> chained_seconds(Window& w) {
    std::optional<double> total;
    Chain chain;
    auto close = [&] {
        if (auto s = chain.seconds(chain.last_granule))
            total = total.value_or(0) + *s;
    };
    walk(w, 0, [&](const Page& p) {
        if (!chain.take(p)) {
            close();
            chain = Chain{};
            chain.take(p);
        }
        return true;
    });
    close();
    return total;
}

// From the end of a file of one chain: the last page of its audio stream. A last page of
// another serial number begins a later chain (a chain may not reuse the serials of another).
// Unknown when the audio's last page lies too far back.
enum class Tail { Found, Chained, Unknown };

Tail read_tail(Window& w, const Chain& chain, std::int64_t& granule) {
    for (std::uint64_t span = kFirstTail;; span *= 2) {
        span = std::min(span, w.size());
        const std::uint64_t start = w.size() - span;
        const auto bytes = w.at(start, static_cast<std::size_t>(span));
        std::optional<std::uint32_t> last_serial;
        std::optional<std::int64_t> audio_granule;
        for (auto p = find_page(bytes, 0, start, w.budget); p;
             p = find_page(bytes, static_cast<std::size_t>(p->offset - start + p->size), start,
                           w.budget)) {
            last_serial = p->serial;
            if (p->serial == *chain.audio && p->granule >= 0)
                audio_granule = p->granule;
        }
        if (last_serial && !chain.holds(*last_serial))
            return Tail::Chained;
        if (audio_granule) {
            granule = *audio_granule;
            return Tail::Found;
        }
        if (span >= w.size() || span >= kMaxTail)
            return Tail::Unknown;
    }
}

} // namespace

std::optional<Audio> read_audio(const Reader& read, std::uint64_t size) {
    // Up to 1 KiB of something else may come first.
    if (read(0, kMaxJunk + 4).find("OggS") == std::string::npos)
        return std::nullopt;
    Window w(read, size);
    Chain chain;
    auto audio = first_chain(w, chain);
    if (!audio)
        return std::nullopt;
    std::int64_t granule = -1;
    switch (read_tail(w, chain, granule)) {
    case Tail::Found:
        audio->seconds = chain.seconds(granule);
        break;
    case Tail::Chained:
    case Tail::Unknown:
        audio->seconds = chained_seconds(w);
        break;
    }
    return audio;
}

} // namespace music::ogg
