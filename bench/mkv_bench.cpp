// Listing the text track of a 4 GiB Matroska file: a sparse file of 1,024 clusters, each
// with one subtitle block and a 4 MiB video block whose payload is a hole. Prints the time
// and the share of the file that was read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "ebml.hpp"
#include "subtitles/subcues.hpp"

namespace fs = std::filesystem;

namespace {

// A test file is built once, its text track is read repeatedly, and the reader's own byte count is
// set against the file's length. Only headers and subtitle text are written; the video payloads
// are skipped by moving the write offset. The file therefore has its full length while taking
// little disk space.
constexpr int kClusters = 1024;
constexpr std::uint64_t kVideoBytes = 4 << 20;

struct SparseMkv {
    SparseMkv() {
        std::string tmpl = (fs::temp_directory_path() / "quen-bench-mkv-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        path = dir / "big.mkv";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The outer element is given an unknown size, so the head can be written before the length
        // of the clusters is known.
        std::string head =
            ebml::header() + ebml::id(0x18538067) + std::string(ebml::kUnknownSize) +
            ebml::tracks(ebml::entry(1, "V_MPEG4/ISO/AVC") + ebml::entry(2, "S_TEXT/UTF8"));
        std::uint64_t offset = 0;
        // Writes at the tracked offset and moves it on. Since pwrite takes an explicit position,
        // raising the offset alone is enough to leave a hole.
        auto put = [&](const std::string& bytes) {
            if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) < 0)
                std::abort();
            offset += bytes.size();
        };
        put(head);
        for (int k = 0; k < kClusters; ++k) {
            std::string text = ebml::simple(2, 0, "line " + std::to_string(k));
            // The block's declared size is the payload plus 4 bytes for the block's own header,
            // which block_body supplies here with an empty payload.
            std::string video_head =
                ebml::id(0xA3) + ebml::size(kVideoBytes + 4) + ebml::block_body(1, 0, 0x80, "");
            std::string body = ebml::number(0xE7, std::uint64_t(k) * 4000) + text + video_head;
            // The cluster's size counts the hole as well, although only the body is written. A
            // reader that trusts the size lands on the next cluster.
            put(ebml::id(0x1F43B675) + ebml::size(body.size() + kVideoBytes) + body);
            offset += kVideoBytes; // left as a hole
        }
        // The last cluster ends in a hole with nothing written after it, so the file is extended
        // to its full length here. Otherwise it would stop 4 MiB short.
        if (::ftruncate(fd, static_cast<off_t>(offset)) != 0)
            std::abort();
        ::close(fd);
        size = offset;
    }
    ~SparseMkv() { fs::remove_all(dir); }
    fs::path dir, path;
    std::uint64_t size = 0;
};

void BM_ListTextTrackOf4GiBFile(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; the file is built only on the first call.
    static SparseMkv file;
    subcues::MkvStats stats;
    std::size_t cues = 0;
    for (auto _ : state) {
        auto result = subcues::read_mkv_track(file.path, 2, &stats);
        if (!result) {
            state.SkipWithError(result.error().c_str());
            return;
        }
        cues = result->size();
    }
    // There is one subtitle block in each cluster, so a full listing shows 1,024 here.
    state.counters["cues"] = static_cast<double>(cues);
    state.counters["file_MiB"] = static_cast<double>(file.size) / (1 << 20);
    state.counters["read_MiB"] = static_cast<double>(stats.bytes_read) / (1 << 20);
    state.counters["read_percent"] =
        100.0 * static_cast<double>(stats.bytes_read) / static_cast<double>(file.size);
}
BENCHMARK(BM_ListTextTrackOf4GiBFile)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
