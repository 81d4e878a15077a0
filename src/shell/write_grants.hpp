#pragma once
// Files the page may have written: each answer of the program's own save dialog in this run
// lets one write to that path, so no text the page passes on can name a file of its choosing.
#include <filesystem>
#include <mutex>
#include <string>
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

} // namespace shell
