#pragma once
// The one text hash of the program: history ids, cover keys, derived file names.
#include <cstdint>
#include <string>
#include <string_view>

namespace hash {

// 64-bit FNV-1a of the text's bytes exactly as given.
constexpr std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t value = 0xcbf29ce484222325ULL;
    for (char c : text) {
        value ^= static_cast<unsigned char>(c);
        value *= 0x100000001b3ULL;
    }
    return value;
}

// The key form: exactly 16 lower-case hexadecimal digits.
std::string to_key(std::uint64_t value);

// fnv1a64 of the text in its key form.
std::string fnv1a64_key(std::string_view text);

} // namespace hash
