/*
 * Tests make a TempDir, write input into it and compare the bytes that read_file gives back. The
 * python function uses such a folder too: it saves the script there, runs it through the shell and
 * returns its standard output. The folder is removed with its TempDir, so paths taken from it are
 * good only while that object lives.
 */
#pragma once
// A private temporary folder, small file helpers and Python for reference values and archives.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace subtest {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quen-subsearch-XXXXXX").string();
        // mkdtemp writes the folder's real name over the X's, so it needs a string it may change.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken the owner's rights away, and remove_all would then fail. Passing
        // ec keeps both calls from throwing out of the destructor.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    // Two copies would remove the same folder twice.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a Python script with the arguments and gives what it printed.
inline std::string python(const fs::path& dir, const std::string& script, const std::string& args) {
    fs::path file = dir / "script.py";
    write_file(file, script);
    // The shell splits args as written, so the caller quotes what needs it.
    std::string command = "/usr/bin/python3 '" + file.string() + "' " + args;
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    return out;
}

} // namespace subtest
