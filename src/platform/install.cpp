/*
 * Locates the program's own files from /proc, the environment and the folder beside the
 * executable. The start decision ties them together: a portable folder, if allowed and present,
 * settles both the identifier and the log file; otherwise the per-user log folder is used. Lookups
 * that fail give an empty result, not an exception from the filesystem calls.
 */
#include "platform/install.hpp"

#include <cstdlib>

#include <sys/stat.h>

#include "base/identity.hpp"

namespace install {
namespace fs = std::filesystem;

// Uses stat, not lstat, so a link to a regular file counts; a dangling link or an unreadable path
// gives false.
bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<fs::path> resource_dirs() {
    std::vector<fs::path> dirs;
    if (auto exe = executable_path()) {
        dirs.push_back(exe->parent_path());
        // For /usr/bin/quen the two folders are /usr/bin and /usr/share/quen.
        dirs.push_back(exe->parent_path().parent_path() / "share" / "quen");
    }
    return dirs;
}

std::optional<fs::path> executable_path() {
    std::error_code ec;
    // The kernel gives the real file, so a start through a symbolic link still finds the folder
    // the program lives in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty())
        return std::nullopt;
    return exe;
}

std::optional<fs::path> portable_folder(const fs::path& exe_dir) {
    std::error_code ec;
    fs::path data = exe_dir / "data";
    if (fs::is_directory(data, ec))
        return data;
    return std::nullopt;
}

fs::path user_log_dir(std::string_view identifier) {
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base;
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory specification asks, and HOME
    // is tried instead.
    if (state && *state == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = fs::path(home) / ".local" / "state";
    } else {
        return {};
    }
    return base / identifier / "logs";
}

StartEnvironment start_environment(const std::function<bool(const char*)>& present,
                                   const fs::path& exe_dir) {
    StartEnvironment out;
    // Only the presence of QUEN_DATA_DIR counts: an empty value still turns portable mode off.
    if (!present("QUEN_DATA_DIR") && !exe_dir.empty())
        out.portable = portable_folder(exe_dir);
    // Depends on `portable`, which has to be settled before this line and the log path.
    out.identifier = out.portable ? identity::kPortableIdentifier : identity::kIdentifier;
    out.log_file =
        (out.portable ? *out.portable / "logs" : user_log_dir(out.identifier)) / "quen.log";
    return out;
}

} // namespace install
