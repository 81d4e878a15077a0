/*
 * Reads one text subtitle track out of a Matroska file and turns it into cues. read_mkv_track
 * hands the open file to MkvReader, a buffered reader with a freely movable position, and Walker
 * goes through the elements from front to back, collecting blocks with raw timecodes. Clusters
 * yield text only after the Tracks element has been read, since blocks are matched and decoded by
 * what it says. Seconds are worked out last, in build_cues, so a timecode scale found after the
 * blocks still counts. Failures travel up as Result values, and read_mkv_track wraps them in a
 * message.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <limits>
#include <memory>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "i18n/i18n.hpp"
#include "i18n/messages.hpp"
#include "subtitles/files.hpp"
#include "subtitles/subcues.hpp"

namespace subcues {
namespace {

// Element sizes come from the file and are reserved in memory before reading, so read_element_data
// refuses anything above this.
constexpr std::uint64_t kMaxElementBytes = 16'777'216;
constexpr std::size_t kMaxInflatedBytes = 1'048'576;
// Hostile files: a bound on the bytes put in front of every block and on the cues kept.
constexpr std::size_t kMaxHeaderBytes = 65'536;
constexpr std::size_t kMaxBlocks = 1'000'000;
// Nanoseconds per timecode tick when the file gives no scale: 1,000,000 makes a tick one
// millisecond.
constexpr double kDefaultScale = 1'000'000;

// The IDs include their length marker bits, which is how read_vint returns them with keep_marker
// set.
enum Id : std::uint32_t {
    kEbml = 0x1A45DFA3,
    kSegment = 0x18538067,
    kSeekHead = 0x114D9B74,
    kInfo = 0x1549A966,
    kTimecodeScale = 0x2AD7B1,
    kTracks = 0x1654AE6B,
    kTrackEntry = 0xAE,
    kTrackNumber = 0xD7,
    kCodecId = 0x86,
    kContentEncodings = 0x6D80,
    kContentEncoding = 0x6240,
    kContentCompression = 0x5034,
    kContentCompAlgo = 0x4254,
    kContentCompSettings = 0x4255,
    kCluster = 0x1F43B675,
    kTimecode = 0xE7,
    kSimpleBlock = 0xA3,
    kBlockGroup = 0xA0,
    kBlock = 0xA1,
    kBlockDuration = 0x9B,
    kCues = 0x1C53BB6B,
    kTags = 0x1254C367,
    kChapters = 0x1043A770,
    kAttachments = 0x1941A469,
};

// A cluster of unknown size has no end of its own; meeting one of these IDs among its children is
// what ends it.
constexpr std::array kSegmentChildren = {kSeekHead, kInfo,     kTracks,      kCues,
                                         kTags,     kChapters, kAttachments, kCluster};

// A failure that ends the read; `text` is the inner text of the wrapped message.
struct Failure {
    std::string text;
};
template <class T> using Result = std::expected<T, Failure>;
Failure fail(std::string text) {
    return Failure{std::move(text)};
}

// Closes the descriptor and frees the heap int that holds it, which lets a unique_ptr own a plain
// descriptor.
struct FdCloser {
    void operator()(const int* fd) const {
        ::close(*fd);
        delete fd;
    }
};

// `position` is the logical read offset and may be moved at will: nothing is read until byte() or
// bytes() needs data outside the buffered window. A short move inside the window therefore costs
// no system call.
class MkvReader {
  public:
    // Takes ownership of `fd` and closes it when the reader is destroyed.
    explicit MkvReader(int fd) : fd_(new int(fd)) {}

    std::uint64_t position = 0;
    // Counts what was fetched from the file, buffer by buffer, so it can be more than the parser
    // used and counts a range again when it is fetched again.
    std::uint64_t bytes_read = 0;

    Result<std::uint8_t> byte() {
        // The window starts out with length 0, so the first read always fills it.
        if (position < buffer_start_ || position >= buffer_start_ + buffer_len_) {
            if (auto filled = fill(); !filled)
                return std::unexpected(filled.error());
        }
        return buffer_[position++ - buffer_start_];
    }

    // Reads exactly `n` bytes, across as many buffer fills as it takes, or fails. The full size is
    // reserved up front, so the caller must bound `n` first.
    Result<std::string> bytes(std::uint64_t n) {
        std::string out;
        out.reserve(static_cast<std::size_t>(n));
        while (out.size() < n) {
            if (position < buffer_start_ || position >= buffer_start_ + buffer_len_) {
                if (auto filled = fill(); !filled)
                    return std::unexpected(filled.error());
            }
            std::uint64_t offset = position - buffer_start_;
            std::uint64_t take = std::min<std::uint64_t>(buffer_len_ - offset, n - out.size());
            out.append(reinterpret_cast<const char*>(buffer_.data() + offset), take);
            position += take;
        }
        return out;
    }

    void seek(std::uint64_t offset) { position = offset; }
    // Stops at the largest offset instead of wrapping round, which would send the walk back to the
    // start of the file; the next read from there fails in fill().
    void skip(std::uint64_t n) {
        position = n > std::numeric_limits<std::uint64_t>::max() - position
                       ? std::numeric_limits<std::uint64_t>::max()
                       : position + n;
    }

  private:
    Result<void> fill() {
        // Offsets computed from sizes in the file can exceed what off_t holds, and the cast below
        // would make them negative.
        if (position > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return std::unexpected(fail("failed to fill whole buffer"));
        ssize_t n;
        do {
            // pread takes the offset as an argument, so the descriptor's own file position plays
            // no part. It may return fewer bytes than asked; buffer_len_ records how many are
            // valid.
            n = ::pread(*fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return std::unexpected(fail(subfiles::os_error_text(errno)));
        // End of file is a failure here, because fill() is called only when at least one more byte
        // is needed.
        if (n == 0)
            return std::unexpected(fail("failed to fill whole buffer"));
        buffer_start_ = position;
        buffer_len_ = static_cast<std::uint64_t>(n);
        bytes_read += buffer_len_;
        return {};
    }

    std::unique_ptr<int, FdCloser> fd_;
    std::array<std::uint8_t, 4096> buffer_{};
    std::uint64_t buffer_start_ = 0;
    std::uint64_t buffer_len_ = 0;
};

// `known` is false for a size whose value bits are all ones, the EBML way to say that the size is
// unknown.
struct Vint {
    std::uint64_t value;
    bool known;
};

// Reads an EBML variable-length integer. The leading zero bits of the first byte tell how many
// bytes follow, and the first set bit is the marker. The bytes 0x40 0x02 have one leading zero, so
// one more byte is read; without the marker the value is 2. IDs keep the marker, sizes and track
// numbers drop it.
Result<Vint> read_vint(MkvReader& r, bool keep_marker) {
    auto first = r.byte();
    if (!first)
        return std::unexpected(first.error());
    // Eight leading zeros would mean a number longer than eight bytes, which does not fit the
    // 64-bit value.
    if (*first == 0)
        return std::unexpected(fail("bad vint"));
    int extra = std::countl_zero(*first);
    std::uint64_t value = keep_marker ? *first : (*first & (0xFFu >> (extra + 1)));
    // Tracks whether every value bit is 1. The single byte 0xFF leaves 0x7F after the marker is
    // removed, which equals the mask, so it reads as unknown.
    bool all_ones = value == (0xFFu >> (extra + 1));
    for (int k = 0; k < extra; ++k) {
        auto b = r.byte();
        if (!b)
            return std::unexpected(b.error());
        value = value << 8 | *b;
        all_ones = all_ones && *b == 0xFF;
    }
    return Vint{value, keep_marker || !all_ones};
}

struct Header {
    std::uint32_t id;
    std::uint64_t size;
    bool known;
    // Offset of the first byte after the ID and size, taken from the reader once both have been
    // read.
    std::uint64_t data_start;
    // An unknown size, or one that would overflow, gives the largest offset, so a loop bounded by
    // it has to stop for another reason, such as the end of the file.
    std::uint64_t end() const {
        return known && size <= std::numeric_limits<std::uint64_t>::max() - data_start
                   ? data_start + size
                   : std::numeric_limits<std::uint64_t>::max();
    }
    // Inside a master element an unknown size counts as 0.
    std::uint64_t skip_end() const { return known ? end() : data_start; }
};

Result<Header> read_header(MkvReader& r) {
    auto id = read_vint(r, true);
    if (!id)
        return std::unexpected(id.error());
    auto size = read_vint(r, false);
    if (!size)
        return std::unexpected(size.error());
    return Header{static_cast<std::uint32_t>(id->value), size->value, size->known, r.position};
}

Result<std::string> read_element_data(MkvReader& r, std::uint64_t length) {
    if (length > kMaxElementBytes)
        return std::unexpected(fail("element too large"));
    return r.bytes(length);
}

// Reads a big-endian integer from at most the first 8 bytes; an empty element gives 0. A longer
// element leaves the reader inside it, so callers seek to the element's end afterwards.
Result<std::uint64_t> read_uint(MkvReader& r, std::uint64_t size) {
    auto data = r.bytes(std::min<std::uint64_t>(size, 8));
    if (!data)
        return std::unexpected(data.error());
    std::uint64_t value = 0;
    for (char c : *data)
        value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // Overflow needs both operands to have the same sign, so the sign of `b` tells which limit was
    // passed.
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return out;
}

// Values above the signed range are clamped, so a huge time stays late instead of turning
// negative.
std::int64_t to_signed(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}

struct TrackInfo {
    std::string codec_id;
    // Bytes that the file stores once for the track and leaves out of each block; read_block puts
    // them back in front.
    std::string header_bytes;
    std::uint64_t track_number = 0;
    bool zlib = false;
};

// One block of the wanted track. Both times are in ticks, and `timecode` already includes the
// cluster's time. `duration` counts only when `has_duration` is set, so an explicit 0 differs from
// none given.
struct Block {
    bool has_duration = false;
    std::uint64_t duration = 0;
    std::int64_t timecode = 0;
    std::string text;
};

// Picture formats fail this test, and tracks() then reports them instead of decoding images as
// text.
bool is_text_codec(std::string_view codec) {
    constexpr std::string_view kExact[] = {"S_ASS", "S_SSA", "D_WEBVTT/SUBTITLES",
                                           "D_WEBVTT/CAPTIONS", "D_WEBVTT/DESCRIPTIONS"};
    return codec.starts_with("S_TEXT/") ||
           std::find(std::begin(kExact), std::end(kExact), codec) != std::end(kExact);
}

std::optional<std::string> inflate_block(std::string_view payload) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return std::nullopt;
    // Releases zlib's state on each return below.
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    // The buffer grows as the text needs, up to the cap, where the text is cut off.
    std::string out;
    // Starts at four times the packed size, but at least 4096 bytes: a payload of 3000 bytes gets
    // 12,000, then 24,000 and so on up to the cap.
    std::size_t size = std::min(kMaxInflatedBytes, std::max<std::size_t>(4096, payload.size() * 4));
    for (;;) {
        const std::size_t done = out.size();
        out.resize(size);
        // Set anew on each round, since resize() may have moved the buffer. Output continues after
        // the `done` bytes already there.
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + done);
        stream.avail_out = static_cast<uInt>(size - done);
        int rc = inflate(&stream, Z_FINISH);
        // Trims the string to what was really written, so `out.size()` is right both for the
        // return and for the next round.
        out.resize(size - stream.avail_out);
        if (rc == Z_STREAM_END)
            return out;
        // Out of room: grow, or cut at the cap; anything else is a broken stream.
        if (stream.avail_out != 0 || (rc != Z_OK && rc != Z_BUF_ERROR))
            return std::nullopt;
        if (size == kMaxInflatedBytes)
            return out;
        size = std::min(kMaxInflatedBytes, size * 2);
    }
}

struct BlockRead {
    std::int16_t relative = 0;
    std::string text;
};

// nullopt: not a block of the track.
Result<std::optional<BlockRead>> read_block(MkvReader& r, std::uint64_t end,
                                            const TrackInfo& track) {
    auto number = read_vint(r, false);
    if (!number)
        return std::unexpected(number.error());
    // Blocks of other tracks are dropped here, before their payload is read; the caller's seek
    // steps over the rest.
    if (!number->known || number->value != track.track_number)
        return std::optional<BlockRead>{};
    auto head = r.bytes(3);
    if (!head)
        return std::unexpected(head.error());
    // A signed big-endian offset from the cluster's time: the bytes 0xFF 0x38 give -200, a block
    // 200 ticks before it.
    auto relative = static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<unsigned char>((*head)[0]) << 8 | static_cast<unsigned char>((*head)[1])));
    // These flag bits mark lacing, where several frames share one block. Such blocks are passed
    // over, not split.
    if (static_cast<unsigned char>((*head)[2]) & 0x06)
        return std::optional<BlockRead>{};
    // What remains of the element after the track number and the three bytes of head. A block of
    // unknown size has `end` before the current position and gets an empty payload.
    auto payload = read_element_data(r, end > r.position ? end - r.position : 0);
    if (!payload)
        return std::unexpected(payload.error());
    std::string data = std::move(*payload);
    if (track.zlib) {
        auto inflated = inflate_block(data);
        if (!inflated)
            return std::optional<BlockRead>{};
        data = std::move(*inflated);
    }
    // Prepended after inflating, so the stored bytes are never fed to zlib.
    if (!track.header_bytes.empty())
        data = track.header_bytes + data;
    return std::optional<BlockRead>{BlockRead{relative, block_text(track.codec_id, data)}};
}

// Walks the elements of one file. It keeps a reference to the reader, which must outlive it, and
// run() moves the blocks out, so it is meant for one call.
class Walker {
  public:
    Walker(MkvReader& r, std::uint64_t track) : r_(r) { wanted_ = track; }

    Result<std::vector<Block>> run() {
        auto ebml = read_header(r_);
        if (!ebml)
            return std::unexpected(ebml.error());
        if (ebml->id != kEbml)
            return std::unexpected(fail(i18n::localize(i18n::msg::subtitles::not_matroska)));
        if (ebml->known)
            r_.skip(ebml->size);
        auto segment = read_header(r_);
        if (!segment)
            return std::unexpected(segment.error());
        if (segment->id != kSegment)
            return std::unexpected(fail(i18n::localize(i18n::msg::subtitles::not_matroska)));
        std::uint64_t segment_end = segment->end();
        while (r_.position < segment_end && !full()) {
            auto h = read_header(r_);
            // A header that can't be read counts as the end of the file, so the blocks gathered so
            // far are kept.
            if (!h)
                break;
            Result<void> step;
            if (h->id == kCluster) {
                // Without a track there is nothing to match blocks against. A cluster of known
                // size is skipped whole; for one of unknown size the loop goes on with its
                // children, which the last branch skips one by one.
                if (!track_) {
                    if (h->known)
                        r_.skip(h->size);
                    continue;
                }
                step = cluster(*h);
            } else if (h->id == kInfo) {
                step = info(*h);
            } else if (h->id == kTracks) {
                step = tracks(*h);
            } else {
                // Nothing tells where such an element ends, so the walk stops here with what it
                // has.
                if (!h->known)
                    break;
                r_.skip(h->size);
            }
            if (!step)
                return std::unexpected(step.error());
        }
        // Reached without any Tracks element. If there was one but it lacked the wanted track,
        // tracks() has already failed.
        if (!tracks_seen_)
            return std::unexpected(fail(i18n::localize(i18n::msg::subtitles::no_track)));
        return std::move(blocks_);
    }

    double scale() const { return scale_; }

  private:
    Result<void> info(const Header& h) {
        std::uint64_t end = h.known ? h.end() : r_.position;
        while (r_.position < end) {
            auto child = read_header(r_);
            if (!child)
                return std::unexpected(child.error());
            if (child->id == kTimecodeScale) {
                auto v = read_uint(r_, child->size);
                if (!v)
                    return std::unexpected(v.error());
                scale_ = static_cast<double>(*v);
            }
            // Seeking to the child's end, whatever was read of it, keeps the loop aligned on the
            // next header.
            r_.seek(child->skip_end());
        }
        return {};
    }

    Result<void> tracks(const Header& h) {
        tracks_seen_ = true;
        std::uint64_t end = h.known ? h.end() : r_.position;
        while (r_.position < end) {
            auto child = read_header(r_);
            if (!child)
                return std::unexpected(child.error());
            if (child->id == kTrackEntry) {
                if (auto e = entry(*child); !e)
                    return e;
            }
            r_.seek(child->skip_end());
        }
        // Checked after all entries have been read, so the wanted one may stand anywhere in the
        // element.
        if (!track_)
            return std::unexpected(fail(i18n::localize(i18n::msg::subtitles::no_track)));
        if (!is_text_codec(track_->codec_id))
            return std::unexpected(fail(i18n::localize(i18n::msg::subtitles::pictures)));
        return {};
    }

    // Reads one TrackEntry and sets track_ only if its number is the wanted one. Fields are
    // collected first and judged afterwards, because the number may come after the codec or the
    // compression settings.
    Result<void> entry(const Header& h) {
        std::uint64_t end = h.known ? h.end() : r_.position;
        TrackInfo info;
        std::optional<std::uint64_t> number;
        while (r_.position < end) {
            auto child = read_header(r_);
            if (!child)
                return std::unexpected(child.error());
            switch (child->id) {
            case kCodecId: {
                auto data = read_element_data(r_, child->size);
                if (!data)
                    return std::unexpected(data.error());
                info.codec_id = encoding::decode_utf8(*data);
                // Trailing zero bytes are padding; left in place, they would defeat the exact
                // comparisons of codec names.
                while (!info.codec_id.empty() && info.codec_id.back() == '\0')
                    info.codec_id.pop_back();
                break;
            }
            case kTrackNumber: {
                auto v = read_uint(r_, child->size);
                if (!v)
                    return std::unexpected(v.error());
                number = *v;
                r_.seek(child->skip_end());
                break;
            }
            case kContentCompAlgo: {
                auto v = read_uint(r_, child->size);
                if (!v)
                    return std::unexpected(v.error());
                r_.seek(child->skip_end());
                break;
            }
            case kContentCompSettings: {
                auto data = read_element_data(r_, child->size);
                if (!data)
                    return std::unexpected(data.error());
                info.header_bytes = data->substr(0, kMaxHeaderBytes);
                break;
            }
            case kContentEncodings:
            case kContentEncoding:
            case kContentCompression:
                break; // their children are read in place
            default:
                r_.seek(child->skip_end());
            }
        }
        // An entry with no number at all compares unequal too and is passed over.
        if (number != wanted_)
            return {};
        auto compression = compression_of(h);
        if (!compression)
            return std::unexpected(compression.error());
        info.zlib = *compression;
        info.track_number = wanted_;
        track_ = std::move(info);
        return {};
    }

    // Whether the entry's blocks are zlib streams: an algorithm of 0, or a compression
    // element with no algorithm (0 is the default).
    Result<bool> compression_of(const Header& h) {
        // Goes back to the entry's first child for a second pass. Only the wanted entry gets this
        // far, and tracks() seeks past the entry afterwards.
        r_.seek(h.data_start);
        std::uint64_t end = h.known ? h.end() : r_.position;
        bool has_compression = false, has_algo = false, algo_zero = false;
        while (r_.position < end) {
            auto child = read_header(r_);
            if (!child)
                return std::unexpected(child.error());
            // Going on without a seek enters the element: its children are the next headers read,
            // as if they lay directly in the entry.
            if (child->id == kContentEncodings || child->id == kContentEncoding)
                continue;
            if (child->id == kContentCompression) {
                has_compression = true;
                continue;
            }
            if (child->id == kContentCompAlgo) {
                has_algo = true;
                auto v = read_uint(r_, child->size);
                if (!v)
                    return std::unexpected(v.error());
                algo_zero = algo_zero || *v == 0;
            }
            r_.seek(child->skip_end());
        }
        return algo_zero || (has_compression && !has_algo);
    }

    // At the block cap nothing more is read.
    bool full() const { return blocks_.size() >= kMaxBlocks; }

    void add_block(std::int64_t cluster_time, const BlockRead& block, bool has_duration,
                   std::uint64_t duration) {
        if (blocks_.size() >= kMaxBlocks)
            return;
        blocks_.push_back(
            {has_duration, duration, saturating_add(cluster_time, block.relative), block.text});
    }

    // Collects the wanted track's blocks from one cluster. run() calls it only once track_ is set,
    // because it and group() dereference track_ unchecked.
    Result<void> cluster(const Header& h) {
        std::int64_t cluster_time = 0;
        std::uint64_t end = h.end();
        while (r_.position < end && !full()) {
            // Kept so that a header which belongs to the segment can be handed back.
            std::uint64_t child_start = r_.position;
            auto child = read_header(r_);
            if (!child)
                return {};
            // The cluster of unknown size is over. Going back to the start of this header lets
            // run() read it again as its own.
            if (!h.known && std::find(kSegmentChildren.begin(), kSegmentChildren.end(),
                                      child->id) != kSegmentChildren.end()) {
                r_.seek(child_start);
                return {};
            }
            // The time applies to the blocks that follow it in the cluster; blocks read earlier
            // were placed with 0.
            if (child->id == kTimecode) {
                auto v = read_uint(r_, child->size);
                if (!v)
                    return std::unexpected(v.error());
                cluster_time = to_signed(*v);
            } else if (child->id == kSimpleBlock) {
                auto block = read_block(r_, child->skip_end(), *track_);
                if (!block)
                    return std::unexpected(block.error());
                if (*block)
                    add_block(cluster_time, **block, false, 0);
            } else if (child->id == kBlockGroup) {
                if (auto g = group(*child, cluster_time); !g)
                    return g;
            }
            // Needed above all for blocks of other tracks, where read_block stops right after the
            // track number.
            r_.seek(child->skip_end());
        }
        return {};
    }

    // Reads a BlockGroup, which can give its block a duration. The block is added only after the
    // loop, as the duration may follow it; if there are several blocks, the last one decides.
    Result<void> group(const Header& h, std::int64_t cluster_time) {
        std::uint64_t end = h.known ? h.end() : r_.position;
        std::optional<BlockRead> last;
        bool has_duration = false;
        std::uint64_t duration = 0;
        while (r_.position < end) {
            auto child = read_header(r_);
            if (!child)
                return std::unexpected(child.error());
            if (child->id == kBlockDuration) {
                auto v = read_uint(r_, child->size);
                if (!v)
                    return std::unexpected(v.error());
                has_duration = true;
                duration = *v;
            } else if (child->id == kBlock) {
                auto block = read_block(r_, child->skip_end(), *track_);
                if (!block)
                    return std::unexpected(block.error());
                last = std::move(*block);
            }
            r_.seek(child->skip_end());
        }
        if (last)
            add_block(cluster_time, *last, has_duration, duration);
        return {};
    }

    MkvReader& r_;
    std::uint64_t wanted_ = 0;
    std::optional<TrackInfo> track_;
    bool tracks_seen_ = false;
    double scale_ = kDefaultScale;
    std::vector<Block> blocks_;
};

// Converts ticks to seconds and gives each cue an end. Blocks are sorted first because a negative
// offset can put them out of order, and the end of a cue may depend on its successor; the stable
// sort keeps file order for equal times.
Cues build_cues(std::vector<Block> blocks, double scale) {
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const Block& a, const Block& b) { return a.timecode < b.timecode; });
    // With the default scale, 1500 ticks are 1500 * 1,000,000 / 1e9 = 1.5 seconds.
    auto seconds = [scale](std::int64_t t) { return static_cast<double>(t) * scale / 1e9; };
    Cues cues;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& b = blocks[k];
        // An empty block gives no cue, yet it stays in the list, so it still ends the cue before
        // it.
        if (b.text.empty())
            continue;
        double start = seconds(b.timecode);
        double end;
        if (b.has_duration) {
            end = seconds(saturating_add(b.timecode, to_signed(b.duration)));
        } else {
            // With no duration a cue lasts 5 seconds or until the next block: starting at 10 it
            // ends at 12 if the next starts at 12, and at 15 if the next starts at 20.
            end = start + 5;
            if (k + 1 < blocks.size())
                end = std::min(end, seconds(blocks[k + 1].timecode));
        }
        cues.push_back({start, end < start ? start : end, b.text});
    }
    return finish_cues(std::move(cues));
}

} // namespace

std::string block_text(std::string_view codec_id, std::string_view bytes) {
    std::string text = encoding::decode_utf8(bytes);
    bool ass = codec_id.starts_with("S_TEXT/ASS") || codec_id.starts_with("S_TEXT/SSA") ||
               codec_id == "S_ASS" || codec_id == "S_SSA";
    if (!ass)
        return clean_text(text);
    std::size_t pos = 0;
    // In Matroska an ASS event has eight fields before its text. Skipping exactly eight commas
    // keeps those in the text: "0,0,Default,,0,0,0,,Hello, you" gives "Hello, you". With fewer
    // commas the result is empty.
    for (int commas = 0; commas < 8; ++commas) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            return {};
        pos = comma + 1;
    }
    std::string_view field = std::string_view(text).substr(pos);
    // These override tags switch ASS to vector drawing, where the text is coordinates. The whole
    // event becomes empty, and build_cues makes no cue of it.
    if (field.find("\\p1") != std::string_view::npos ||
        field.find("\\p2") != std::string_view::npos ||
        field.find("\\p4") != std::string_view::npos)
        return {};
    return clean_text(field);
}

std::expected<Cues, std::string> read_mkv_track(const std::filesystem::path& path,
                                                std::uint64_t track_number, MkvStats* stats) {
    auto file = fd::open_regular(path.c_str());
    if (!file)
        return std::unexpected(i18n::localize_with(i18n::msg::subtitles::cant_open_video,
                                                   subfiles::os_error_text(file.error())));
    // release() passes the descriptor to the reader, which closes it from here on.
    MkvReader reader(file->fd.release());
    Walker walker(reader, track_number);
    auto blocks = walker.run();
    // Filled in before the error check, so the count is there for a failed read too; `stats` may
    // be null.
    if (stats)
        stats->bytes_read = reader.bytes_read;
    if (!blocks)
        return std::unexpected(
            i18n::localize_with(i18n::msg::subtitles::cant_read_video_subs, blocks.error().text));
    return build_cues(std::move(*blocks), walker.scale());
}

} // namespace subcues
