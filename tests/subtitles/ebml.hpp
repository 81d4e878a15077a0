/*
 * Builds Matroska bytes as strings, from the inside out. be() writes big-endian integers, id() and
 * size() turn them into an element's head, and element() puts that head before finished data. The
 * named helpers nest these calls, so a caller joins the children first and wraps them last.
 * Nesting and values go unchecked, which lets a test build broken files too.
 */
#pragma once
// A minimal EBML writer for hand-built Matroska files in tests and benchmarks.
#include <cstdint>
#include <string>
#include <string_view>

namespace ebml {

// Keeps only the low `bytes` bytes, highest first: be(0x1234, 2) gives 12 34.
inline std::string be(std::uint64_t value, int bytes) {
    std::string out;
    for (int k = bytes - 1; k >= 0; --k)
        out.push_back(static_cast<char>(value >> (8 * k) & 0xFF));
    return out;
}

// IDs carry their length marker already.
inline std::string id(std::uint32_t value) {
    int bytes = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
    return be(value, bytes);
}

inline std::string size(std::uint64_t value) {
    int bytes = 1;
    // A size whose value bits are all ones means "unknown", so 127 doesn't fit one byte and
    // becomes 40 7F, while 126 is FE. The value must stay below 2^56 - 1, as eight bytes hold no
    // more.
    while (bytes < 8 && value >= (std::uint64_t{1} << (7 * bytes)) - 1)
        ++bytes;
    // The marker bit above the value tells a reader the length: size(5) is 85.
    return be(value | std::uint64_t{1} << (7 * bytes), bytes);
}

constexpr std::string_view kUnknownSize = "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";

inline std::string element(std::uint32_t element_id, std::string_view data) {
    return id(element_id) + size(data.size()) + std::string(data);
}
inline std::string unknown(std::uint32_t element_id, std::string_view data) {
    return id(element_id) + std::string(kUnknownSize) + std::string(data);
}
// Always eight bytes with leading zeros, so the element's length doesn't depend on the value.
inline std::string number(std::uint32_t element_id, std::uint64_t value) {
    return element(element_id, be(value, 8));
}

inline std::string header() {
    return element(0x1A45DFA3, element(0x4282, "matroska"));
}
inline std::string segment(std::string_view children) {
    return element(0x18538067, children);
}
inline std::string tracks(std::string_view entries) {
    return element(0x1654AE6B, entries);
}
inline std::string entry(std::uint64_t track, std::string_view codec, std::string_view extra = "") {
    return element(0xAE, number(0xD7, track) + element(0x86, codec) + std::string(extra));
}
// ContentEncodings > ContentEncoding > ContentCompression > the given children.
inline std::string compression(std::string_view children) {
    return element(0x6D80, element(0x6240, element(0x5034, children)));
}
inline std::string cluster(std::uint64_t timecode, std::string_view blocks) {
    return element(0x1F43B675, number(0xE7, timecode) + std::string(blocks));
}
// The track number uses the same variable-length form as a size. The time is relative to the
// cluster's and travels as two's complement: -200 becomes FF 38.
inline std::string block_body(std::uint64_t track, std::int16_t relative, std::uint8_t flags,
                              std::string_view payload) {
    return size(track) + be(static_cast<std::uint16_t>(relative), 2) +
           std::string(1, static_cast<char>(flags)) + std::string(payload);
}
// The default flags mark a keyframe and leave the lacing bits (0x06) clear.
inline std::string simple(std::uint64_t track, std::int16_t relative, std::string_view payload,
                          std::uint8_t flags = 0x80) {
    return element(0xA3, block_body(track, relative, flags, payload));
}
// A group can state a duration, which a simple block has no place for.
inline std::string group(std::uint64_t track, std::int16_t relative, std::uint64_t duration,
                         std::string_view payload) {
    return element(0xA0,
                   number(0x9B, duration) + element(0xA1, block_body(track, relative, 0, payload)));
}

} // namespace ebml
