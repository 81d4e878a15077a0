#pragma once
// Audio files made by ffmpeg for the music tests, and hand-built ID3 tags for byte-exact
// tag texts.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/store/fixture.hpp"

namespace testing_music {

namespace fs = std::filesystem;
using testing_store::read_text;
using testing_store::TempDir;
using testing_store::write_text;

// Runs ffmpeg quietly on a one-second sine; `options` go before the output path.
inline bool ffmpeg(const std::string& options, const fs::path& out, double seconds = 1.0) {
    fs::create_directories(out.parent_path());
    std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=d=" + std::to_string(seconds) + " " +
        options + " '" + out.string() + "'";
    return std::system(command.c_str()) == 0;
}

// An MP3 without any tag.
inline bool plain_mp3(const fs::path& out, double seconds = 1.0) {
    return ffmpeg("-map_metadata -1 -c:a libmp3lame -id3v2_version 0 -write_id3v1 0", out, seconds);
}

inline std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline std::string syncsafe(std::uint32_t v) {
    return {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
            static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
}

// An ID3v2.3 frame.
inline std::string frame(const std::string& id, const std::string& body) {
    return id + be32(static_cast<std::uint32_t>(body.size())) + std::string(2, '\0') + body;
}
// A text frame whose bytes are stored as Latin-1 (encoding byte 0).
inline std::string latin1_frame(const std::string& id, const std::string& bytes) {
    return frame(id, std::string(1, '\0') + bytes);
}
inline std::string utf16_frame(const std::string& id, const std::u16string& text) {
    std::string body = "\x01\xFF\xFE";
    for (char16_t c : text) {
        body.push_back(static_cast<char>(c & 0xFF));
        body.push_back(static_cast<char>(c >> 8));
    }
    return frame(id, body);
}
inline std::string picture_frame(int type, const std::string& data) {
    return frame("APIC", std::string(1, '\0') + "image/jpeg" + std::string(1, '\0') +
                             static_cast<char>(type) + std::string(1, '\0') + data);
}
inline std::string lyrics_frame(const std::string& latin1) {
    return frame("USLT", std::string(1, '\0') + "kor" + std::string(1, '\0') + latin1);
}
inline std::string id3v2(const std::vector<std::string>& frames) {
    std::string body;
    for (const auto& f : frames)
        body += f;
    return "ID3" + std::string("\x03\x00\x00", 3) +
           syncsafe(static_cast<std::uint32_t>(body.size())) + body;
}

// An ID3v2.4 frame: its size is syncsafe, unless `plain_size` writes it as v2.3 does.
inline std::string frame24(const std::string& id, const std::string& body,
                           bool plain_size = false) {
    auto size = static_cast<std::uint32_t>(body.size());
    return id + (plain_size ? be32(size) : syncsafe(size)) + std::string(2, '\0') + body;
}
// An ID3v2 tag of the given major version (3 or 4) around whole frames.
inline std::string id3v2_of(int major, const std::vector<std::string>& frames) {
    std::string body;
    for (const auto& f : frames)
        body += f;
    return "ID3" + std::string(1, static_cast<char>(major)) + std::string(2, '\0') +
           syncsafe(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string fixed(const std::string& s, std::size_t n) {
    std::string out = s.substr(0, n);
    out.resize(n, '\0');
    return out;
}
inline std::string id3v1(const std::string& title, const std::string& artist,
                         const std::string& album, const std::string& year, int track) {
    return "TAG" + fixed(title, 30) + fixed(artist, 30) + fixed(album, 30) + fixed(year, 4) +
           fixed("", 28) + std::string(1, '\0') + static_cast<char>(track) + static_cast<char>(255);
}

// The plain MP3 at `audio` with `front` prepended and `back` appended.
inline void wrap(const fs::path& plain, const fs::path& out, const std::string& front,
                 const std::string& back = "") {
    write_text(out, front + read_text(plain) + back);
}

} // namespace testing_music
