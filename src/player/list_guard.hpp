#pragma once
// Lists the engine expands itself: those read from a server, whose content is only known once
// read. Each expansion is checked as it happens, so a list that names itself, a cycle of lists,
// deep nesting or a huge list is stopped at the same bounds as a local list.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace player {

class ListGuard {
  public:
    struct Entry {
        std::int64_t id = 0;
        std::string filename;
    };
    struct Verdict {
        std::vector<std::int64_t> refused; // entries to take out of the engine's list again
        bool cut = false;                  // entries were left out
    };

    // A load the page made: what its lists expand into is counted afresh.
    void started(std::int64_t entry);
    // `entry` (at `address`, when known) was a list and was replaced by `inserted`.
    Verdict expanded(std::int64_t entry, const std::optional<std::string>& address,
                     std::span<const Entry> inserted);
    // Whether one expansion alone is longer than the entry bound.
    static bool too_long(std::size_t count);

  private:
    struct Node {
        int depth = 0;
        std::string address;
        std::vector<std::string> above; // addresses of the lists this entry came from
    };
    std::map<std::int64_t, Node> nodes_;
    std::size_t added_ = 0; // entries added by expansions since the page's load
};

} // namespace player
