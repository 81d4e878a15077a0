// Subtitle parsing throughput at the sizes of long films and series: a 10 MB SRT, a 10 MB
// ASS and a 5 MB two-language SAMI file, and EUC-KR decoding of Korean text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/encoding.hpp"
#include "subtitles/smi.hpp"
#include "subtitles/subcues.hpp"

namespace {

// Measures how fast the subtitle parsers and the EUC-KR decoder get through large generated texts.
// grow builds each text from numbered entries, and a function-local static keeps it, so it is made
// once, before the timed loop that first needs it. clock_time writes the times for the SRT and ASS
// entries: 3'723'004 ms with a comma gives 01:02:03,004. One benchmark also runs ffmpeg as a
// separate process on the SRT text and compares the two times.
std::string clock_time(std::uint64_t ms, char fraction) {
    char out[32];
    std::snprintf(out, sizeof out, "%02llu:%02llu:%02llu%c%03llu",
                  static_cast<unsigned long long>(ms / 3'600'000),
                  static_cast<unsigned long long>(ms / 60'000 % 60),
                  static_cast<unsigned long long>(ms / 1000 % 60), fraction,
                  static_cast<unsigned long long>(ms % 1000));
    return out;
}

// Repeats `entry(k)` until the text holds `bytes` bytes.
template <class F> std::string grow(std::size_t bytes, F entry) {
    std::string text;
    // The size is checked before each entry, so the last one stays whole and the text overshoots
    // by less than one entry. An entry that is always empty would keep the loop going for ever.
    for (std::uint64_t k = 0; text.size() < bytes; ++k)
        text += entry(k);
    return text;
}

const std::string& srt_text() {
    static const std::string text = grow(10'000'000, [](std::uint64_t k) {
        // Cue k starts at 2k seconds and lasts 1.5, so neighbours never overlap: k = 1 is number
        // 2, from 00:00:02,000 to 00:00:03,500. The tags and the entity give the parser markup to
        // handle as well as plain text.
        return std::to_string(k + 1) + "\r\n" + clock_time(k * 2000, ',') + " --> " +
               clock_time(k * 2000 + 1500, ',') + "\r\n<i>안녕하세요</i>, this is line " +
               std::to_string(k) + "\r\nand a second line with &amp; entities\r\n\r\n";
    });
    return text;
}

const std::string& ass_text() {
    static const std::string text =
        "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n" +
        grow(10'000'000, [](std::uint64_t k) {
            std::string t = clock_time(k * 2000, '.');
            std::string e = clock_time(k * 2000 + 1500, '.');
            // ASS times have centiseconds.
            t.pop_back();
            e.pop_back();
            // substr(1) leaves a single hour digit, as ASS writes it: for k = 1 the start goes
            // from 00:00:02.000 to 0:00:02.00.
            return "Dialogue: 0," + t.substr(1) + "," + e.substr(1) +
                   ",Default,,0,0,0,,{\\an8}안녕하세요\\Nline " + std::to_string(k) + "\n";
        });
    return text;
}

const std::string& sami_text() {
    static const std::string text =
        "<SAMI><HEAD><STYLE><!--\n.KRCC {Name: 한국어; lang: ko-KR;}\n"
        ".ENCC {Name: English; lang: en-US;}\n--></STYLE></HEAD><BODY>\n" +
        grow(5'000'000,
             [](std::uint64_t k) {
                 std::string start = std::to_string(k * 2000);
                 // Each entry has two SYNC points: text in both languages, then 1.5 s later a lone
                 // &nbsp; in both, which is how SAMI clears the screen. For k = 1 they stand at
                 // 2000 and 3500. The P classes must match the names in the STYLE block above.
                 return "<SYNC Start=" + start +
                        "><P Class=KRCC><font color=\"#ffff00\">안녕하세요" +
                        "</font><br><b>대사 " + std::to_string(k) +
                        "</b>\n<P Class=ENCC>Hello, line " + std::to_string(k) +
                        "\n<SYNC Start=" + std::to_string(k * 2000 + 1500) +
                        "><P Class=KRCC>&nbsp;<P Class=ENCC>&nbsp;\n";
             }) +
        "</BODY></SAMI>";
    return text;
}

// Hangul syllables of KS X 1001 (lead 0xB0-0xC8, trail 0xA1-0xFE) with ASCII between.
const std::string& euc_kr_bytes() {
    static const std::string bytes = grow(10'000'000, [](std::uint64_t k) {
        std::string s;
        for (int n = 0; n < 16; ++n) {
            // The remainders keep both bytes inside the syllable block, so each pair is a valid
            // character: k = 0, n = 0 gives B0 A1, and k = 1, n = 2 gives B3 AA.
            s.push_back(static_cast<char>(0xB0 + (k + n) % 25));
            s.push_back(static_cast<char>(0xA1 + (k * 7 + n) % 94));
        }
        return s + " line " + std::to_string(k) + "\r\n";
    });
    return bytes;
}

void report(benchmark::State& state, std::size_t bytes, std::size_t items) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // The count belongs to a single parse and is not multiplied by the iterations, unlike the
    // bytes.
    state.counters["cues"] = static_cast<double>(items);
}

void BM_ParseSrt10MB(benchmark::State& state) {
    const std::string& text = srt_text();
    std::size_t cues = 0;
    for (auto _ : state) {
        // Both steps are timed together, as in the ffmpeg comparison below. The list dies inside
        // the loop, so freeing the cues counts too.
        auto list = subcues::finish_cues(subcues::parse_srt(text));
        cues = list.size();
        benchmark::DoNotOptimize(list);
    }
    report(state, text.size(), cues);
}
BENCHMARK(BM_ParseSrt10MB)->Unit(benchmark::kMillisecond);

// The peer: ffmpeg's own SRT reader on the same 10 MB file (`ffmpeg -i big.srt -f null -`).
// "ratio" is how many times faster our reader is on the file in this run.
void BM_FfmpegSrt10MB(benchmark::State& state) {
    const std::string& text = srt_text();
    const auto path = std::filesystem::temp_directory_path() /
                      ("quen-bench-" + std::to_string(::getpid()) + ".srt");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(path, std::ios::binary) << text;
    const std::string cmd =
        // -map 0 -c copy: the null muxer takes no subtitle stream by default.
        "ffmpeg -nostdin -v error -i '" + path.string() + "' -map 0 -c copy -f null - 2>/dev/null";
    using Clock = std::chrono::steady_clock;
    double ffmpeg_seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // SkipWithError does not leave the loop by itself, hence the break. The code after the
        // loop still runs and removes the file.
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        ffmpeg_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Our own runs come after the benchmark loop, so its time column is ffmpeg's alone. They parse
    // text already in memory, while ffmpeg's time also holds the process start and reading the
    // file.
    const auto t0 = Clock::now();
    constexpr int kOurRuns = 5;
    for (int k = 0; k < kOurRuns; ++k) {
        auto list = subcues::finish_cues(subcues::parse_srt(text));
        benchmark::DoNotOptimize(list);
    }
    const double ours = std::chrono::duration<double>(Clock::now() - t0).count() / kOurRuns;
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // Keeps the divisions below away from zero. On 10 MB, 0.2 s for ffmpeg and 0.05 s for us give
    // 50 MB/s, 200 MB/s and a ratio of 4.
    if (state.iterations() > 0 && ours > 0) {
        const double theirs = ffmpeg_seconds / static_cast<double>(state.iterations());
        state.counters["ffmpeg_MBps"] = static_cast<double>(text.size()) / 1e6 / theirs;
        state.counters["ours_MBps"] = static_cast<double>(text.size()) / 1e6 / ours;
        state.counters["ratio"] = theirs / ours;
    }
}
// ffmpeg works in a child process, whose CPU time would not show up here, so real time is used.
BENCHMARK(BM_FfmpegSrt10MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ParseAss10MB(benchmark::State& state) {
    const std::string& text = ass_text();
    std::size_t cues = 0;
    for (auto _ : state) {
        auto list = subcues::parse_ass(text);
        cues = list.size();
        benchmark::DoNotOptimize(list);
    }
    report(state, text.size(), cues);
}
BENCHMARK(BM_ParseAss10MB)->Unit(benchmark::kMillisecond);

void BM_ParseSami5MB(benchmark::State& state) {
    const std::string& text = sami_text();
    std::size_t cues = 0;
    for (auto _ : state) {
        auto classes = smi::parse_smi(text);
        // Reset in each round, since the loop below adds up the cues of all classes; otherwise the
        // count would grow with the iterations.
        cues = 0;
        for (const auto& c : classes)
            cues += c.cues.size();
        benchmark::DoNotOptimize(classes);
    }
    report(state, text.size(), cues);
}
BENCHMARK(BM_ParseSami5MB)->Unit(benchmark::kMillisecond);

void BM_DecodeEucKr10MB(benchmark::State& state) {
    const std::string& bytes = euc_kr_bytes();
    for (auto _ : state) {
        auto text = encoding::decode(encoding::Encoding::EucKr, bytes);
        benchmark::DoNotOptimize(text);
    }
    // The rate is in bytes of EUC-KR input, not of decoded text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeEucKr10MB)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
