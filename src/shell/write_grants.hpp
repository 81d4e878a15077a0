#pragma once
// Files the page may have written: each answer of the program's own save dialog in this run
// lets one write to that path, so no text the page passes on can name a file of its choosing.
// Files the user opened: a command may write beside one of them (a subtitle found for it), never
// beside a path the page merely names.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class WriteGrants {
  public:
    // A path the user chose in the save dialog.
    void grant(const std::filesystem::path& path);
    // Uses up the grant for `path`; false when there is none.
    bool take(const std::filesystem::path& path);

  private:
    std::mutex mutex_; // guards granted_
    std::vector<std::string> granted_;
};

// The open dialog's answers and what the engine loaded in this run.
class OpenedFiles {
  public:
    // A path or file:// address; anything else (a stream, a relative path) is not recorded.
    void record(std::string_view address);
    // Whether `address` names a recorded file that is still an existing regular file.
    bool holds(std::string_view address) const;

  private:
    // A long session opens many files; the oldest are forgotten past this many, far more
    // than anyone looks up subtitles for in one run.
    static constexpr std::size_t kMaxRecorded = 4096;
    mutable std::mutex mutex_; // guards recorded_
    std::deque<std::string> recorded_;
};

} // namespace shell
