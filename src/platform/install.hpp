#pragma once
// Where this program's own files are: the executable, the files shipped beside it, the
// portable folder, the per-user log folder, and what the start decides from them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace install {

std::optional<std::filesystem::path> executable_path();
// Folders where the program looks for files shipped beside it: its own folder, then the
// resource folder of an installed copy.
std::vector<std::filesystem::path> resource_dirs();
// The `data` folder beside the executable when it is a folder.
std::optional<std::filesystem::path> portable_folder(const std::filesystem::path& exe_dir);
// The shell's per-user log folder of an identifier: $XDG_STATE_HOME/<id>/logs.
std::filesystem::path user_log_dir(std::string_view identifier);

// What the start decides from the environment before any thread exists.
struct StartEnvironment {
    std::optional<std::filesystem::path> portable; // the portable folder
    std::string identifier;                        // the shell's application identifier
    std::filesystem::path log_file;
};
// `present` tells whether a variable is set (an empty value counts); `exe_dir` is empty when
// the executable's folder is unknown.
StartEnvironment start_environment(const std::function<bool(const char*)>& present,
                                   const std::filesystem::path& exe_dir);

// Whether `path` names a regular file (symbolic links followed).
bool is_plain_file(const std::filesystem::path& path);

} // namespace install
