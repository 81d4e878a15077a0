#pragma once
// Local playlist files opened in the engine: read and flattened here, so that a list that
// names itself, nests without end or lists a million entries never reaches the engine's own
// expansion, which has no such bounds.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace player::lists {

namespace fs = std::filesystem;

// Lists inside lists inside lists: real ones nest once, rarely twice.
inline constexpr int kMaxDepth = 4;
// Entries looked at in one opened list, nested lists included. The largest real lists (a
// whole library exported) hold a few thousand songs; the engine takes this many in about
// a tenth of a second.
inline constexpr std::size_t kMaxEntries = 20'000;
// The same bound as a playlist file read for the page.
inline constexpr std::uintmax_t kMaxListBytes = 16 * 1024 * 1024;

struct Flat {
    // Absolute paths of existing files and addresses, in the list's order; no lists.
    std::vector<std::string> entries;
    bool cut = false; // entries were left out at kMaxEntries or kMaxDepth, or a cycle
};

// The local list a loadfile target names (a path or file:// address of a regular file whose
// name ends like a list or whose text starts like one), else none.
std::optional<fs::path> local_list(std::string_view target);

// The list's entries with nested lists expanded in place, missing files left out; none for
// an HLS playlist, which the engine plays as one stream.
std::optional<Flat> flatten(const fs::path& list);

// Writes `flat` as a list file in `dir` (private), removing the lists written before: the
// engine has opened them or been sent elsewhere since. Gives the file, or none on failure.
std::optional<fs::path> write_flat(const fs::path& dir, const Flat& flat);

} // namespace player::lists
