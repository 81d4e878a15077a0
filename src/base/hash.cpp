/*
 * Writes 64-bit hashes as zero-padded hexadecimal keys: 255 becomes 00000000000000ff.
 */
#include "base/hash.hpp"

#include <fmt/format.h>

namespace hash {

std::string to_key(std::uint64_t value) {
    return fmt::format("{:016x}", value);
}

std::string fnv1a64_key(std::string_view text) {
    return to_key(fnv1a64(text));
}

} // namespace hash
