// Cover pictures from songs' tags and folders: JPEG, PNG and WebP decoding and the whole way to
// the thumbnail. Pictures above a few megapixels are decoded only, so one input stays fast.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "music/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = music::image::decode(bytes, 96);
    if (decoded && static_cast<std::uint64_t>(decoded->width) * decoded->height <= 4'000'000)
        (void)music::image::thumbnail(bytes, 96);
    return 0;
}
