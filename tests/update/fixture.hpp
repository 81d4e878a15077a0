/*
 * Gives each test process its own throwaway folder tree and small helpers to fill and read it. The
 * first call of home() builds the tree and points HOME and the XDG variables into it; later calls
 * return the same path. A test therefore calls home() before it touches GIO or the updater.
 */
#pragma once
// A private home for the update tests, set before GLib reads the user's folders.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "i18n/i18n.hpp"

namespace updfix {

namespace fs = std::filesystem;

// The tests compare the English texts.
inline const bool kEnglish = (i18n::ui_language = 1, true);

inline const fs::path& home() {
    static const fs::path dir = [] {
        auto d = fs::temp_directory_path() / ("quen-update-test-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d);
        setenv("HOME", d.c_str(), 1);
        setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
        setenv("XDG_DATA_HOME", (d / "share").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (d / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (d / "none").c_str(), 1);
        // The path is built again here because `dir` is already destroyed when this handler runs:
        // its destructor is registered later, once the initialiser has returned.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(
                fs::temp_directory_path() / ("quen-update-test-" + std::to_string(::getpid())), ec);
        });
        return d;
    }();
    return dir;
}

inline fs::path folder() {
    return home() / "cache" / "net.tarnwick.quen" / "update";
}

// A package of `size` bytes: the Debian archive magic, then filler.
inline std::string deb(std::size_t size, bool magic = true) {
    std::string bytes(size, 'x');
    if (magic)
        bytes.replace(0, 8, "!<arch>\n");
    // Letters vary with the offset, 'i' at 8 and 't' at 4101, so misplaced blocks change the
    // contents.
    for (std::size_t i = 8; i < size; i += 4093)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

inline void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace updfix
