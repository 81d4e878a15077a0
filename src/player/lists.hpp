#pragma once
// Local playlist files and folders opened in the engine: read and flattened here, so that a
// list that names itself, nests without end or lists a million entries never reaches the
// engine's own expansion, which has no such bounds, and so that every entry is held to the
// address rules the page's own loads are held to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace player::lists {

namespace fs = std::filesystem;

// Lists inside lists inside lists: real ones nest once, rarely twice.
inline constexpr int kMaxDepth = 4;
// Entries looked at in one opened list or folder, nested lists included. The largest real
// lists (a whole library exported) hold a few thousand songs; the engine takes this many in
// about a tenth of a second.
inline constexpr std::size_t kMaxEntries = 20'000;
// The same bound as a playlist file read for the page.
inline constexpr std::uintmax_t kMaxListBytes = 16 * 1024 * 1024;

struct Flat {
    // Absolute paths of existing regular files and allowed addresses, in the list's order;
    // no lists (an HLS playlist is a stream, not a list).
    std::vector<std::string> entries;
    bool cut = false; // entries were left out at kMaxEntries or kMaxDepth, or a cycle
};

// What a loadfile target opens when it names a local list or folder: its entries, nested
// lists expanded in place; a folder's visible media. None when the target names neither (a
// media file, a stream, an HLS playlist, what does not exist). Fails when the list cannot be
// read or nothing is left to play.
std::optional<std::expected<Flat, std::string>> expand(std::string_view target);

// Writes `flat` as a list file in `dir` (private), removing the lists written before: the
// engine has opened them or been sent elsewhere since. Gives the file, or none on failure.
std::optional<fs::path> write_flat(const fs::path& dir, const Flat& flat);

} // namespace player::lists
