// The music library's readers of outside data: index.json, the ADTS frame count, the tag text
// repair, and TagLib's readers through our tag tables on a file of the fuzzer's bytes. The
// first byte picks the file name's extension, so every kind's reader is reached.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "music/music.hpp"
#include "music/tags.hpp"
#include "music/track.hpp"

namespace {

constexpr std::array<const char*, 16> kExtensions = {"mp3", "aac", "m4a",  "flac", "ogg", "opus",
                                                     "spx", "wav", "aiff", "ape",  "mpc", "wv",
                                                     "wma", "tta", "mp4",  "oga"};

std::string scratch_path(const char* extension) {
    return "/tmp/quen-fuzz-music-" + std::to_string(::getpid()) + "." + extension;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto index = music::read_index(bytes))
        (void)music::index_text(index->songs);
    (void)music::tags::count_adts(bytes);
    (void)music::fix_tag_text(bytes);
    if (size == 0)
        return 0;
    std::string path = scratch_path(kExtensions[data[0] % kExtensions.size()]);
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
        if (auto track = music::tags::read(path, true)) {
            (void)music::pick_cover_picture(track->tags);
            (void)music::tag_lyrics(track->tags);
        }
        std::remove(path.c_str());
    }
    return 0;
}
