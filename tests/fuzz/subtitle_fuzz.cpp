// Subtitle bytes through decoding and every reader, as parse_subtitle runs them after the
// file is read. The first byte picks the extension and the code page.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "subtitles/subcues.hpp"

namespace {

constexpr std::array<const char*, 13> kExtensions = {
    "ass", "ssa", "smi", "sami", "srt", "vtt", "sbv", "lrc", "xml", "ttml", "dfxp", "txt", ""};
constexpr std::array<const char*, 5> kCodepages = {"auto", "cp949", "shift_jis", "utf-16be",
                                                   "iso-2022-kr"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    std::uint8_t pick = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<std::string_view> codepage;
    if (pick & 0x80)
        codepage = kCodepages[(pick >> 4 & 0x07) % kCodepages.size()];
    std::string text = subcues::decode_subtitle_bytes(bytes, codepage);
    std::optional<std::string> extension;
    if (std::size_t k = pick & 0x0F; k < kExtensions.size())
        extension = kExtensions[k];
    double fps = (pick & 0x40) ? 23.976 : 0;
    auto cues = subcues::parse_subtitle_text(text, extension, fps);
    for (std::size_t k = 0; k < cues.size() && k < 16; ++k)
        (void)subcues::write_srt(k, cues[k]);
    return 0;
}
