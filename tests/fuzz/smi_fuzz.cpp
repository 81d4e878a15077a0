// SAMI text through parsing, the two-language merge and the SRT writer, as smi_split runs
// them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "subtitles/smi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto classes = smi::parse_smi(smi::decode_text(bytes));
    for (const auto& c : classes)
        (void)smi::write_srt(c.cues);
    if (classes.size() >= 2)
        (void)smi::write_srt(smi::combine_pair(classes[0], classes[1]));
    return 0;
}
