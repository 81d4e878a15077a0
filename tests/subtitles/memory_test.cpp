// Peak memory of the subtitle readers on crafted files, counted by this program's own
// operator new: every accepted file stays within a small multiple of its size.
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ebml.hpp"
#include "i18n/i18n.hpp"
#include "oracle.hpp"
#include "subtitles/subcues.hpp"

namespace {

std::atomic<std::size_t> live{0}, peak{0};

void* counted(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p)
        throw std::bad_alloc();
    const auto now = live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
    return p;
}
void uncounted(void* p) {
    if (!p)
        return;
    live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

} // namespace

// Memory from the sanitizer's own operator new (aligned forms, the runtime's libraries) can
// reach the replaced delete; both end in the same malloc.
extern "C" const char* __asan_default_options() {
    return "alloc_dealloc_mismatch=0";
}

void* operator new(std::size_t n) {
    return counted(n);
}
void* operator new[](std::size_t n) {
    return counted(n);
}
void operator delete(void* p) noexcept {
    uncounted(p);
}
void operator delete[](void* p) noexcept {
    uncounted(p);
}
void operator delete(void* p, std::size_t) noexcept {
    uncounted(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    uncounted(p);
}

namespace {

// The most the reader held at once beyond what was live before it ran.
template <class F> std::size_t peak_of(F&& run) {
    const auto before = live.load();
    peak = before;
    run();
    return peak.load() - before;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t k = 0; k < times; ++k)
        out.append(piece);
    return out;
}

constexpr std::size_t kMiB = 1 << 20;
// What any accepted file may cost: a small multiple of its size, beyond a fixed floor for
// the readers' own tables. A file of nothing but the shortest cues is the worst case: each
// cue's record is about five times its bytes in the file.
std::size_t bound(std::size_t file_bytes) {
    return 16 * file_bytes + 4 * kMiB;
}

class SubtitleMemory : public ::testing::Test {
  protected:
    void SetUp() override { i18n::ui_language = 1; }
    oracle::TempDir dir;
};

TEST_F(SubtitleMemory, TextFormatsStayWithinAMultipleOfTheFile) {
    const std::string long_line(600, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t min_cues;
    };
    const Case cases[] = {
        // Line-based: one cue of unclosed tags, and a file of nothing but line ends.
        {"tags.srt", "1\n00:00:01,000 --> 00:00:02,000\n" + repeat("<{\\", 400'000) + "\n", 1},
        {"lines.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n" + repeat("\n", 1'500'000), 1},
        {"cues.srt", repeat("00:00:01,000 --> 00:00:02,000\nx\n\n", 50'000), 1},
        {"tags.ass",
         "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
         "Text\n" +
             repeat("Dialogue: 0,0:00:01.00,0:00:02.00,,,0,0,0,,<<<<{\\{\\x\n", 40'000),
         1},
        // One line of text behind many time tags: each cue's copy counts.
        {"tags.lrc", repeat("[00:01.00]", 200'000) + long_line + "\n", 1},
        {"frames.sub", repeat("{1}{2}x|y\n", 150'000), 1},
        {"syncs.smi",
         "<SAMI><BODY>" + repeat("<SYNC Start=1000><P Class=KRCC>x<br>y\n", 40'000) +
             "</BODY></SAMI>",
         1},
        {"paragraphs.ttml",
         "<tt xmlns=\"http://www.w3.org/ns/ttml\"><body><div>" +
             repeat("<p begin=\"1s\" end=\"2s\">x<br/>y</p>\n", 40'000) + "</div></body></tt>",
         1},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        oracle::write_file(path, c.bytes);
        std::size_t cues = 0;
        const auto used = peak_of([&] {
            auto parsed = subcues::parse_subtitle(path, std::nullopt, 0);
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
            cues = parsed->size();
        });
        EXPECT_GE(cues, c.min_cues) << c.name;
        EXPECT_LE(used, bound(c.bytes.size()))
            << c.name << ": " << used / kMiB << " MiB for a file of " << c.bytes.size() / kMiB
            << " MiB";
    }
}

TEST_F(SubtitleMemory, LrcCuesAreCappedByTheTextTheyCarry) {
    // 300,000 tags of a 600-character line would be 180 MB of cue text.
    const std::string bytes = repeat("[00:01.00]", 300'000) + std::string(600, 'x') + "\n";
    auto cues = subcues::parse_subtitle_text(bytes, "lrc", 0);
    std::size_t text = 0;
    for (const auto& cue : cues)
        text += cue.text.size();
    EXPECT_GT(cues.size(), 1000u);
    EXPECT_LT(cues.size(), 300'000u);
    EXPECT_LE(text, subcues::max_cue_text(bytes.size()));
}

TEST_F(SubtitleMemory, MatroskaBlocksStopAtTheCapAndHeadersAreCut) {
    const std::string track = ebml::entry(2, "S_TEXT/UTF8");
    // More blocks than the cap: the walk stops there and reads no further.
    const std::string block = ebml::simple(2, 0, "x");
    const std::string blocks = ebml::cluster(1000, repeat(block, subcues::kMaxCues + 10)) +
                               ebml::cluster(5000, repeat(block, 100'000));
    const std::string file = ebml::header() + ebml::segment(ebml::tracks(track) + blocks);
    oracle::write_file(dir / "blocks.mkv", file);
    subcues::MkvStats stats;
    std::size_t count = 0;
    const auto used = peak_of([&] {
        auto cues = subcues::read_mkv_track(dir / "blocks.mkv", 2, &stats);
        ASSERT_TRUE(cues) << cues.error();
        count = cues->size();
    });
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, subcues::kMaxCues);
    // The reader's read-ahead buffer may reach a little past the cap.
    EXPECT_LT(stats.bytes_read, file.size() - 100'000 * block.size() + 65'536);
    EXPECT_LE(used, 200 * kMiB) << used / kMiB << " MiB";

    // A header-stripping track whose header is larger than the cap: only its first 64 KiB
    // (here white space) go before each block, so the "H" past them never shows.
    const std::string header = std::string(100'000, ' ') + "H";
    const std::string stripped =
        ebml::entry(2, "S_TEXT/UTF8",
                    ebml::compression(ebml::number(0x4254, 3) + ebml::element(0x4255, header)));
    oracle::write_file(
        dir / "header.mkv",
        ebml::header() +
            ebml::segment(ebml::tracks(stripped) + ebml::cluster(1000, ebml::simple(2, 0, "!"))));
    auto cues = subcues::read_mkv_track(dir / "header.mkv", 2);
    ASSERT_TRUE(cues) << cues.error();
    ASSERT_EQ(cues->size(), 1u);
    EXPECT_EQ((*cues)[0].text, "!");
}

TEST_F(SubtitleMemory, FifoIsRefusedAtOnce) {
    const auto fifo = dir / "pipe.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever opens the FIFO: a blocking open would never return.
    auto mkv = subcues::read_mkv_track(fifo, 2);
    ASSERT_FALSE(mkv);
    EXPECT_EQ(mkv.error(), "Can't open the video file: Invalid argument (os error 22)");
    auto text = subcues::parse_subtitle(dir / "pipe.mkv", std::nullopt, 0);
    EXPECT_FALSE(text);
}

} // namespace
