/*
 * Gives store tests real files to work on without touching the user's own: a TempDir owns a fresh
 * folder, and paths built from it feed the two helpers. write_text creates the parent folders it
 * needs, so a test can lay out a whole tree, and both helpers use binary mode so that bytes
 * compare exactly.
 */
#pragma once
// A temporary folder removed with its content at the end of a test, and small file helpers.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <stdlib.h>

namespace testing_store {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quen-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // Errors land in ec because a destructor must not throw.
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace testing_store
